// The page side against the shell's real bridge script (src/shell/page_bridge.js): the boot
// script's error reports and the page API's invoke and events go through it unchanged.
import { existsSync, readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { JSDOM } from 'jsdom';
import { afterEach, describe, expect, it } from 'vitest';
import appHtml from '../src/app.html?raw';
import { invoke, listen, windowLabelOrNull } from '$lib/bridge';
import { BRIDGE_GLOBAL } from '$lib/bridge/native';

const bridgeFile = resolve(process.cwd(), '../src/shell/page_bridge.js');
const haveBridge = existsSync(bridgeFile);

interface Sent {
	token: string;
	cmd: string;
	args: Record<string, unknown>;
}

function loadShellPage(answer: (m: Sent) => unknown) {
	const dom = new JSDOM('<!doctype html><html><head></head><body></body></html>', {
		url: 'tessaren-app://localhost/first-run',
		runScripts: 'outside-only'
	});
	const win = dom.window as unknown as Window & typeof globalThis & Record<string, unknown>;
	const sent: Sent[] = [];
	(win as unknown as { webkit: unknown }).webkit = {
		messageHandlers: {
			tdInvoke: {
				postMessage(text: string) {
					const m = JSON.parse(text) as Sent;
					sent.push(m);
					try {
						return Promise.resolve(JSON.stringify(answer(m) ?? null));
					} catch (err) {
						return Promise.reject(new Error(String(err)));
					}
				}
			}
		}
	};
	const config = {
		token: 'secret-token',
		handler: 'tdInvoke',
		origins: [`${win.location.protocol}//${win.location.host}`],
		windowLabel: 'tessaren-onboarding',
		webviewLabel: 'tessaren-onboarding',
		windowOperations: ['close', 'set_title']
	};
	const source = readFileSync(bridgeFile, 'utf8').replace(/__TD_BRIDGE_CONFIG__(?![\s\S]*__TD_BRIDGE_CONFIG__)/, JSON.stringify(config));
	win.eval(source);
	win.eval(/<script>([\s\S]*?)<\/script>/.exec(appHtml)![1]);
	return { win, sent };
}

afterEach(() => {
	delete (window as unknown as Record<string, unknown>)[BRIDGE_GLOBAL];
});

describe.skipIf(!haveBridge)('the page side over the shell bridge script', () => {
	it('sends boot-script error reports as log_frontend_error calls', async () => {
		const { win, sent } = loadShellPage(() => null);
		win.dispatchEvent(new win.ErrorEvent('error', { message: 'boom', filename: 'app.js', lineno: 3 }));
		await new Promise((r) => setTimeout(r, 0));
		expect(sent).toEqual([{ token: 'secret-token', cmd: 'log_frontend_error', args: { error: '[JS ERROR] boom at app.js:3' } }]);
	});

	it('invokes, refuses, listens and reads the label through the page API', async () => {
		const { win } = loadShellPage((m) => {
			if (m.cmd === 'quit_tessaren') throw 'quit_tessaren not allowed';
			return { echoed: m.args };
		});
		const realBridge = win[BRIDGE_GLOBAL] as { __dispatch(e: string, p: unknown, s: string): void };
		// The page API looks the bridge up on the page's window; lend it the real one.
		Object.defineProperty(window, BRIDGE_GLOBAL, { value: realBridge, configurable: true });

		await expect(invoke('get_ports', { a: 1 })).resolves.toEqual({ echoed: { a: 1 } });
		await expect(invoke('quit_tessaren')).rejects.toThrow(/quit_tessaren not allowed/);
		expect(await windowLabelOrNull()).toBe('tessaren-onboarding');

		const seen: unknown[] = [];
		const stop = await listen('install-step-progress', (e) => seen.push(e.payload));
		realBridge.__dispatch('install-step-progress', { percent: 40 }, '');
		stop();
		realBridge.__dispatch('install-step-progress', { percent: 50 }, '');
		expect(seen).toEqual([{ percent: 40 }]);
	});
});
