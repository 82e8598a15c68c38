// The inline boot script of every page shell, run as the shell runs it: in a fresh window
// before any module, with and without the desktop shell's bridge.
import { JSDOM } from 'jsdom';
import { describe, expect, it, vi } from 'vitest';
import { installMockBridge, type MockBridge } from '$lib/testing/mockBridge';

import appHtml from '../src/app.html?raw';

function bootScriptOf(html: string): string {
	const match = /<script>([\s\S]*?)<\/script>/.exec(html);
	if (!match) throw new Error('no inline script');
	return match[1];
}

interface Page {
	win: Window & typeof globalThis;
	bridge?: MockBridge;
	engineQuery: ReturnType<typeof vi.fn>;
	engineCapture: ReturnType<typeof vi.fn>;
	consoleError: ReturnType<typeof vi.fn>;
}

function loadPage({ inShell = true, refuseLog = false } = {}): Page {
	const dom = new JSDOM('<!doctype html><html><head></head><body></body></html>', {
		url: 'tessaren-app://localhost/',
		runScripts: 'outside-only'
	});
	const win = dom.window as unknown as Window & typeof globalThis;
	const engineQuery = vi.fn(async (desc: { name: string }) => ({ name: desc.name, state: 'prompt' }));
	const engineCapture = vi.fn(async (c: unknown) => c);
	const consoleError = vi.fn();
	Object.defineProperty(win.navigator, 'permissions', { value: { query: engineQuery }, configurable: true });
	Object.defineProperty(win.navigator, 'mediaDevices', {
		value: { getDisplayMedia: engineCapture },
		configurable: true
	});
	class FakeNotification {
		static permission = 'default';
		static requestPermission = vi.fn(async () => 'denied');
	}
	(win as unknown as { Notification: unknown }).Notification = FakeNotification;
	win.console.error = consoleError;

	let bridge: MockBridge | undefined;
	if (inShell) {
		bridge = installMockBridge({ win });
		if (refuseLog) bridge.refuse('log_frontend_error');
		else bridge.reply('log_frontend_error', null);
	}
	win.eval(bootScriptOf(appHtml));
	return { win, bridge, engineQuery, engineCapture, consoleError };
}

function throwError(win: Window & typeof globalThis, message: string, file = 'tessaren-app://localhost/_app/x.js', line = 7) {
	win.dispatchEvent(new win.ErrorEvent('error', { message, filename: file, lineno: line }));
}

function reject(win: Window & typeof globalThis, reason: unknown) {
	const ev = new win.Event('unhandledrejection') as Event & { reason?: unknown };
	ev.reason = reason;
	win.dispatchEvent(ev);
}

const reports = (bridge: MockBridge | undefined) => bridge!.callsTo('log_frontend_error').map((a) => a.error);

describe('boot script outside the desktop shell', () => {
	it('changes nothing and reports nothing', async () => {
		const { win, engineQuery, engineCapture } = loadPage({ inShell: false });
		expect((win as unknown as { Notification: { permission: string } }).Notification.permission).toBe('default');
		await win.navigator.permissions.query({ name: 'camera' as PermissionName });
		expect(engineQuery).toHaveBeenCalledOnce();
		await win.navigator.mediaDevices.getDisplayMedia();
		expect(engineCapture).toHaveBeenCalledWith();
		throwError(win, 'boom'); // no bridge to report to, and nothing breaks
	});
});

