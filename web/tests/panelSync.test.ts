import { get } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { PanelRegistry } from '$lib/panels/registry';
import { registerDefaultPanels } from '$lib/panels/defaultPanels';
import { createWorkspaceLayoutStore, type WorkspaceLayoutStore } from '$lib/panels/workspaceLayout';
import { createPanelWorkspace, type StreamLike, type SyncTiming } from '$lib/panels/panelWorkspace';
import { EDITOR_CLIENT_ID, resetProxyRevForTest } from '$lib/panels/layoutClient';
import { findLeaf, leavesOf } from '$lib/panels/layoutTree';
import { installPaneKeys } from '$lib/panels/paneKeys';
import { captionStore } from '$lib/ui/caption';
import { windowModeStore } from '$lib/main/stores';
import { navMinimizedStore } from '$lib/stores/settings';
import { resetPortsForTest } from '$lib/stores/portStore';
import { WEBVIEW_PANEL_TYPE } from '$lib/panels/ids';
import { registerWebViewFrame } from '$lib/panels/webviewFrames';
import { installMockBridge, type MockBridge } from '$lib/testing/mockBridge';
import { mockHttp } from '$lib/testing/mockHttp';

const TIMING: SyncTiming = { startDelay: 5, watchdogEvery: 40, streamDeadAfter: 60, cloudDebounce: 20, hiddenRewriteAfter: 80, notFoundAnswerDelay: 10 };
const PROXY = 'http://127.0.0.1:47083/api/workspaces/editor/local/workspace/current';
const until = (check: () => boolean) => vi.waitFor(() => expect(check()).toBe(true), { timeout: 3000, interval: 5 });

class FakeStream implements StreamLike {
	readyState = 0;
	onopen: ((ev: Event) => void) | null = null;
	onmessage: ((ev: MessageEvent) => void) | null = null;
	onerror: ((ev: Event) => void) | null = null;
	closed = false;
	constructor(readonly url: string) {}
	open(): void {
		this.readyState = 1;
		this.onopen?.(new Event('open'));
	}
	send(record: unknown): void {
		this.onmessage?.(new MessageEvent('message', { data: JSON.stringify(record) }));
	}
	close(): void {
		this.closed = true;
		this.readyState = 2;
	}
}

let bridge: MockBridge;
let http: ReturnType<typeof mockHttp>;
let layout: WorkspaceLayoutStore;
let streams: FakeStream[];
let proxyCopy: Record<string, unknown> | null;
let workspace: ReturnType<typeof createPanelWorkspace> | undefined;
let clock = 0;

const saved = {
	root: { type: 'leaf', id: 'p1', activeTabIndex: 0, tabs: [{ id: 't1', panelType: WEBVIEW_PANEL_TYPE, panelState: { displayName: 'Saved' } }] },
	focusedPanelId: 'p1'
};

beforeEach(() => {
	vi.spyOn(console, 'log').mockImplementation(() => {});
	vi.spyOn(console, 'warn').mockImplementation(() => {});
	resetPortsForTest();
	resetProxyRevForTest();
	clock = 1000;
	bridge = installMockBridge({ windowLabel: 'td' })
		.reply('get_ports', { code_server: 7380, proxy: 47083, control: 47084, cdp: 1, hostname: 'h' })
		.reply('log_frontend_error', null);
	proxyCopy = null;
	http = mockHttp()
		.on('GET', PROXY, () => proxyCopy)
		.on('PUT', PROXY, () => ({ ok: true, rev: 2 }))
		.on('PUT', /api\/panels\/webview/, { ok: true });
	vi.stubGlobal('fetch', http.fetch);
	const registry = new PanelRegistry();
	registerDefaultPanels(registry);
	layout = createWorkspaceLayoutStore({ registry, notify: () => {} });
	streams = [];
});

afterEach(() => {
	workspace?.destroy();
	workspace = undefined;
	bridge.uninstall();
	vi.unstubAllGlobals();
});

function start() {
	workspace = createPanelWorkspace({
		layout,
		wikiHome: 'https://wiki.test/',
		timing: TIMING,
		now: () => clock,
		openStream: (url) => {
			const s = new FakeStream(url);
			streams.push(s);
			return s;
		}
	});
	void workspace.mount();
	return workspace;
}

const puts = () => http.requestsTo(PROXY).filter((r) => r.method === 'PUT');
const logs = () => bridge.callsTo('log_frontend_error').map((a) => String(a.error));

