import { get } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
	WEBVIEW_PANEL_TYPE,
	browserPicker,
	createLinkRouter,
	isSignInApprovalLink,
	linkOpenedToast,
	parseOpenUrlDetail,
	shellQuote
} from '$lib/layout/linkOpening';
import { resetPortsForTest } from '$lib/stores/portStore';
import { installMockBridge, type MockBridge } from '$lib/testing/mockBridge';
import { mockHttp } from '$lib/testing/mockHttp';

let bridge: MockBridge;
let http: ReturnType<typeof mockHttp>;
let clock: number;

beforeEach(() => {
	resetPortsForTest();
	bridge = installMockBridge().reply('log_frontend_error', null);
	http = mockHttp().on('POST', /./, { ok: true });
	vi.stubGlobal('fetch', http.fetch);
	clock = 10_000;
	browserPicker.set({ visible: false, forced: false, link: null });
	linkOpenedToast.set(null);
	vi.spyOn(console, 'error').mockImplementation(() => {});
	vi.spyOn(console, 'warn').mockImplementation(() => {});
});
afterEach(() => {
	bridge.uninstall();
	vi.unstubAllGlobals();
});

const router = (extra = {}) => createLinkRouter({ now: () => clock, ...extra });
const posted = (path: string) => http.requestsTo(path).map((r) => r.body);
const logLines = () => bridge.callsTo('log_frontend_error').map((a) => a.error);

describe('open-url detail', () => {
	it.each([
		['https://a.test/x', { url: 'https://a.test/x', shiftHeld: false }],
		['{"url":"https://a.test","trigger":"click","shiftHeld":true}', { url: 'https://a.test', trigger: 'click', shiftHeld: true }],
		['{"nourl":1}', { url: '{"nourl":1}', shiftHeld: false }],
		[{ url: 'https://b.test', shiftHeld: 'yes' }, { url: 'https://b.test', trigger: undefined, shiftHeld: false }],
		[null, { url: '', trigger: undefined, shiftHeld: false }]
	])('%j', (detail, expected) => {
		expect(parseOpenUrlDetail(detail)).toEqual(expected);
	});

	it.each([
		['https://cloud.test/auth/intents/abc123', true],
		['https://cloud.test/auth/intent?id=1', true],
		['https://cloud.test/auth/intent#x', true],
		['https://cloud.test/x/auth/intents', true],
		['https://cloud.test/auth/intentional', false],
		['https://cloud.test/docs?next=/auth/intents/1', false]
	])('%s is a sign-in approval link: %s', (url, yes) => {
		expect(isSignInApprovalLink(url)).toBe(yes);
	});
});

