import { flushSync, mount, unmount } from 'svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import PanelWebView from '$lib/panels/PanelWebView.svelte';
import PanelWebViewExternal from '$lib/panels/PanelWebViewExternal.svelte';
import { nativeKey, nativeLabel, slotSignature } from '$lib/panels/externalView';
import { BACKDROP_TITLE, ENTER_TITLE, fullscreenTop } from '$lib/panels/panelFullscreen';
import { MAX_ICON_BYTES, iconLinks, resolveFavicon } from '$lib/panels/favicon';
import { installMockBridge, type MockBridge } from '$lib/testing/mockBridge';
import { base32, postToWebView, proxiedUrl, registerWebViewFrame, type FrameHandle } from '$lib/panels/webviewFrames';
import { HISTORY_LIMIT, NOT_WEB, PLACEHOLDER_DEFAULT, WebviewHistory, bridgeStateText, normalizeUrl, placeholderReasonText } from '$lib/panels/webviewNav';
import { resetPortsForTest } from '$lib/stores/portStore';
import { mockHttp } from '$lib/testing/mockHttp';
import { resetWebviewOriginsForTest } from '$lib/dock/recovery';
import { user } from '$lib/stores/toastStore';

describe('web-view addresses', () => {
	it.each([
		['example.com/docs', 'https://example.com/docs', true],
		['  http://a.test  ', 'http://a.test/', true],
		['', 'https://wiki.test/', true],
		['javascript:alert(1)', 'javascript:alert(1)', false],
		['data:text/html,<b>x</b>', 'data:text/html,<b>x</b>', false],
		['file:///etc/passwd', 'file:///etc/passwd', false],
		['tessaren://open', 'tessaren://open', false]
	])('%s', (input, url, web) => expect(normalizeUrl(input, 'https://wiki.test/')).toEqual({ url, web }));

	it.each([
		['', ''],
		['f', 'my'],
		['foobar', 'mzxw6ytboi'],
		['http://a.test', 'nb2hi4b2f4xwcltumvzxi']
	])('base32 of %j', (text, b32) => expect(base32(text)).toBe(b32));

	it('proxied pages keep their path under their origin\'s base32 host, in labels of at most 60', () => {
		expect(proxiedUrl('https://example.com/a?b=1#c', 47083)).toBe(`http://${base32('https://example.com')}.wvp.localhost:47083/a?b=1#c`);
		const long = proxiedUrl(`https://${'x'.repeat(50)}.example.com/`, 1);
		const host = new URL(long).hostname.replace(/\.wvp\.localhost$/, '');
		expect(host.split('.').map((l) => l.length)).toEqual([60, 52]);
		expect(host.replaceAll('.', '')).toBe(base32(`https://${'x'.repeat(50)}.example.com`));
		expect(proxiedUrl('javascript:1', 1)).toBe('javascript:1');
	});

	it('history keeps at most 50 entries back and drops the oldest', () => {
		const h = new WebviewHistory();
		for (let i = 0; i <= HISTORY_LIMIT; i++) h.push(`https://a.test/${i}`);
		expect(h.back).toHaveLength(HISTORY_LIMIT);
		expect(h.back[0]).toBe('https://a.test/1');
		expect(h.goBack('https://a.test/now')).toBe('https://a.test/50');
		expect(h.forward).toEqual(['https://a.test/now']);
	});
});

describe('workspace placeholders', () => {
	it.each([
		['', PLACEHOLDER_DEFAULT],
		['server at http://127.0.0.1:8123/ stopped answering', 'The app started, but its address was not read correctly (velk-cli read port 8123). Tessaren is reading the real address from the launch log.'],
		['server at http://127.0.0.1:8123/ stopped answering right after start', 'The app started and then stopped answering. server at http://127.0.0.1:8123/.'],
		['pkg install failed: exit 1', 'Its package did not install in the workspace. Tessaren is retrying the install to find out why.'],
		['it never printed a served URL (see ~/.velk/launch/notes.log)', 'The app started but printed no address to open. Its launch log: ~/.velk/launch/notes.log'],
		['something else', 'something else']
	])('%j', (reason, text) => expect(placeholderReasonText(reason)).toBe(text));

	it.each([
		[{ overall_ok: true }, 'Velk Bridge is running and connected'],
		[{ overall_ok: false, checks: { process: { ok: false } } }, 'Velk Bridge is not running'],
		[{ overall_ok: false, checks: { process: { ok: true }, relay: { ok: false } } }, 'Velk Bridge is running but not connected to the relay'],
		[{ overall_ok: false }, 'Velk Bridge is not fully healthy'],
		[null, 'Could not read the Velk Bridge state']
	])('bridge %j', (health, text) => expect(bridgeStateText(health).text).toBe(text));
});

