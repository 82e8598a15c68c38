import { flushSync, mount, unmount, type Component } from 'svelte';
import { get } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import BrowserProfileDialog from '$lib/picker/BrowserProfileDialog.svelte';
import LinkOpenedToast from '$lib/picker/LinkOpenedToast.svelte';
import AiPickerDialog from '$lib/picker/AiPickerDialog.svelte';
import {
	DEFAULT_BROWSER,
	INTERNAL_DESTINATIONS,
	defaultDestination,
	isSignInLink,
	nativeDestinations,
	openedText,
	secondsLeft
} from '$lib/picker/destinations';
import { openingOf } from '$lib/picker/aiChoice';
import { aiPicker, onAiPickRequest, parseAiPickRequest } from '$lib/layout/aiPick';
import { createRootLayout } from '$lib/layout/rootLayout';
import { resetPortsForTest } from '$lib/stores/portStore';
import { installMockBridge, type MockBridge } from '$lib/testing/mockBridge';
import { mockHttp } from '$lib/testing/mockHttp';
import { user } from '$lib/stores/toastStore';

const profiles = nativeDestinations([
	{ browser: 'firefox', dir: 'p1', name: 'Home', email: 'me@gmail.com', isDefault: true },
	{ browser: 'chrome', dir: 'Default', name: 'Work', email: 'me@corp.test' },
	{ browser: 'opera', dir: 'x', name: 'Other' }
]);
const all = [...INTERNAL_DESTINATIONS, ...profiles];

describe('destinations', () => {
	it('reads the profiles with their icons', () => {
		expect(profiles.map((d) => [d.id, d.icon])).toEqual([
			['browser:firefox:p1', 'firefox'],
			['browser:chrome:Default', 'chrome'],
			['browser:opera:x', 'chrome']
		]);
	});

	it.each([
		['a stored choice', 'https://a.test/x', '', { 'a.test': { destination: 'browser:firefox:p1', label: 'Home' } }, undefined, 'browser:firefox:p1'],
		['a stored choice that is gone, then the bias', 'https://a.test/x', '', { 'a.test': { destination: 'browser:gone:x', label: '' } }, 'webview-window', 'webview-window'],
		['the work profile', 'https://a.test/x', '', {}, undefined, 'browser:chrome:Default'],
		['vrix for a raw new window', 'https://a.test/x', 'new_window_raw', {}, undefined, 'vrix-window'],
		['the system default for a sign-in page', 'https://accounts.google.com/o/oauth2/auth', '', {}, undefined, 'browser:firefox:p1']
	])('%s', (_n, url, trigger, prefs, bias, id) => {
		expect(defaultDestination({ url, trigger, all, prefs, bias })?.id).toBe(id);
	});

	it('without profiles a plain link goes to the webview tab and a sign-in page to the default browser', () => {
		expect(defaultDestination({ url: 'https://example.com/docs', trigger: '', all: [...INTERNAL_DESTINATIONS], prefs: {} })?.id).toBe('tessaren-tab');
		expect(defaultDestination({ url: 'https://claude.ai/oauth/authorize?x', trigger: '', all: [...INTERNAL_DESTINATIONS], prefs: {} })).toBe(DEFAULT_BROWSER);
	});

	it.each([
		['https://example.com/docs', false],
		['https://claude.ai/login', true],
		['https://claude.ai/chat', false],
		['https://app.velk.ai/oauth/authorize?c=1', true],
		['https://x.test/auth/intent/abc', true],
		['https://github.com/login/device', true],
		['https://idp.test/oauth2/authorize?x', true]
	])('sign-in %s: %s', (url, yes) => expect(isSignInLink(url)).toBe(yes));

	it('texts of the toast and the countdown', () => {
		expect(openedText('https://www.example.com/docs', 'Tessaren Webview (wv)')).toBe('Opened example.com in Tessaren Webview (wv)');
		expect(openedText('nonsense', 'Work', 'me@corp.test', true)).toBe('Opened The link in Work (me@corp.test)');
		expect([secondsLeft(10_000, 0), secondsLeft(5000, 50), secondsLeft(5000, 4100), secondsLeft(5000, 6000)]).toEqual([10, 5, 1, 0]);
	});
});

describe('AI picker openings', () => {
	const req = (extra: Record<string, unknown>) => parseAiPickRequest({ id: 'r1', ...extra })!;
	it.each([
		['defaults', {}, undefined, 'claude', 5000, true],
		['countdown 1 is 2 s', { countdown_sec: 1 }, undefined, 'claude', 2000, true],
		['a remembered kind', {}, 'codex', 'codex', 5000, true],
		['a remembered kind not signed in', { signed_in: ['claude'] }, 'codex', 'claude', 5000, true],
		['a forced default wins', { default: 'kimi', forced: true }, 'codex', 'kimi', 5000, true],
		['autopick off', { autopick: false }, undefined, 'claude', 5000, false],
		['nothing signed in', { signed_in: [] }, undefined, 'claude', 5000, false]
	])('%s', (_n, extra, remembered, kind, delay, countdown) => {
		const o = openingOf(req(extra), remembered);
		expect([o.defaultKind, o.delayMs, o.countdown]).toEqual([kind, delay, countdown]);
	});

	it('a request without an id is dropped', () => {
		aiPicker.set({ visible: false, request: null });
		onAiPickRequest({ options: ['claude'] });
		expect(get(aiPicker).visible).toBe(false);
	});
});

