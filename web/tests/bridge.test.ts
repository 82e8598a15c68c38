import { afterEach, describe, expect, it, vi } from 'vitest';
import { emit, emitTo, invoke, isInsideShell, isMainWindowLabel, listen, once, windowLabelOrNull } from '$lib/bridge';
import { asRecord, bool, num, str, strList } from '$lib/bridge/payload';
import { installMockBridge, type MockBridge } from '$lib/testing/mockBridge';

let bridge: MockBridge | undefined;
afterEach(() => bridge?.uninstall());

describe('invoke', () => {
	it('sends the command and its arguments and decodes the JSON reply', async () => {
		bridge = installMockBridge().handle('auth_proxy', (args) => ({ ok: true, status: 200, data: args }));
		const answer = await invoke('auth_proxy', { path: '/user', method: 'GET', body: null });
		expect(answer).toEqual({ ok: true, status: 200, data: { path: '/user', method: 'GET', body: null } });
		expect(bridge.calls).toEqual([{ cmd: 'auth_proxy', args: { path: '/user', method: 'GET', body: null } }]);
	});

	it('rejects with the shell error text when a command is refused or unknown', async () => {
		bridge = installMockBridge().refuse('quit_tessaren', 'quit_tessaren not allowed on window "x"');
		await expect(invoke('quit_tessaren')).rejects.toThrow('quit_tessaren not allowed on window "x"');
		await expect(invoke('setup_claude')).rejects.toThrow('command setup_claude not found');
	});

	it('rejects outside the shell without touching anything', async () => {
		expect(isInsideShell()).toBe(false);
		await expect(invoke('get_ports')).rejects.toThrow(/not inside the desktop shell/);
	});

	it('tells shell presence anew on each call', () => {
		expect(isInsideShell()).toBe(false);
		bridge = installMockBridge();
		expect(isInsideShell()).toBe(true);
		bridge.uninstall();
		expect(isInsideShell()).toBe(false);
	});
});

describe('page events', () => {
	it('delivers payloads until the listener stops', async () => {
		bridge = installMockBridge();
		const seen: unknown[] = [];
		const stop = await listen('td-toast', (ev) => seen.push([ev.event, ev.payload]));
		bridge.emit('td-toast', { message: 'one' });
		bridge.emit('other', 1);
		stop();
		stop();
		bridge.emit('td-toast', { message: 'two' });
		expect(seen).toEqual([['td-toast', { message: 'one' }]]);
	});

	it('once hears one delivery only, and a failing handler does not stop the others', async () => {
		bridge = installMockBridge();
		const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
		const onceSeen = vi.fn();
		const other = vi.fn();
		await listen('setup-banner', () => {
			throw new Error('handler bug');
		});
		await once('setup-banner', onceSeen);
		await listen('setup-banner', other);
		bridge.emit('setup-banner', 1);
		bridge.emit('setup-banner', 2);
		expect(onceSeen).toHaveBeenCalledOnce();
		expect(other).toHaveBeenCalledTimes(2);
		expect(errors).toHaveBeenCalled();
	});

	it('emits through the native side, to all or to one label', async () => {
		bridge = installMockBridge();
		await emit('tessaren-resume', { at: 1 });
		await emitTo('settings-window', 'td-settings-changed');
		expect(bridge.emitted).toEqual([
			{ event: 'tessaren-resume', payload: { at: 1 } },
			{ event: 'td-settings-changed', payload: null, target: 'settings-window' }
		]);
	});
});

describe('window label', () => {
	it.each([
		['td', 'td', true],
		['settings-window', 'settings-window', false],
		[null, null, true]
	])('label %s reads as %s, main window: %s', async (label, read, main) => {
		bridge = installMockBridge({ windowLabel: label });
		expect(await windowLabelOrNull()).toBe(read);
		expect(isMainWindowLabel(read)).toBe(main);
	});

	it('cannot be read outside the shell', async () => {
		expect(await windowLabelOrNull()).toBeNull();
	});
});

describe('payload readers', () => {
	it('treat a missing payload as an empty record and wrong types as absent', () => {
		for (const p of [undefined, null, 'text', 3, [1]]) expect(asRecord(p)).toEqual({});
		const rec = asRecord({ s: 1, n: '2', b: 'true', l: ['a', 2, 'b'] });
		expect(str(rec, 's', 'd')).toBe('d');
		expect(num(rec, 'n', 5)).toBe(5);
		expect(bool(rec, 'b', true)).toBe(true);
		expect(strList(rec, 'l')).toEqual(['a', 'b']);
	});
});