describe('panel workspace start and sync', () => {
	it('waits for its start layout, then pushes it once the stream opens', async () => {
		const w = start();
		expect(get(w.ready)).toBe(false);
		await until(() => get(w.ready));
		expect(layout.get().root.id).toBe('desktop-root-split');
		await until(() => streams.length === 1);
		expect(streams[0].url).toBe(`${PROXY}/events`);
		streams[0].open();
		await until(() => puts().length === 1);
		expect((puts()[0].body as Record<string, unknown>)._client).toBe(EDITOR_CLIENT_ID);
		// The same layout is not pushed again.
		streams[0].open();
		await bridge.settle();
		expect(puts()).toHaveLength(1);
	});

	it('restores the proxy copy without pushing it back', async () => {
		proxyCopy = { ...saved, _rev: 4 };
		const w = start();
		await until(() => get(w.ready));
		expect(leavesOf(layout.get().root)[0].tabs[0].panelState.displayName).toBe('Saved');
		await until(() => streams.length === 1);
		streams[0].open();
		await bridge.settle();
		expect(puts()).toHaveLength(0);
		expect(logs()).toContain('Restored last session layout from the proxy');
	});

	it('a change the proxy took before the stream connected reaches the page, and nothing is pushed over it', async () => {
		proxyCopy = { ...saved, _rev: 4 };
		const w = start();
		await until(() => get(w.ready) && streams.length === 1);
		// The control API opens a tab after the page read the layout, before its stream is up.
		const tab = { id: 't2', panelType: WEBVIEW_PANEL_TYPE, panelState: { displayName: 'Dock server' } };
		proxyCopy = { ...saved, root: { ...saved.root, tabs: [...saved.root.tabs, tab] }, _rev: 5 };
		streams[0].open();
		await until(() => leavesOf(layout.get().root)[0].tabs.some((t) => t.panelState.displayName === 'Dock server'));
		await bridge.settle();
		expect(puts()).toHaveLength(0);
		// Opened again with the proxy where the page left it: the page keeps what it shows.
		streams[0].open();
		await bridge.settle();
		expect(leavesOf(layout.get().root)[0].tabs).toHaveLength(2);
		expect(puts()).toHaveLength(0);
	});

	it('a push asked for while one is in flight runs once afterwards', async () => {
		let release: (() => void) | null = null;
		http.on('PUT', PROXY, () => new Promise((r) => (release = () => r({ ok: true, rev: 3 }))));
		const w = start();
		await until(() => get(w.ready) && streams.length === 1);
		void w.pushLayoutToProxy();
		await until(() => release !== null);
		for (let i = 0; i < 5; i++) {
			layout.addTab('desktop-pane-right', WEBVIEW_PANEL_TYPE, { displayName: `n${i}` });
			void w.pushLayoutToProxy();
		}
		const first = release!;
		release = null;
		first();
		await until(() => release !== null);
		release!();
		await bridge.settle();
		expect(puts()).toHaveLength(2);
		expect(leavesOf((puts()[1].body as { root: never }).root)[1].tabs).toHaveLength(7);
	});

	it('a stale push reads the proxy again', async () => {
		http.on('PUT', PROXY, { status: 409, json: { error: 'stale', rev: 12, based_on: 1 } });
		const w = start();
		await until(() => get(w.ready) && streams.length === 1);
		proxyCopy = { ...saved, _rev: 12 };
		streams[0].open();
		await until(() => logs().includes('[pushLayoutToProxy] PUT refused: proxy is at rev 12'));
		await until(() => leavesOf(layout.get().root)[0].tabs[0].panelState.displayName === 'Saved');
	});

	it('stream records change the page', async () => {
		const w = start();
		await until(() => get(w.ready) && streams.length === 1);
		const s = streams[0];
		s.open();
		await bridge.settle();
		// The page's own change, announced back, is not read again.
		const reads = () => http.requestsTo(PROXY).filter((r) => r.method === 'GET').length;
		const before = reads();
		s.send({ type: 'workspace_updated', rev: 5, source: EDITOR_CLIENT_ID });
		await bridge.settle();
		expect(reads()).toBe(before);
		proxyCopy = { ...saved, _rev: 6 };
		s.send({ type: 'workspace_updated', rev: 6 });
		await until(() => findLeaf(layout.get().root, 'p1') !== null);

		s.send({ type: 'caption', action: 'show', text: 'Hi', position: 'top' });
		expect(get(captionStore)).toMatchObject({ visible: true, text: 'Hi', position: 'top', size: 'medium' });
		s.send({ type: 'caption', action: 'hide' });
		expect(get(captionStore).visible).toBe(false);
		const nav = get(navMinimizedStore);
		s.send({ type: 'nav', action: 'toggle' });
		expect(get(navMinimizedStore)).toBe(!nav);
		s.send({ type: 'window_mode_changed', window_mode: 'vrix' });
		expect(get(windowModeStore)).toBe('vrix');
		s.send({ type: 'webview_control', tabId: 't1', action: 'navigate', url: 'https://x.test/', openedBySession: 'abc' });
		expect(leavesOf(layout.get().root)[0].tabs[0].panelState).toMatchObject({ url: 'https://x.test/', navToken: 1, keepNameOnce: true, openedBySession: 'abc' });
		s.send({ type: 'webview_control', name: 'Saved', action: 'refresh' });
		expect(leavesOf(layout.get().root)[0].tabs[0].panelState.refreshToken).toBe(1);
		s.send({ type: 'webview_post_message', bridgeKey: 'k', selector: { name: 'Nope' } });
		await until(() => http.requestsTo(/api\/panels\/webview\/local\/workspace$/).length === 1);
		expect(http.requestsTo(/api\/panels\/webview/)[0].body).toEqual({ key: 'k', status: 'not_found', error: "no tab 'Nope' in this window" });
		// A message for the tab waits until it shows the page it was just sent to.
		const asked: unknown[] = [];
		const posted: unknown[] = [];
		const frame = { src: 'https://x.test/', contentWindow: { postMessage: (msg: unknown) => posted.push(msg) } } as unknown as HTMLIFrameElement;
		const unregister = registerWebViewFrame('t1', { getFrame: () => frame, whenLoaded: async () => {}, hasApplied: (t) => (asked.push(t), true) });
		s.send({ type: 'webview_post_message', bridgeKey: 'k2', selector: { tabId: 't1' }, message: { type: 'hello' } });
		await until(() => http.requestsTo(/api\/panels\/webview\/local\/workspace$/).length === 2);
		expect(asked[0]).toEqual({ navToken: 1, refreshToken: 1 });
		expect(posted).toEqual([{ type: 'hello' }]);
		unregister();
	});

	it('a microphone gain request on the stream is answered on the proxy under its key', async () => {
		http.on('PUT', `${PROXY}/audio`, { ok: true });
		const w = start();
		await until(() => get(w.ready) && streams.length === 1);
		const s = streams[0];
		s.open();
		s.send({ type: 'mic_toggle', bridgeKey: 'g1', action: 'gain', value: 7 });
		s.send({ type: 'mic_toggle', bridgeKey: 'g2', action: 'gain', value: 'x' });
		await until(() => http.requestsTo(`${PROXY}/audio`).length === 2);
		expect(http.requestsTo(`${PROXY}/audio`).map((r) => [r.method, r.body])).toEqual([
			['PUT', { key: 'g1', gain: 4 }],
			['PUT', { key: 'g2', error: 'Missing required field: value (0-4)' }]
		]);
	});

	it('a quiet stream is opened again by the watchdog', async () => {
		const w = start();
		await until(() => get(w.ready) && streams.length === 1);
		streams[0].open();
		clock += 100;
		await until(() => streams.length === 2);
		expect(streams[0].closed).toBe(true);
	});

	it('a page hidden for a while writes its layout again when it comes back', async () => {
		const w = start();
		await until(() => get(w.ready) && streams.length === 1);
		streams[0].open();
		await until(() => puts().length === 1);
		const visibility = (v: 'hidden' | 'visible') => {
			Object.defineProperty(document, 'visibilityState', { value: v, configurable: true });
			document.dispatchEvent(new Event('visibilitychange'));
		};
		visibility('hidden');
		clock += 10;
		visibility('visible');
		await bridge.settle();
		expect(puts()).toHaveLength(1);
		visibility('hidden');
		clock += 90;
		visibility('visible');
		await until(() => puts().length === 2);
	});
});

