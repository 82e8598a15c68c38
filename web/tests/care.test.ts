import { get } from 'svelte/store';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { careAct, careResult, recordConditions, RECORDED_KEY } from '$lib/care/systemCare';
import { armResumeReconcile, resumeReconcile, setResumeDock } from '$lib/care/resume';
import { followChat, followTick, loadOwnership, type FollowState } from '$lib/care/webviewFollow';
import { workspaceLayout } from '$lib/panels/workspaceLayout';
import { WEBVIEW_PANEL_TYPE } from '$lib/panels/ids';
import { toastHistory } from '$lib/stores/toastStore';
import { resetPortsForTest } from '$lib/stores/portStore';
import { installMockBridge, type MockBridge } from '$lib/testing/mockBridge';
import { mockHttp } from '$lib/testing/mockHttp';
import { setEditorBeside } from '$lib/testing/layouts';

let http: ReturnType<typeof mockHttp>;

beforeEach(() => {
	localStorage.clear();
	resetPortsForTest();
	http = mockHttp();
	vi.stubGlobal('fetch', http.fetch);
	vi.spyOn(console, 'info').mockImplementation(() => {});
	vi.spyOn(console, 'warn').mockImplementation(() => {});
});

describe('system care', () => {
	it.each([
		['reboot', true],
		['relogin', true],
		['updates', false]
	])('%s asks for a nonce first: %s', async (action, nonce) => {
		http.on('GET', '/system/nonce', { nonce: 'n-1' });
		http.on('POST', `/system/care/${action}`, { ok: true, result: 'Queued.' });
		http.on('GET', '/system/care', { ok: true, conditions: [], pending: [] });
		await careAct(action, 'c1');
		expect(http.requestsTo('/system/nonce')).toHaveLength(nonce ? 1 : 0);
		expect(http.requestsTo(`/system/care/${action}`)[0].body).toEqual(nonce ? { id: 'c1', nonce: 'n-1' } : { id: 'c1' });
		expect(get(careResult)).toEqual({ id: 'c1', ok: true, text: 'Queued.' });
	});

	it('a failed request is the result text', async () => {
		http.fail('POST', '/system/care/swap');
		await careAct('swap', 'disk');
		expect(get(careResult)).toEqual({ id: 'disk', ok: false, text: 'Failed to fetch' });
	});

	it('one condition key goes into the bell once, until 50 newer keys push it out', () => {
		const before = get(toastHistory).length;
		const c = { id: 'disk', key: 'disk-1', title: 'Low disk', message: '2 GB left' };
		recordConditions([c]);
		recordConditions([c]);
		expect(get(toastHistory).length - before).toBe(1);
		expect(get(toastHistory)[0]).toMatchObject({ type: 'warning', message: 'Low disk', source: 'System Care' });
		recordConditions(Array.from({ length: 50 }, (_, i) => ({ id: 'updates', key: `u-${i}`, title: 'Updates', message: '' })));
		expect(JSON.parse(localStorage.getItem(RECORDED_KEY) ?? '[]')).toHaveLength(50);
		recordConditions([c]);
		expect(get(toastHistory).length - before).toBe(52);
	});
});

describe('wake resume', () => {
	it('a workspace that stays silent ends the wait after 90 s, still refreshes the dock and tells the views', async () => {
		vi.useFakeTimers({ toFake: ['setTimeout', 'Date'] });
		http.fail('GET', '/health');
		const dock = vi.fn(async () => {});
		setResumeDock(dock);
		const events: unknown[] = [];
		window.addEventListener('tessaren-resume', (e) => events.push((e as CustomEvent).detail));
		const info = vi.spyOn(console, 'info').mockImplementation(() => {});
		const started = Date.now();
		const run = resumeReconcile('wake:test');
		void resumeReconcile('second');
		await vi.runAllTimersAsync();
		await run;
		expect(http.requestsTo('/health')).toHaveLength(9);
		expect(dock).toHaveBeenCalledTimes(1);
		expect(events).toEqual([{ reason: 'wake:test', ready: false, at: started + 90_000 }]);
		expect(info).toHaveBeenCalledWith('[resume] wake:test: workspace still silent after 90s, reconciling views');
		info.mockRestore();
		vi.useRealTimers();
	});

	it('a preview wake never starts a reconcile; a detected one does', async () => {
		const bridge: MockBridge = installMockBridge();
		http.on('GET', '/health', { ok: true });
		http.on('GET', '/container-status', { json: { status: 'running' } });
		armResumeReconcile();
		await vi.dynamicImportSettled();
		await new Promise((r) => setTimeout(r, 0));
		vi.useFakeTimers({ toFake: ['setTimeout'] });
		bridge.emit('wake-status', { phase: 'detected', preview: true });
		await vi.advanceTimersByTimeAsync(5000);
		expect(http.requestsTo('/health')).toHaveLength(0);
		bridge.emit('wake-status', { phase: 'detected', wake_kind: 'lid' });
		await vi.advanceTimersByTimeAsync(1500);
		expect(http.requestsTo('/health')).toHaveLength(1);
		vi.useRealTimers();
	});
});

describe('web-view follow', () => {
	const tab = (id: string, name: string, url: string, state: Record<string, unknown> = {}) => ({
		id,
		panelType: WEBVIEW_PANEL_TYPE,
		panelState: { displayName: name, url, ...state }
	});
	const layout = (activeRight: number, rightTabs: ReturnType<typeof tab>[]) =>
		setEditorBeside({ left: 'p1', right: 'p2', tabs: rightTabs, active: activeRight });
	const active = () => {
		const root = workspaceLayout.get().root;
		return root.type === 'split' && root.second.type === 'leaf' ? root.second.tabs[root.second.activeTabIndex].id : '';
	};
	const chat = { key: 'k1', sid: 'sid-1', ai: 'claude', label: 'Board work' };

	it('a web view the chat opened comes to the front when its pane shows a web view', () => {
		layout(1, [tab('a', 'Preview', 'http://127.0.0.1:5000/', { openedBySession: 'sid-1', openedAt: 5 }), tab('b', 'Other', 'http://127.0.0.1:6000/')]);
		const state: FollowState = { chat: null, map: {}, watches: new Map() };
		followChat(state, chat);
		expect(active()).toBe('a');
	});

	it('a web view nobody opened is adopted after 3 s in front; the screenshot viewer and Welcome never are', () => {
		vi.useFakeTimers({ toFake: ['Date'] });
		for (const [url, adopted] of [
			['http://127.0.0.1:6000/', true],
			['http://8820.localhost:47083/', false],
			['http://127.0.0.1:47084/welcome.html?control=1', false]
		] as const) {
			localStorage.clear();
			layout(0, [tab('t', 'Tool', url)]);
			const state: FollowState = { chat, map: {}, watches: new Map() };
			followTick(state, 1000);
			followTick(state, 3500);
			expect(!!state.map.t).toBe(false);
			followTick(state, 4000);
			expect(!!state.map.t).toBe(adopted);
			expect(!!loadOwnership().t).toBe(adopted);
		}
		vi.useRealTimers();
	});
});