describe('opening a link', () => {
	it('shows the picker once for the same link within a second, again when forced or later', () => {
		const r = router();
		r.openLink('https://a.test/');
		expect(get(browserPicker)).toMatchObject({ visible: true, forced: false, link: { url: 'https://a.test/' } });
		browserPicker.set({ visible: false, forced: false, link: null });
		clock += 500;
		r.openLink('https://a.test/');
		expect(get(browserPicker).visible).toBe(false);
		r.openLink({ url: 'https://a.test/', shiftHeld: true });
		expect(get(browserPicker)).toMatchObject({ visible: true, forced: true });
		browserPicker.set({ visible: false, forced: false, link: null });
		clock += 1000;
		r.openLink('https://a.test/');
		expect(get(browserPicker).visible).toBe(true);
	});

	it('sends a sign-in approval link straight to the browser, never to the picker', async () => {
		router().openLink('https://cloud.test/auth/intents/tok-1');
		await bridge.settle();
		expect(get(browserPicker).visible).toBe(false);
		expect(posted('/open-in-profile')).toEqual([
			{ url: 'https://cloud.test/auth/intents/tok-1', browser: 'default', fresh: true, capture_window: true }
		]);
	});

	it('does nothing for an empty link, and nothing but sign-in links without a picker', async () => {
		const r = router({ pickerMounted: false });
		r.openLink('');
		r.openLink('https://a.test/');
		r.openLinkForced('https://a.test/');
		r.onBrowserOpenRequest('https://a.test/');
		expect(get(browserPicker).visible).toBe(false);
		r.openLink('https://cloud.test/auth/intent/1');
		await bridge.settle();
		expect(posted('/open-in-profile')).toHaveLength(1);
	});

	it('takes browser-open-request payloads, with fresh only when it is a boolean', () => {
		const r = router();
		r.onBrowserOpenRequest({
			url: 'https://b.test',
			force: true,
			trigger: 'new_window_raw',
			fresh: 'yes',
			id: 'open-7',
			must_show: true,
			page_title: 'B',
			page_favicon: 'https://b.test/f.ico'
		});
		expect(get(browserPicker)).toEqual({
			visible: true,
			forced: true,
			link: {
				url: 'https://b.test',
				trigger: 'new_window_raw',
				presetFresh: undefined,
				openId: 'open-7',
				mustShow: true,
				pageTitle: 'B',
				pageFavicon: 'https://b.test/f.ico'
			}
		});
		r.onBrowserOpenRequest({ url: 'https://c.test', fresh: false });
		expect(get(browserPicker).link?.presetFresh).toBe(false);
	});

	it('takes window messages of type tessaren-open-url only', () => {
		const r = router();
		r.onWindowMessage({ type: 'tessaren-dictate' });
		r.onWindowMessage('https://a.test');
		expect(get(browserPicker).visible).toBe(false);
		r.onWindowMessage({ type: 'tessaren-open-url', url: 'https://a.test', shiftHeld: true });
		expect(get(browserPicker)).toMatchObject({ forced: true, link: { trigger: 'iframe_postmessage' } });
	});

	it('reopens the picker, forced, from the link-opened toast', () => {
		const r = router();
		r.onQuietOpen({ url: 'https://a.test', destination: 'browser:chrome:Default', label: 'Work' });
		expect(get(linkOpenedToast)?.label).toBe('Work');
		r.onToastChange('https://a.test');
		expect(get(linkOpenedToast)).toBeNull();
		expect(get(browserPicker)).toMatchObject({ visible: true, forced: true, link: { trigger: 'toast-change' } });
	});
});

