import { flushSync, mount, unmount } from 'svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import EditorNav from '$lib/nav/EditorNav.svelte';
import { resetPortsForTest } from '$lib/stores/portStore';
import { resetUiActionsForTest } from '$lib/ui/uiActions';
import { installMockBridge, type MockBridge } from '$lib/testing/mockBridge';
import { mockHttp } from '$lib/testing/mockHttp';
import { get } from 'svelte/store';
import { createLifecycle, LIFECYCLE_EVENT } from '$lib/nav/lifecycle';
import { containerState } from '$lib/main/stores';

let bridge: MockBridge;
let nav: ReturnType<typeof mount> | undefined;

beforeEach(() => {
	vi.spyOn(console, 'log').mockImplementation(() => {});
	vi.spyOn(console, 'warn').mockImplementation(() => {});
	vi.spyOn(console, 'error').mockImplementation(() => {});
	resetPortsForTest();
	resetUiActionsForTest();
	vi.stubGlobal('fetch', mockHttp().on('GET', /./, { ok: true }).on('POST', /./, { ok: true }).fetch);
	bridge = installMockBridge({ windowLabel: 'td' }).reply('get_ports', { code_server: 7380, proxy: 47083, control: 47084, cdp: 1, hostname: 'h' });
});
afterEach(() => {
	if (nav) unmount(nav);
	nav = undefined;
	bridge.uninstall();
	vi.unstubAllGlobals();
	document.body.innerHTML = '';
});

const press = (el: Element, init: MouseEventInit = {}) =>
	el.dispatchEvent(new MouseEvent('pointerdown', { bubbles: true, button: 0, detail: 1, ...init }));

describe('title bar', () => {
	it('a press on its drag region drags the window; a press on a button, another button or a double press does not', async () => {
		const target = document.body.appendChild(document.createElement('div'));
		nav = mount(EditorNav, { target, props: {} });
		flushSync();
		const drags = () => bridge.calls.filter((c) => c.cmd === 'shell:window|start_dragging').length;
		const region = target.querySelector('.td-nav-drag')!;
		const menu = target.querySelector('button[title=Menu]')!;
		expect(region).not.toBeNull();
		expect(menu).not.toBeNull();

		// Window operations go out in the order asked for: had a refused press asked, it would
		// be counted before the good one.
		press(menu);
		press(region, { button: 2 });
		press(region, { detail: 2 });
		press(region);
		await vi.waitFor(() => expect(drags()).toBeGreaterThan(0));
		await new Promise((r) => setTimeout(r, 0));
		expect(drags()).toBe(1);
	});
});

describe('workspace lifecycle from the title bar', () => {
	const run = async (what: 'restart' | 'stop' | 'start', refused: string[]) => {
		for (const cmd of ['stop_container', 'setup_and_start']) {
			if (refused.includes(cmd)) bridge.handle(cmd, () => { throw new Error(`${cmd} failed`); });
			else bridge.reply(cmd, null);
		}
		const events: Record<string, unknown>[] = [];
		const listener = (e: Event) => events.push((e as CustomEvent).detail);
		window.addEventListener(LIFECYCLE_EVENT, listener);
		containerState.set('running');
		await createLifecycle()[what]();
		window.removeEventListener(LIFECYCLE_EVENT, listener);
		const commands = bridge.calls.map((c) => c.cmd).filter((c) => c === 'stop_container' || c === 'setup_and_start');
		return { commands, state: get(containerState), last: events.at(-1) };
	};

	it.each([
		['restart', [], ['stop_container', 'setup_and_start'], 'running', { action: 'done' }],
		['restart', ['stop_container'], ['stop_container'], 'restarting', { action: 'error', message: 'stop_container failed' }],
		['restart', ['setup_and_start'], ['stop_container', 'setup_and_start'], 'restarting', { action: 'error', message: 'setup_and_start failed' }],
		['stop', [], ['stop_container'], 'stopped', { action: 'stopped' }],
		['stop', ['stop_container'], ['stop_container'], 'running', { action: 'error', message: 'stop_container failed' }],
		['start', [], ['setup_and_start'], 'running', { action: 'done' }],
		['start', ['setup_and_start'], ['setup_and_start'], 'starting', { action: 'error', message: 'setup_and_start failed' }]
	] as const)('%s with %j refused runs %j and ends %s', async (what, refused, commands, state, last) => {
		const r = await run(what, [...refused]);
		expect(r.commands).toEqual(commands);
		expect(r.state).toBe(state);
		expect(r.last).toEqual(last);
	});
});