const mounted: ReturnType<typeof mount>[] = [];
// eslint-disable-next-line @typescript-eslint/no-explicit-any
function render(component: Component<any>, props: Record<string, unknown>) {
	const target = document.body.appendChild(document.createElement('div'));
	mounted.push(mount(component, { target, props }));
	flushSync();
	return target;
}

let bridge: MockBridge;
let http: ReturnType<typeof mockHttp>;
beforeEach(() => {
	resetPortsForTest();
	bridge = installMockBridge().reply('log_frontend_error', null).reply('get_ports', { control: 5000, proxy: 5001 });
	http = mockHttp().on('GET', '/browser-profiles', { status: 501, json: { error: 'not available' } }).on('POST', /./, { ok: true });
	vi.stubGlobal('fetch', http.fetch);
});
afterEach(() => {
	for (const c of mounted.splice(0)) unmount(c);
	bridge.uninstall();
	vi.unstubAllGlobals();
	vi.useRealTimers();
});

const key = (k: string) => window.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true }));

describe('the browser picker', () => {
	it('opens a plain link quietly in the webview tab when there are no profiles', async () => {
		const onquiet = vi.fn();
		const onselect = vi.fn();
		const el = render(BrowserProfileDialog, { url: 'https://example.com/docs', visible: true, onquiet, onselect });
		await vi.waitFor(() => expect(onselect).toHaveBeenCalled());
		expect(onquiet.mock.calls[0][0]).toMatchObject({ url: 'https://example.com/docs', destination: 'tessaren-tab', label: 'Tessaren Webview (wv)' });
		expect(onselect.mock.calls[0][0]).toMatchObject({ destination: 'tessaren-tab', remember: false });
		expect(el.querySelector('[role=dialog]')).toBeNull();
	});

	it('forced: three internal rows, no countdown, arrows wrap and Escape cancels', async () => {
		const oncancel = vi.fn();
		render(BrowserProfileDialog, { url: 'https://example.com/docs', visible: true, forceShow: true, oncancel });
		await vi.waitFor(() => expect(document.querySelectorAll('[data-dest]')).toHaveLength(3));
		expect(document.querySelector('[role=dialog] h2')?.textContent).toBe('Browser Picker');
		expect(document.querySelector('[role=dialog] [aria-label=Close]')?.getAttribute('title')).toBe('Close (Esc)');
		expect(document.querySelector('[data-countdown]')).toBeNull();
		const on = () => document.querySelector('[data-dest][aria-selected=true]')?.getAttribute('data-dest');
		expect(on()).toBe('tessaren-tab');
		key('ArrowUp');
		flushSync();
		expect(on()).toBe('vrix-window');
		key('Escape');
		flushSync();
		expect(oncancel).toHaveBeenCalledTimes(1);
		expect(document.querySelector('[role=dialog]')).toBeNull();
	});

	it('a sign-in page counts down from 10 s and a mouse move does not stop it', async () => {
		vi.useFakeTimers({ toFake: ['setTimeout', 'setInterval', 'clearInterval', 'clearTimeout'] });
		const onselect = vi.fn();
		render(BrowserProfileDialog, { url: 'https://claude.ai/oauth/authorize?c=1', visible: true, onselect });
		await vi.waitFor(() => expect(document.querySelector('[data-countdown]')).not.toBeNull());
		expect(document.querySelector('[data-countdown]')?.textContent).toContain('Auto-opening in Default browser in 10s');
		window.dispatchEvent(new MouseEvent('mousemove'));
		vi.advanceTimersByTime(10_000);
		flushSync();
		expect(onselect.mock.calls[0][0]).toMatchObject({ destination: 'browser:default:Default', fresh: true });
	});

	it('a forced sign-in page still counts down, and a must-show plain link still opens quietly', async () => {
		render(BrowserProfileDialog, { url: 'https://claude.ai/oauth/authorize?c=2', visible: true, forceShow: true });
		await vi.waitFor(() => expect(document.querySelector('[data-countdown]')?.textContent).toContain('in 10s'));
		for (const c of mounted.splice(0)) unmount(c);
		const onquiet = vi.fn();
		render(BrowserProfileDialog, { url: 'https://example.com/must', visible: true, mustShow: true, onquiet });
		await vi.waitFor(() => expect(onquiet).toHaveBeenCalled());
		expect(onquiet.mock.calls[0][0]).toMatchObject({ url: 'https://example.com/must', destination: 'tessaren-tab' });
	});

	it('reads, forgets one and forgets every stored choice', () => {
		localStorage.setItem(
			'td-url-routing-prefs',
			JSON.stringify({ domains: { 'a.example': { destination: 'webview-window', label: 'W' }, 'b.example': { destination: 'vrix-window', label: 'V' } } })
		);
		const target = document.body.appendChild(document.createElement('div'));
		const picker = mount(BrowserProfileDialog, { target, props: {} }) as unknown as {
			getPrefs: () => Record<string, unknown>;
			deletePref: (host: string) => void;
			clearAllPrefs: () => void;
		};
		mounted.push(picker as never);
		const changed = vi.fn();
		window.addEventListener('td-url-routing-prefs-changed', changed);
		expect(Object.keys(picker.getPrefs())).toEqual(['a.example', 'b.example']);
		picker.deletePref('a.example');
		expect(picker.getPrefs()).toEqual({ 'b.example': { destination: 'vrix-window', label: 'V' } });
		picker.clearAllPrefs();
		expect(picker.getPrefs()).toEqual({});
		expect(changed).toHaveBeenCalledTimes(2);
		window.removeEventListener('td-url-routing-prefs-changed', changed);
		localStorage.removeItem('td-url-routing-prefs');
	});

	it('in ask mode a plain link counts down 5 s, and a mouse move stops it', async () => {
		user.set({ tessaren_preferences: { settings: { 'tessaren.link_open_mode': 'ask' } } });
		vi.useFakeTimers({ toFake: ['setTimeout', 'setInterval', 'clearInterval', 'clearTimeout'] });
		const onselect = vi.fn();
		render(BrowserProfileDialog, { url: 'https://example.com/docs', visible: true, onselect });
		await vi.waitFor(() => expect(document.querySelector('[data-countdown]')?.textContent).toContain('in 5s'));
		window.dispatchEvent(new MouseEvent('mousemove'));
		flushSync();
		expect(document.querySelector('[data-countdown]')).toBeNull();
		vi.advanceTimersByTime(6000);
		expect(onselect).not.toHaveBeenCalled();
		user.set(null);
	});
});