describe('picker answers', () => {
	const pend = (r: ReturnType<typeof router>, url: string, extra = {}) =>
		r.onBrowserOpenRequest({ url, id: 'open-1', ...extra });

	it('opens a webview tab named after the page, and reports the open', async () => {
		const added: unknown[] = [];
		const r = router({ webviewTabs: () => ({ addWebviewTab: (t: unknown) => (added.push(t), true) }) });
		pend(r, 'https://www.docs.test/a', { page_title: '  Docs  ' });
		await r.onPickerSelect({ destination: 'tessaren-tab', url: 'https://www.docs.test/a', fresh: false });
		expect(added).toEqual([{ name: 'Docs', icon: undefined, url: 'https://www.docs.test/a', panelType: WEBVIEW_PANEL_TYPE }]);
		expect(logLines()).toEqual(['[picker] onProfileSelect dest=tessaren-tab url=https://www.docs.test/a']);
		expect(posted('/browser-picker/opened')).toEqual([
			{ id: 'open-1', url: 'https://www.docs.test/a', destination: 'tessaren-tab', fresh: false, consent_hwnd: null, ok: true }
		]);
		expect(get(browserPicker).link?.openId).toBeUndefined();
	});

	it('names a tab after the host without www, and points the Webview frame when no panel takes it', async () => {
		const frame = document.body.appendChild(document.createElement('iframe'));
		frame.title = 'Webview';
		const names: string[] = [];
		const r = router({ webviewTabs: () => ({ addWebviewTab: (t: { name: string }) => (names.push(t.name), false) }) });
		await r.onPickerSelect({ destination: 'tessaren-tab', url: 'https://www.example.test/p' });
		expect(names).toEqual(['example.test']);
		expect(frame.src).toBe('https://www.example.test/p');
	});

	it('never puts a script address into the Webview frame', async () => {
		const frame = document.body.appendChild(document.createElement('iframe'));
		frame.title = 'Webview';
		await router().onPickerSelect({ destination: 'tessaren-tab', url: 'javascript:alert(document.cookie)' });
		expect(frame.getAttribute('src')).toBeNull();
	});

	it('falls back to the default browser when the webview window fails', async () => {
		bridge.refuse('open_webview_window', 'no window');
		bridge.reply('open_in_browser_profile', null);
		const r = router();
		pend(r, 'https://a.test');
		await r.onPickerSelect({ destination: 'webview-window', url: 'https://a.test', fresh: true });
		expect(bridge.callsTo('open_webview_window')).toEqual([{ url: 'https://a.test' }]);
		expect(bridge.callsTo('open_in_browser_profile')).toEqual([{ url: 'https://a.test', profileDir: 'Default', browser: 'default' }]);
		expect(console.error).toHaveBeenCalledWith('[layout] WebviewWindow failed:', expect.any(Error));
		expect(posted('/browser-picker/opened')).toHaveLength(1);
	});

	it('hands a vrix open to container-exec as one quoted word, then to the browser', async () => {
		bridge.refuse('open_in_vrix', 'bridge app not running');
		bridge.reply('open_in_browser_profile', null);
		http.on('POST', '/container-exec', { status: 500, json: { ok: false } });
		const url = `https://a.test/?q=it's"$(rm -rf ~)"\\`;
		await router().onPickerSelect({ destination: 'vrix-window', url });
		expect(bridge.callsTo('open_in_vrix')).toEqual([{ url }]);
		const [exec] = posted('/container-exec') as { command: string }[];
		const json = JSON.stringify({ url, sessionId: 'td-browse', profile: 'td-browse' });
		expect(exec.command).toBe(`velk-bridge-cli browser_open_window ${shellQuote(json)}`);
		expect(bridge.callsTo('open_in_browser_profile')).toHaveLength(1);
		expect(posted('/browser-picker/opened')).toHaveLength(1);
	});

	it('stops at container-exec when it worked', async () => {
		bridge.refuse('open_in_vrix', 'down');
		http.on('POST', '/container-exec', { ok: true, stdout: '' });
		await router().onPickerSelect({ destination: 'vrix-window', url: 'https://a.test' });
		expect(bridge.callsTo('open_in_browser_profile')).toHaveLength(0);
	});

	it.each([
		['https://cloud.test/auth/intents/1', true],
		['https://auth.test/oauth/authorize?x', true],
		['https://claude.ai/login', true],
		['https://sub.claude.com/x', true],
		['https://notclaude.ai/', false]
	])('opens %s in a native profile, capturing the window: %s', async (url, capture) => {
		const r = router();
		pend(r, url);
		await r.onPickerSelect({ destination: 'browser:chrome:Profile 2', profile: { browser: 'chrome', dir: 'Profile 2' }, url, fresh: true });
		expect(logLines()[1]).toBe(`[picker] native open-in-profile browser=chrome dir=Profile 2 fresh=true capture=${capture}`);
		expect(posted('/open-in-profile')).toEqual([
			{ url, profileDir: 'Profile 2', browser: 'chrome', fresh: true, capture_window: capture, id: 'open-1', destination: 'browser:chrome:Profile 2' }
		]);
		expect(posted('/browser-picker/opened')).toHaveLength(0);
	});

	it('opens through the native command when the control API cannot be reached', async () => {
		http.fail('POST', '/open-in-profile');
		bridge.reply('open_in_browser_profile', null);
		await router().onPickerSelect({ destination: 'browser:default:Default', profile: null, url: 'https://a.test', fresh: false });
		expect(bridge.callsTo('open_in_browser_profile')).toEqual([
			{ url: 'https://a.test', profileDir: 'Default', browser: 'default', fresh: false }
		]);
		expect(posted('/browser-picker/opened')).toEqual([
			{ id: null, url: 'https://a.test', destination: 'browser:default:Default', fresh: false, consent_hwnd: null, ok: true }
		]);
	});
});