describe('tab icons', () => {
	afterEach(() => vi.unstubAllGlobals());

	it('finds the icon links of a page', () => {
		const html = `<head><link rel="stylesheet" href="/s.css"><link rel='icon' href='/i.png'><link href=/t.png rel="apple-touch-icon"><link rel="shortcut icon" href="https://cdn.test/f.ico"></head>`;
		expect(iconLinks(html, 'https://a.test/docs/x')).toEqual(['https://a.test/i.png', 'https://a.test/t.png', 'https://cdn.test/f.ico']);
	});

	const cases: [string, Record<string, [string, number]>, string | null][] = [
		['the page\'s own icon', { 'https://a.test/i.png': ['image/png', 10] }, 'data:image/png;base64,'],
		['a too large icon falls back to the origin\'s files', { 'https://a.test/i.png': ['image/png', MAX_ICON_BYTES + 1], 'https://a.test/favicon.ico': ['image/x-icon', 4] }, 'data:image/x-icon;base64,'],
		['something that is not an image', { 'https://a.test/i.png': ['text/html', 10] }, null],
		['nothing at all', {}, null]
	];
	it.each(cases)('%s', async (_n, files, prefix) => {
		vi.stubGlobal('fetch', async (input: string) => {
			const target = decodeURIComponent(String(input).split('url=')[1] ?? '');
			if (target === 'https://a.test/page') {
				return new Response('<link rel="icon" href="/i.png">', { headers: { 'content-type': 'text/html; charset=utf-8' } });
			}
			const f = files[target];
			return f ? new Response(new Uint8Array(f[1]), { headers: { 'content-type': f[0] } }) : new Response('', { status: 404 });
		});
		const icon = await resolveFavicon('https://a.test/page');
		if (prefix === null) expect(icon).toBeNull();
		else expect(icon?.startsWith(prefix)).toBe(true);
	});
});

describe('posting into a tab', () => {
	let frame: HTMLIFrameElement;
	let stop: () => void;
	let loaded: boolean;
	beforeEach(() => {
		frame = document.body.appendChild(document.createElement('iframe'));
		frame.setAttribute('src', 'http://frame.test/page');
		loaded = true;
		const handle: FrameHandle = { getFrame: () => frame, whenLoaded: () => (loaded ? Promise.resolve() : new Promise(() => {})), hasApplied: () => true };
		stop = registerWebViewFrame('t1', handle);
	});
	afterEach(() => stop());

	const reply = (source: Window | null, origin: string, data: unknown) => window.dispatchEvent(new MessageEvent('message', { source, origin, data }));

	it('a tab nobody registered has no frame', async () => {
		await expect(postToWebView({ tabId: 'nope', message: {} })).resolves.toEqual({ status: 'no_frame', error: "Web View tab 'nope' is not mounted in this window" });
	});

	it('posts to the frame\'s origin only', async () => {
		const spy = vi.spyOn(frame.contentWindow!, 'postMessage');
		await expect(postToWebView({ tabId: 't1', message: { type: 'hi' } })).resolves.toEqual({ status: 'posted', id: undefined });
		expect(spy).toHaveBeenCalledWith({ type: 'hi' }, 'http://frame.test');
	});

	it('only the frame\'s own answer with the same id counts', async () => {
		const spy = vi.spyOn(frame.contentWindow!, 'postMessage');
		const answer = postToWebView({ tabId: 't1', message: { type: 'ask' }, awaitReply: { type: 'answer' }, timeoutMs: 2000 });
		await vi.waitFor(() => expect(spy).toHaveBeenCalled());
		const id = (spy.mock.calls[0][0] as { id: number }).id;
		expect(id).toBeGreaterThanOrEqual(1_000_000);
		reply(window, 'http://frame.test', { type: 'answer', id });
		reply(frame.contentWindow, 'http://evil.test', { type: 'answer', id });
		reply(frame.contentWindow, 'http://frame.test', { type: 'answer', id: id + 1 });
		reply(frame.contentWindow, 'http://frame.test', { type: 'answer', id, v: 1 });
		await expect(answer).resolves.toEqual({ status: 'replied', id, reply: { type: 'answer', id, v: 1 } });
	});

	it('times out waiting for the load or the answer within one deadline', async () => {
		await expect(postToWebView({ tabId: 't1', message: {}, awaitReply: { type: 'x' }, timeoutMs: 30 })).resolves.toMatchObject({ status: 'timeout', phase: 'reply' });
		loaded = false;
		await expect(postToWebView({ tabId: 't1', message: {}, timeoutMs: 30 })).resolves.toMatchObject({ status: 'timeout', phase: 'load' });
	});
});