describe('boot script inside the desktop shell', () => {
	it('reports an uncaught error with its place', async () => {
		const { win, bridge } = loadPage();
		throwError(win, 'x is not defined', 'tessaren-app://localhost/_app/immutable/nodes/5.js', 42);
		await bridge!.settle();
		expect(reports(bridge)).toEqual(['[JS ERROR] x is not defined at tessaren-app://localhost/_app/immutable/nodes/5.js:42']);
	});

	it.each([
		['a plain string', 'went wrong', '[JS UNHANDLED REJECTION] went wrong'],
		['no reason', undefined, '[JS UNHANDLED REJECTION] unknown'],
		['null', null, '[JS UNHANDLED REJECTION] unknown'],
		['an object with a message', { message: 'bad answer' }, '[JS UNHANDLED REJECTION] bad answer'],
		['an error with a stack', { stack: 'Error: e\n    at f', message: 'e' }, '[JS UNHANDLED REJECTION] Error: e\n    at f'],
		['a number', 42, '[JS UNHANDLED REJECTION] 42']
	])('reports a rejection with %s', async (_, reason, expected) => {
		const { win, bridge } = loadPage();
		reject(win, reason);
		await bridge!.settle();
		expect(reports(bridge)).toEqual([expected]);
	});

	it('sends at most 30 reports per page load', async () => {
		const { win, bridge } = loadPage();
		for (let i = 0; i < 40; i++) throwError(win, `error ${i}`);
		await bridge!.settle();
		expect(reports(bridge)).toHaveLength(30);
		expect(reports(bridge)[29]).toContain('error 29');
	});

	it('swallows a refused report and never reports about its own reporting', async () => {
		const { win, bridge } = loadPage({ refuseLog: true });
		const rejections = vi.fn();
		win.addEventListener('unhandledrejection', rejections);
		for (let i = 0; i < 5; i++) throwError(win, `error ${i}`);
		reject(win, 'log_frontend_error not allowed');
		await bridge!.settle();
		// five reports were tried and refused; the refusals did not turn into more reports
		expect(reports(bridge)).toHaveLength(5);
		expect(rejections).toHaveBeenCalledTimes(1);
	});

	it('grants notifications without asking', async () => {
		const { win } = loadPage();
		const N = (win as unknown as { Notification: { permission: string; requestPermission(cb?: (p: string) => void): Promise<string> } }).Notification;
		expect(N.permission).toBe('granted');
		const cb = vi.fn();
		await expect(N.requestPermission(cb)).resolves.toBe('granted');
		expect(cb).toHaveBeenCalledWith('granted');
	});

	it.each(['microphone', 'camera', 'display-capture', 'screen-wake-lock'])(
		'answers a %s permission query as granted itself',
		async (name) => {
			const { win, engineQuery } = loadPage();
			const status = await win.navigator.permissions.query({ name: name as PermissionName });
			expect(status).toMatchObject({ name, state: 'granted', onchange: null });
			expect(engineQuery).not.toHaveBeenCalled();
		}
	);

	it('leaves other permission queries to the engine', async () => {
		const { win, engineQuery } = loadPage();
		const status = await win.navigator.permissions.query({ name: 'geolocation' });
		expect(status.state).toBe('prompt');
		expect(engineQuery).toHaveBeenCalledWith({ name: 'geolocation' });
	});

	it('asks every display capture to prefer the current tab', async () => {
		const { win, engineCapture } = loadPage();
		await win.navigator.mediaDevices.getDisplayMedia();
		await win.navigator.mediaDevices.getDisplayMedia({ audio: true } as DisplayMediaStreamOptions);
		expect(engineCapture.mock.calls).toEqual([[{ preferCurrentTab: true }], [{ audio: true, preferCurrentTab: true }]]);
	});

	it('writes its own failure to the console and lets the page go on', () => {
		const dom = new JSDOM('', { url: 'tessaren-app://localhost/', runScripts: 'outside-only' });
		const win = dom.window as unknown as Window & typeof globalThis;
		installMockBridge({ win });
		Object.defineProperty(win.navigator, 'permissions', {
			configurable: true,
			get() {
				throw new Error('engine says no');
			}
		});
		const consoleError = vi.fn();
		win.console.error = consoleError;
		expect(() => win.eval(bootScriptOf(appHtml))).not.toThrow();
		expect(consoleError).toHaveBeenCalledWith('[TD app.html init]', expect.objectContaining({ message: 'engine says no' }));
	});
});