describe('pane keys', () => {
	it.each([
		['o', 'r'],
		[';', 'r'],
		['x', 'r'],
		['a', 'l']
	])('Ctrl+B then %s', (key, focusAfter) => {
		layout.setLayout({
			root: {
				type: 'split',
				id: 's',
				direction: 'horizontal',
				ratio: 0.5,
				first: { type: 'leaf', id: 'l', activeTabIndex: 0, tabs: [{ id: 'a', panelType: WEBVIEW_PANEL_TYPE, panelState: { displayName: 'A' } }] },
				second: { type: 'leaf', id: 'r', activeTabIndex: 0, tabs: [{ id: 'b', panelType: WEBVIEW_PANEL_TYPE, panelState: { displayName: 'B' } }] }
			},
			focusedPanelId: 'l'
		});
		const stop = installPaneKeys(window, layout);
		window.dispatchEvent(new KeyboardEvent('keydown', { key: 'b', ctrlKey: true }));
		const next = new KeyboardEvent('keydown', { key, cancelable: true });
		window.dispatchEvent(next);
		expect(next.defaultPrevented).toBe(true);
		expect(layout.get().focusedPanelId).toBe(focusAfter);
		if (key === 'x') expect(leavesOf(layout.get().root).map((l) => l.id)).toEqual(['r']);
		// The next key is an ordinary key again.
		const later = new KeyboardEvent('keydown', { key: 'o', cancelable: true });
		window.dispatchEvent(later);
		expect(later.defaultPrevented).toBe(false);
		stop();
	});
});
