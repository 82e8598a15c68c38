import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
	invokeUiAction,
	listUiActions,
	registerUiAction,
	registerUiActions,
	resetUiActionsForTest,
	runUiCommand,
	UI_BOOT_ID,
	unregisterUiActions,
	type UiAction
} from '$lib/ui/uiActions';
import { capturePanel, captureScreen, startScreenCapture, startTabCapture } from '$lib/ui/screenCapture';
import { resetPortsForTest } from '$lib/stores/portStore';
import { installMockBridge, type MockBridge } from '$lib/testing/mockBridge';
import { mockHttp } from '$lib/testing/mockHttp';
import { get } from 'svelte/store';
import { screenCaptureStore } from '$lib/ui/screenCapture';

const CONTROL = 'http://127.0.0.1:47084';
let bridge: MockBridge | undefined;
let http: ReturnType<typeof mockHttp>;

const action = (id: string, run: UiAction['run'] = () => ({ ok: true })): UiAction => ({ id, label: id, description: '', group: 'menu', run });

beforeEach(() => {
	resetPortsForTest();
	resetUiActionsForTest();
	http = mockHttp().on('POST', /./, { ok: true });
	vi.stubGlobal('fetch', http.fetch);
});
afterEach(() => {
	vi.useRealTimers();
	bridge?.uninstall();
	bridge = undefined;
	vi.unstubAllGlobals();
});

const syncs = () => http.requestsTo(`${CONTROL}/ui/_sync`);

describe('UI action bus', () => {
	it('ten registrations make one sync, 200 ms later, with the boot id', async () => {
		bridge = installMockBridge({ windowLabel: 'td' });
		vi.useFakeTimers();
		registerUiActions(Array.from({ length: 5 }, (_, i) => action(`a.${i}`)));
		for (let i = 5; i < 10; i++) registerUiAction(action(`a.${i}`));
		await vi.advanceTimersByTimeAsync(199);
		expect(syncs()).toHaveLength(0);
		await vi.advanceTimersByTimeAsync(1);
		vi.useRealTimers();
		await vi.waitFor(() => expect(syncs()).toHaveLength(1));
		const body = syncs()[0].body as { actions: unknown[]; bootId: string };
		expect(body.actions).toHaveLength(10);
		expect(body.actions[0]).toEqual({ id: 'a.0', label: 'a.0', description: '', group: 'menu' });
		expect(body.bootId).toBe(UI_BOOT_ID);
	});

	it.each([
		['another window', 'settings-window', 0],
		['the main window', 'td', 1],
		['a window whose label cannot be read', null, 1]
	])('%s publishes %s time(s)', async (_, label, count) => {
		bridge = installMockBridge({ windowLabel: label });
		registerUiAction(action('x.y'));
		await new Promise((r) => setTimeout(r, 260));
		await bridge.settle();
		expect(syncs()).toHaveLength(count);
	});

	it('outside the shell nothing is published; unregistering nothing schedules nothing', async () => {
		registerUiAction(action('x.y'));
		unregisterUiActions(['not.there']);
		await new Promise((r) => setTimeout(r, 260));
		expect(syncs()).toHaveLength(0);
		expect(listUiActions().map((a) => a.id)).toEqual(['x.y']);
	});

	it.each([
		['a value', action('v.v', () => ({ ok: true, n: 1 })), { ok: true, value: { ok: true, n: 1 } }],
		['nothing', action('n.n', () => undefined), { ok: true, value: null }],
		['a promise', action('p.p', async () => 'later'), { ok: true, value: 'later' }],
		['a throw', action('t.t', () => { throw new Error('broke'); }), { ok: false, error: 'broke' }],
		['an unknown id', null, { ok: false, error: "unknown ui action 'nobody.home'" }]
	])('a command answering %s posts its outcome on /ui/_result', async (_, a, outcome) => {
		bridge = installMockBridge({ windowLabel: 'td' });
		if (a) registerUiAction(a);
		await runUiCommand({ request_id: 'ui-9', id: a ? a.id : 'nobody.home', args: {} });
		expect(http.requestsTo(`${CONTROL}/ui/_result`).map((r) => r.body)).toEqual([{ request_id: 'ui-9', ...outcome }]);
	});

	it('a failed result post is swallowed', async () => {
		http.fail('POST', /ui\/_result/);
		registerUiAction(action('v.v'));
		await expect(runUiCommand({ request_id: 'ui-1', id: 'v.v' })).resolves.toBeUndefined();
		await expect(invokeUiAction('missing')).rejects.toThrow("unknown ui action 'missing'");
	});
});

describe('screen capture in the shell', () => {
	it('pictures come from the screenshot route; a pane that is not there gives null without a request', async () => {
		bridge = installMockBridge({ windowLabel: 'td' });
		http.on('POST', `${CONTROL}/screenshot`, { ok: true, dataUrl: 'data:image/png;base64,AA' });
		expect(await startTabCapture()).toBe(true);
		expect(get(screenCaptureStore)).toMatchObject({ isSharing: true, displaySurface: 'window' });
		expect(await startScreenCapture()).toBe(true);
		expect(get(screenCaptureStore).displaySurface).toBe('monitor');
		expect(await captureScreen()).toBe('data:image/png;base64,AA');
		expect(http.requestsTo('/screenshot')[0].body).toEqual({ b64: true, target: 'full' });

		expect(await capturePanel('nowhere')).toBeNull();
		expect(http.requestsTo('/screenshot')).toHaveLength(1);
		document.body.innerHTML = '<div data-pane-id="p1"><div class="panel-body"></div></div>';
		expect(await capturePanel('p1')).toBe('data:image/png;base64,AA');
		expect(http.requestsTo('/screenshot')[1].body).toEqual({ b64: true, target: 'shell', selector: '[data-pane-id="p1"] .panel-body' });
		http.on('POST', `${CONTROL}/screenshot`, { status: 500, json: { ok: true, dataUrl: 'x' } });
		expect(await captureScreen()).toBeNull();
	});
});

describe('screen capture outside the shell', () => {
	it('offers element capture only where the engine shares the screen and can restrict it to an element', async () => {
		const load = async () => {
			vi.resetModules();
			const m = await import('$lib/ui/screenCapture');
			return get(m.screenCaptureStore).hasElementCapture;
		};
		expect(await load()).toBe(false);
		vi.stubGlobal('RestrictionTarget', class {});
		expect(await load()).toBe(false);
		const media = navigator.mediaDevices;
		Object.defineProperty(navigator, 'mediaDevices', { configurable: true, value: { getDisplayMedia: () => Promise.reject(new Error('no')) } });
		try {
			expect(await load()).toBe(true);
		} finally {
			Object.defineProperty(navigator, 'mediaDevices', { configurable: true, value: media });
			vi.unstubAllGlobals();
		}
	});
});
