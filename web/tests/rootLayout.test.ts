import { get } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { browserPicker } from '$lib/layout/linkOpening';
import { createRootLayout, type RootLayout } from '$lib/layout/rootLayout';
import { resetPortsForTest } from '$lib/stores/portStore';
import { installMockBridge, type MockBridge } from '$lib/testing/mockBridge';
import { mockHttp } from '$lib/testing/mockHttp';

type Globals = Window & { __tdBooted?: boolean; __tdBuildVersion?: string };

let layout: RootLayout | undefined;
let bridge: MockBridge | undefined;
let http: ReturnType<typeof mockHttp>;

beforeEach(() => {
	resetPortsForTest();
	http = mockHttp().on('POST', /./, { ok: true });
	vi.stubGlobal('fetch', http.fetch);
	browserPicker.set({ visible: false, forced: false, link: null });
	delete (window as Globals).__tdBooted;
});
afterEach(() => {
	layout?.destroy();
	layout = undefined;
	bridge?.uninstall();
	bridge = undefined;
	vi.unstubAllGlobals();
	vi.useRealTimers();
});

function inShell(label: string | null = 'td') {
	bridge = installMockBridge({ windowLabel: label }).reply('get_ports', {
		code_server: 7380, proxy: 47083, control: 5999, cdp: 47085, hostname: 'h'
	});
	return bridge;
}

describe('root layout creation', () => {
	it('marks the page booted, sets the scheme and the build tag', () => {
		localStorage.setItem('td-color-scheme', 'graphite');
		layout = createRootLayout(window);
		const g = window as Globals;
		expect(g.__tdBooted).toBe(true);
		expect(g.__tdBuildVersion).toMatch(/^td-\d{8}-[0-9a-z]{4}$/);
		expect(document.documentElement.dataset.scheme).toBe('slate');
		expect(layout.kind.bare).toBe(false);
		expect(document.title).toBe('');
	});

	it('gives a tool window its title and quiet scroll bars', () => {
		history.replaceState(null, '', '/ports-window');
		layout = createRootLayout(window);
		expect(document.title).toBe('Ports - Tessaren');
		expect(document.documentElement.classList.contains('tbw-quiet-scroll')).toBe(true);
	});
});

describe('root layout on mount', () => {
	it('outside the shell makes no native call and still routes links', async () => {
		layout = createRootLayout(window);
		await layout.mount();
		window.dispatchEvent(new CustomEvent('tessaren-open-url', { detail: 'https://a.test' }));
		expect(get(browserPicker).link?.url).toBe('https://a.test');
	});

	it('in the main window loads the ports and serves browser requests and bus pings', async () => {
		const b = inShell('td');
		layout = createRootLayout(window);
		await layout.mount();
		expect(b.callsTo('get_ports')).toHaveLength(1);
		b.emit('browser-open-request', { url: 'https://b.test', force: true });
		expect(get(browserPicker)).toMatchObject({ visible: true, forced: true, link: { url: 'https://b.test' } });
		b.emit('td-bus-ping');
		await b.settle();
		expect(http.requestsTo('http://127.0.0.1:5999/ui/_bus-pong')).toHaveLength(1);
	});

	it.each([
		['main', true, false],
		['', true, false],
		[null, true, true],
		['tbw-3', false, false]
	])('in a window labelled %j takes browser requests: %s, bus pings: %s', async (label, browser, ping) => {
		const b = inShell(label);
		layout = createRootLayout(window);
		await layout.mount();
		b.emit('browser-open-request', 'https://c.test');
		b.emit('td-bus-ping');
		await b.settle();
		expect(get(browserPicker).visible).toBe(browser);
		expect(http.requestsTo('/ui/_bus-pong')).toHaveLength(ping ? 1 : 0);
	});

	it('in the annotate window subscribes to nothing', async () => {
		history.replaceState(null, '', '/annotate-desktop');
		const b = inShell('annotate-bar');
		layout = createRootLayout(window);
		await layout.mount();
		expect(b.calls).toEqual([]);
		expect(b.listenerCount('browser-open-request')).toBe(0);
	});

	it('in a tool window takes no browser requests: it has no picker', async () => {
		history.replaceState(null, '', '/settings-window');
		const b = inShell('td');
		layout = createRootLayout(window);
		await layout.mount();
		b.emit('browser-open-request', 'https://c.test');
		expect(get(browserPicker).visible).toBe(false);
	});

	it('stops listening when destroyed', async () => {
		const b = inShell('td');
		layout = createRootLayout(window);
		await layout.mount();
		expect(b.listenerCount('td-bus-ping')).toBe(1);
		layout.destroy();
		expect(b.listenerCount('td-bus-ping')).toBe(0);
		expect(b.listenerCount('browser-open-request')).toBe(0);
		window.dispatchEvent(new CustomEvent('tessaren-open-url', { detail: 'https://a.test' }));
		expect(get(browserPicker).visible).toBe(false);
	});

	it('reports the graphics once, after the delay, in the main window only', async () => {
		vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockReturnValue(null);
		inShell('td');
		layout = createRootLayout(window, { gpuReportDelayMs: 1 });
		await layout.mount();
		await vi.waitFor(() => expect(http.requestsTo('/telemetry/webview-gpu')).toHaveLength(1));
		expect(http.requestsTo('/telemetry/webview-gpu')[0].body).toEqual({
			webgl_renderer: 'none (no WebGL context)',
			webgpu: false
		});
	});

	it('sends no graphics report from another window', async () => {
		vi.useFakeTimers();
		inShell('settings-window-content-1');
		layout = createRootLayout(window);
		await layout.mount();
		await vi.advanceTimersByTimeAsync(6000);
		expect(http.requestsTo('/telemetry/webview-gpu')).toHaveLength(0);
	});
});