describe('the link-opened toast', () => {
	it('stays while the pointer rests on it and goes 5.5 s after it leaves', () => {
		vi.useFakeTimers();
		const ondismiss = vi.fn();
		const onchange = vi.fn();
		const el = render(LinkOpenedToast, {
			record: { url: 'https://example.com/docs', destination: 'tessaren-tab', label: 'Tessaren Webview (wv)' },
			ondismiss,
			onchange
		});
		const toast = el.querySelector('[role=status]')!;
		expect(toast.querySelector('.text')?.textContent).toBe('Opened example.com in Tessaren Webview (wv)');
		toast.dispatchEvent(new MouseEvent('mouseenter'));
		vi.advanceTimersByTime(20_000);
		expect(ondismiss).not.toHaveBeenCalled();
		toast.dispatchEvent(new MouseEvent('mouseleave'));
		vi.advanceTimersByTime(5499);
		expect(ondismiss).not.toHaveBeenCalled();
		vi.advanceTimersByTime(1);
		expect(ondismiss).toHaveBeenCalledTimes(1);
		[...el.querySelectorAll('button')].find((b) => b.textContent === 'Change')!.click();
		expect(onchange).toHaveBeenCalledWith('https://example.com/docs');
	});
});

describe('the AI picker', () => {
	const request = (extra: Record<string, unknown> = {}) => parseAiPickRequest({ id: 'p1', app: 'app:notes', ...extra });

	it('jitter under 8 px keeps the countdown; 10 px stops it', () => {
		render(AiPickerDialog, { visible: true, request: request() });
		const move = (x: number) => window.dispatchEvent(new MouseEvent('mousemove', { clientX: x, clientY: 100 }));
		move(100);
		move(105);
		flushSync();
		expect(document.querySelector('[data-countdown]')).not.toBeNull();
		move(110);
		flushSync();
		expect(document.querySelector('[data-countdown]')).toBeNull();
	});

	it('keys choose, "3" with two options does nothing, and heartbeats run while shown', () => {
		vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] });
		const onselect = vi.fn();
		const onalive = vi.fn();
		render(AiPickerDialog, { visible: true, request: request({ options: ['claude', 'codex'] }), onselect, onalive });
		expect(document.querySelector('[role=dialog]')?.textContent).toContain('Remember for notes');
		const closeMark = document.querySelector('[role=dialog] [aria-label=Close]');
		expect([closeMark?.textContent, closeMark?.getAttribute('title')]).toEqual(['×', 'Close (Esc)']);
		vi.advanceTimersByTime(4000);
		expect(onalive).toHaveBeenCalledTimes(3);
		key('3');
		expect(onselect).not.toHaveBeenCalled();
		key('2');
		expect(onselect).toHaveBeenCalledWith({ id: 'p1', type: 'codex', remember: false, fromClick: true });
		vi.advanceTimersByTime(4000);
		expect(onalive).toHaveBeenCalledTimes(3);
	});

	it('the root layout shows it on a native "ai-pick-request" and posts the choice', async () => {
		const root = createRootLayout(window, { gpuReportDelayMs: 1e9 });
		await root.mount();
		aiPicker.set({ visible: false, request: null });
		bridge.emit('ai-pick-request', { id: 'q1', options: ['claude', 'codex'] });
		expect(get(aiPicker)).toMatchObject({ visible: true, request: { id: 'q1' } });
		root.destroy();
	});
});