describe('the web-view panel', () => {
	const mounted: ReturnType<typeof mount>[] = [];
	beforeEach(() => {
		vi.spyOn(console, 'log').mockImplementation(() => {});
		resetPortsForTest();
		vi.stubGlobal('fetch', mockHttp().fetch);
	});
	afterEach(() => {
		for (const c of mounted.splice(0)) unmount(c);
		vi.unstubAllGlobals();
	});

	function render(initialState: Record<string, unknown>) {
		const target = document.body.appendChild(document.createElement('div'));
		const props = $state({ initialState, tabId: 'tab1', panelId: 'p1', isActive: true });
		mounted.push(mount(PanelWebView, { target, props }));
		flushSync();
		return { target, props };
	}

	it('frames a web page whose app links may leave through the top page', () => {
		const { target } = render({ url: 'example.com' });
		const frame = target.querySelector('iframe')!;
		expect(frame.getAttribute('src')).toBe('https://example.com/');
		expect(frame.getAttribute('sandbox')).toBe('allow-scripts allow-same-origin allow-forms allow-popups allow-modals allow-downloads allow-top-navigation-to-custom-protocols');
		expect(frame.getAttribute('name')).toBe('tdtab:tab1');
	});

	it('covers a workspace app whose server stopped and reloads once it answers', async () => {
		vi.useFakeTimers();
		let up = false;
		const http = mockHttp().on('GET', /127\.0\.0\.1:8123/, () => {
			if (!up) throw new Error('refused');
			return 'ok';
		});
		vi.stubGlobal('fetch', http.fetch);
		const { target } = render({ url: 'http://127.0.0.1:8123/', displayName: 'Notes app' });
		target.querySelector('iframe')!.dispatchEvent(new Event('load'));
		await vi.advanceTimersByTimeAsync(5000);
		flushSync();
		expect(target.querySelector('[data-server-gone]')?.textContent).toContain('Notes app');
		expect(target.querySelector('[data-server-gone]')?.textContent).toContain('Its server is not running.');
		up = true;
		await vi.advanceTimersByTimeAsync(10_000);
		flushSync();
		expect(target.querySelector('[data-server-gone]')).toBeNull();
		expect(target.querySelector('iframe')).not.toBeNull();
		vi.useRealTimers();
	});

	// What a stopped server's recovery does by the user's two recovery switches and the origin record.
	it.each<[string, { cover: boolean; restart: boolean; recipe: boolean }, { card: string[] | null; exec: boolean }]>([
		['cover only', { cover: true, restart: false, recipe: true }, { card: ['Ask the Notes builder thread to restart it', 'Opened to: show the notes'], exec: false }],
		['restart only: a failed restart leaves the page as it was', { cover: false, restart: true, recipe: true }, { card: null, exec: true }],
		['neither', { cover: false, restart: false, recipe: true }, { card: null, exec: false }],
		['both, without a recipe', { cover: true, restart: true, recipe: false }, { card: ['Ask the Notes builder thread to restart it', 'Opened to: show the notes'], exec: false }],
		['both, a failed restart', { cover: true, restart: true, recipe: true }, { card: ['Ask the Notes builder thread', 'The restart command did not bring it back. Its output is in ~/.velk/webview-restarts/8124.log in the workspace.'], exec: true }]
	])('recovery: %s', async (_name, set, want) => {
		vi.useFakeTimers();
		resetWebviewOriginsForTest();
		user.set({ tessaren_preferences: { settings: { 'tessaren.wake_feat_webview_cover': set.cover, 'tessaren.wake_feat_webview_restart': set.restart } } });
		const origin = { port: 8124, aiThread: 'Notes builder', reason: 'show the notes', ...(set.recipe ? { restart: 'npm start' } : {}) };
		const http = mockHttp()
			.fail('GET', /127\.0\.0\.1:8124/)
			.on('GET', /\/api\/webview-origins$/, { ok: true, origins: { 8124: origin } })
			.on('POST', /\/workspace\/exec$/, { ok: false, exitCode: 1, stdout: '', stderr: 'no' });
		vi.stubGlobal('fetch', http.fetch);
		const { target } = render({ url: 'http://127.0.0.1:8124/', displayName: 'Notes app' });
		target.querySelector('iframe')!.dispatchEvent(new Event('load'));
		await vi.advanceTimersByTimeAsync(5000);
		flushSync();
		const card = target.querySelector('[data-server-gone]')?.textContent ?? null;
		if (want.card === null) expect(card).toBeNull();
		else for (const part of want.card) expect(card).toContain(part);
		expect(http.requestsTo(/\/workspace\/exec$/).length > 0).toBe(want.exec);
		user.set(null);
		vi.useRealTimers();
	});

	it('a page that never answers gets a card, and reloads once it answers', async () => {
		vi.useFakeTimers();
		let up = false;
		const http = mockHttp().on('GET', /offline\.test/, () => {
			if (!up) throw new Error('no route');
			return 'ok';
		});
		vi.stubGlobal('fetch', http.fetch);
		const { target } = render({ url: 'https://offline.test/' });
		await vi.advanceTimersByTimeAsync(3600);
		flushSync();
		expect(target.querySelector('[data-unreachable]')?.textContent).toContain("Tessaren can't reach this page");
		const before = target.querySelector('iframe');
		up = true;
		await vi.advanceTimersByTimeAsync(10_000);
		flushSync();
		expect(target.querySelector('[data-unreachable]')).toBeNull();
		expect(target.querySelector('iframe')).not.toBe(before);
		vi.useRealTimers();
	});

	it('a tab hidden for more than two minutes drops its frame under memory pressure and loads when shown', () => {
		vi.useFakeTimers();
		const { target, props } = render({ url: 'https://a.test/' });
		props.isActive = false;
		flushSync();
		target.querySelector('iframe')!.dispatchEvent(new Event('load'));
		vi.advanceTimersByTime(60_000);
		window.dispatchEvent(new Event('td-memory-pressure'));
		flushSync();
		expect(target.querySelector('iframe')).not.toBeNull();
		vi.advanceTimersByTime(61_000);
		window.dispatchEvent(new Event('td-memory-pressure'));
		flushSync();
		expect(target.querySelector('iframe')).toBeNull();
		expect(target.textContent).toContain('This tab was unloaded to save memory.');
		props.isActive = true;
		flushSync();
		expect(target.querySelector('iframe')?.getAttribute('src')).toBe('https://a.test/');
		vi.useRealTimers();
	});

	it('turns into the other kind in place, keeping its name and address', async () => {
		const { registerDefaultPanels } = await import('$lib/panels/defaultPanels');
		const { workspaceLayout } = await import('$lib/panels/workspaceLayout');
		const { EXTERNAL_WEBVIEW_PANEL_TYPE, WEBVIEW_PANEL_TYPE } = await import('$lib/panels/ids');
		registerDefaultPanels();
		workspaceLayout.setLayout({
			root: { type: 'leaf', id: 'p1', activeTabIndex: 0, tabs: [{ id: 'tab1', panelType: WEBVIEW_PANEL_TYPE, panelState: { displayName: 'Docs', url: 'https://a.test/x' } }] },
			focusedPanelId: 'p1'
		} as never);
		const { target } = render({ url: 'https://a.test/x', displayName: 'Docs' });
		target.querySelector<HTMLButtonElement>('[aria-label="Show as External Webview"]')!.click();
		const root = workspaceLayout.get().root as unknown as { tabs: { panelType: string; panelState: Record<string, unknown> }[] };
		expect(root.tabs[0].panelType).toBe(EXTERNAL_WEBVIEW_PANEL_TYPE);
		expect(root.tabs[0].panelState).toMatchObject({ displayName: 'Docs', url: 'https://a.test/x' });
	});

	it.each([
		['takes the new page\'s title as its name', {}, 'Beta docs'],
		['keeps its name once when the writer asks so', { keepNameOnce: true }, 'Docs']
	])('navigated from outside, %s', async (_what, extra, name) => {
		const { workspaceLayout } = await import('$lib/panels/workspaceLayout');
		const { WEBVIEW_PANEL_TYPE } = await import('$lib/panels/ids');
		vi.stubGlobal('fetch', mockHttp().on('GET', /webview-can-embed\?url=https%3A%2F%2Fb\.test/, { embeddable: true, title: '  Beta docs  ' }).fetch);
		const tabState = () => (workspaceLayout.get().root as unknown as { tabs: { panelState: Record<string, unknown> }[] }).tabs[0].panelState;
		workspaceLayout.setLayout({
			root: { type: 'leaf', id: 'p1', activeTabIndex: 0, tabs: [{ id: 'tab1', panelType: WEBVIEW_PANEL_TYPE, panelState: { displayName: 'Docs', url: 'https://a.test/x' } }] },
			focusedPanelId: 'p1'
		} as never);
		const { props } = render({ url: 'https://a.test/x', displayName: 'Docs' });
		props.initialState = { ...tabState(), url: 'https://b.test/', navToken: 1, ...extra };
		flushSync();
		await vi.waitFor(() => expect(tabState().url).toBe('https://b.test/'));
		await vi.waitFor(() => expect(tabState().displayName).toBe(name));
		await new Promise((r) => setTimeout(r, 20));
		expect(tabState().displayName).toBe(name);
	});

	it('a tab that stands for an app that did not open shows why, until "Show the page"', () => {
		const { target } = render({ url: 'https://a.test/', displayName: 'Notes (not started)', placeholderReason: 'pkg install failed', app: 'acme/notes' });
		const card = target.querySelector('[data-placeholder]')!;
		expect(card.textContent).toContain('Its package did not install in the workspace.');
		expect(card.textContent).toContain('app: acme/notes');
		[...card.querySelectorAll('button')].find((b) => b.textContent === 'Show the page')!.click();
		flushSync();
		expect(target.querySelector('[data-placeholder]')).toBeNull();
	});

	it('full screen raises the stacking ancestors, opens the clipping ones and puts every style back', () => {
		// A pane tree: a transformed pane (its own stacking context) inside a clipping split.
		const split = document.body.appendChild(document.createElement('div'));
		split.style.overflow = 'hidden';
		const pane = split.appendChild(document.createElement('div'));
		pane.style.transform = 'translateX(0px)';
		pane.style.zIndex = '3';
		const props = $state({ initialState: { url: 'https://a.test/' }, tabId: 'tab1', panelId: 'p1', isActive: true });
		mounted.push(mount(PanelWebView, { target: pane, props }));
		flushSync();
		const panel = pane.querySelector<HTMLElement>('.td-webview')!;
		const before = [split.getAttribute('style'), pane.getAttribute('style'), panel.getAttribute('style')];
		const button = () => pane.querySelector<HTMLButtonElement>('[aria-label="Fullscreen"], [aria-label="Exit fullscreen"]')!;

		for (const leave of ['escape', 'backdrop', 'button']) {
			button().click();
			flushSync();
			expect(button().getAttribute('aria-label')).toBe('Exit fullscreen');
			expect(panel.style.position).toBe('fixed');
			expect(panel.style.width).toBe('90vw');
			expect(pane.style.zIndex).toBe('9001');
			expect(pane.style.position).toBe('relative');
			expect(split.style.overflow).toBe('visible');
			const backdrop = document.querySelector<HTMLElement>('[data-panel-fullscreen-backdrop]')!;
			expect(backdrop.title).toBe(BACKDROP_TITLE);
			if (leave === 'escape') {
				const other = vi.fn();
				window.addEventListener('keydown', other);
				window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', cancelable: true }));
				window.removeEventListener('keydown', other);
				expect(other).not.toHaveBeenCalled();
			} else if (leave === 'backdrop') {
				backdrop.click();
			} else {
				button().click();
			}
			flushSync();
			expect(button().getAttribute('aria-label')).toBe('Fullscreen');
			expect(document.querySelector('[data-panel-fullscreen-backdrop]')).toBeNull();
			expect([split.getAttribute('style'), pane.getAttribute('style'), panel.getAttribute('style')]).toEqual(before);
		}
		// A panel taken away while full screen leaves nothing behind.
		button().click();
		flushSync();
		unmount(mounted.pop()!);
		expect(document.querySelector('[data-panel-fullscreen-backdrop]')).toBeNull();
		expect(pane.getAttribute('style')).toBe(before[1]);
		split.remove();
	});

	it('the full-screen dialog starts 8 px below a shown update banner, and at 5 % of the window at least', () => {
		const banner = document.body.appendChild(document.createElement('div'));
		banner.dataset.updateBanner = '';
		const at = (bottom: number) =>
			vi.spyOn(banner, 'getBoundingClientRect').mockReturnValue({ left: 0, top: 0, width: 800, height: bottom, right: 800, bottom, x: 0, y: 0, toJSON: () => ({}) } as DOMRect);
		at(100);
		expect(fullscreenTop(document, 1000)).toBe(108);
		at(10);
		expect(fullscreenTop(document, 1000)).toBe(50);
		banner.remove();
		expect(fullscreenTop(document, 1000)).toBe(50);
	});

	it.each(['javascript:alert(document.domain)', 'data:text/html,<script>1</script>', 'file:///etc/hosts'])('refuses %s typed or sent by navToken', (url) => {
		const typedIn = render({ url });
		expect(typedIn.target.querySelector('iframe')).toBeNull();
		expect(typedIn.target.textContent).toContain(NOT_WEB);
		const steered = render({ url: 'https://a.test/' });
		steered.props.initialState = { url, navToken: 1 };
		flushSync();
		expect(steered.target.querySelector('iframe')).toBeNull();
		expect(steered.target.textContent).toContain(NOT_WEB);
	});
});

describe('the external web view', () => {
	const mounted: ReturnType<typeof mount>[] = [];
	let bridge: MockBridge;
	const rect = (left: number, top: number, width: number, height: number) =>
		({ left, top, width, height, right: left + width, bottom: top + height, x: left, y: top, toJSON: () => ({}) }) as DOMRect;
	beforeEach(() => {
		bridge = installMockBridge().reply('panel_webview_sync', { ok: true, existed: true }).reply('panel_webview_close', { ok: true });
		vi.spyOn(HTMLElement.prototype, 'getBoundingClientRect').mockImplementation(function (this: HTMLElement) {
			if (this.matches('[data-extwv-slot]')) return rect(100, 100, 400, 300);
			if (this.matches('[role=tooltip]')) return rect(150, 120, 80, 20);
			return rect(0, 0, 0, 0);
		});
	});
	afterEach(() => {
		for (const c of mounted.splice(0)) unmount(c);
		bridge.uninstall();
	});

	it.each([
		['tab-1', 'p', 'panelwv-tab-1'],
		['', 'pane:2', 'panelwv-pane-2'],
		['ä b', '', 'panelwv---b']
	])('label of %j', (tabId, panelId, label) => expect(nativeLabel(nativeKey(tabId, panelId))).toBe(label));

	it('hides its native view under an open tooltip and shows it again when the tooltip closes', async () => {
		const target = document.body.appendChild(document.createElement('div'));
		mounted.push(mount(PanelWebViewExternal, { target, props: { initialState: { url: 'https://example.com/' }, tabId: 'x1', panelId: 'p1' } }));
		flushSync();
		const syncs = () => bridge.callsTo('panel_webview_sync');
		await vi.waitFor(() => expect(syncs().at(-1)).toMatchObject({ panelId: 'x1', url: 'https://example.com/', visible: true, x: 100, w: 400 }));
		const tip = document.body.appendChild(document.createElement('div'));
		tip.setAttribute('role', 'tooltip');
		await vi.waitFor(() => expect(syncs().at(-1)).toMatchObject({ visible: false }));
		tip.remove();
		await vi.waitFor(() => expect(syncs().at(-1)).toMatchObject({ visible: true }));
		const n = syncs().length;
		await new Promise((r) => setTimeout(r, 400));
		expect(syncs()).toHaveLength(n);
		unmount(mounted.pop()!);
		await vi.waitFor(() => expect(bridge.callsTo('panel_webview_close')).toEqual([{ panelId: 'x1' }]));
	});

	it('full screen is the native side\'s zoom: a close button above it, Escape and the backdrop end it', async () => {
		bridge.reply('panel_webview_nav', { ok: true });
		const target = document.body.appendChild(document.createElement('div'));
		mounted.push(mount(PanelWebViewExternal, { target, props: { initialState: { url: 'https://example.com/' }, tabId: 'x3', panelId: 'p1' } }));
		flushSync();
		await vi.waitFor(() => expect(bridge.callsTo('panel_webview_sync').at(-1)).toMatchObject({ visible: true }));
		const full = target.querySelector<HTMLButtonElement>('[aria-label="Fullscreen"]')!;
		full.dispatchEvent(new MouseEvent('mouseenter'));
		full.click();
		await vi.waitFor(() => expect(bridge.callsTo('panel_webview_nav')).toEqual([{ panelId: 'x3', action: 'enterfs' }]));

		bridge.emit('panel-webview-zoom', { label: 'panelwv-x3', on: true, x: 60, y: 50, w: 900, h: 600 });
		await vi.waitFor(() => expect(target.querySelector('.fs-close')?.textContent).toBe('Close (Esc)'));
		const close = target.querySelector<HTMLElement>('.fs-close')!;
		expect([close.style.left, close.style.top]).toEqual(['864px', '20px']);
		expect(target.querySelector<HTMLElement>('.fs-backdrop')!.title).toBe(BACKDROP_TITLE);
		// Zoomed, the page's own backdrop does not count as covering the native view.
		await new Promise((r) => setTimeout(r, 300));
		expect(bridge.callsTo('panel_webview_sync').at(-1)).toMatchObject({ visible: true });
		// Another view's zoom changes nothing here.
		bridge.emit('panel-webview-zoom', { label: 'panelwv-other', on: false });
		window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', cancelable: true }));
		target.querySelector<HTMLButtonElement>('.fs-backdrop')!.click();
		close.click();
		await vi.waitFor(() => expect(bridge.callsTo('panel_webview_nav').slice(1)).toEqual(Array(3).fill({ panelId: 'x3', action: 'exitfs' })));

		const syncs = bridge.callsTo('panel_webview_sync').length;
		bridge.emit('panel-webview-zoom', { label: 'panelwv-x3', on: false });
		await vi.waitFor(() => expect(target.querySelector('.fs-close')).toBeNull());
		// Ending the zoom forces a new sync of the slot.
		await vi.waitFor(() => expect(bridge.callsTo('panel_webview_sync').length).toBeGreaterThan(syncs));
		expect(ENTER_TITLE).toContain('a 90% dialog over Tessaren');
	});

	it('the native view stops at the Dock Bar\'s edge tab where the tab lies over the slot', () => {
		const slot = document.body.appendChild(document.createElement('div'));
		slot.dataset.extwvSlot = '';
		const handle = document.body.appendChild(document.createElement('button'));
		handle.dataset.dockHandle = '';
		const place = (left: number) =>
			vi.spyOn(handle, 'getBoundingClientRect').mockReturnValue(rect(left, 200, 14, 38));
		place(450);
		expect(slotSignature(slot, false)).toMatchObject({ x: 100, w: 350 });
		place(520);
		expect(slotSignature(slot, false)).toMatchObject({ w: 400 });
		handle.style.display = 'none';
		place(450);
		expect(slotSignature(slot, false)).toMatchObject({ w: 400 });
		slot.remove();
		handle.remove();
	});

	it('never hands a non-web address to the native view', async () => {
		const target = document.body.appendChild(document.createElement('div'));
		mounted.push(mount(PanelWebViewExternal, { target, props: { initialState: { url: 'javascript:alert(1)' }, tabId: 'x2' } }));
		flushSync();
		expect(target.textContent).toContain(NOT_WEB);
		await new Promise((r) => setTimeout(r, 300));
		expect(bridge.callsTo('panel_webview_sync')).toEqual([]);
	});
});
