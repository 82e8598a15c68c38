import { flushSync, mount, unmount } from 'svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import EditorNav from '$lib/nav/EditorNav.svelte';
import { resetPortsForTest } from '$lib/stores/portStore';
import { invokeUiAction, resetUiActionsForTest } from '$lib/ui/uiActions';
import { installMockBridge, type MockBridge } from '$lib/testing/mockBridge';
import { mockHttp } from '$lib/testing/mockHttp';
import { get } from 'svelte/store';
import { createLifecycle, LIFECYCLE_EVENT } from '$lib/nav/lifecycle';
import { containerState } from '$lib/main/stores';
import { orgsOpen } from '$lib/main/dialogs';
import { pendingApprovals } from '$lib/main/stores';
import { showLightbulb } from '$lib/nav/settingChange';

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

describe('the bar', () => {
	it('runs left to right: logo, projects, lightbulb, approvals, shield, widgets, meters and bell, notifications, media, profile, window buttons, compact toggle', async () => {
		showLightbulb.set(true);
		pendingApprovals.set(2);
		const target = document.body.appendChild(document.createElement('div'));
		nav = mount(EditorNav, { target, props: {} });
		flushSync();
		// A recovery under way shows the shield (once the bar listens).
		await vi.waitFor(() => {
			bridge.emit('wake-status', { phase: 'checking', healing: true, log: [] });
			flushSync();
			expect(target.querySelector('.td-shield')).not.toBeNull();
		});
		const order = [
			'button[title=Menu]',
			'.td-pw',
			'.td-samples',
			'.td-approvals-badge',
			'.td-shield',
			'.tw-strip',
			'[data-part=resource-meters]',
			'.td-bell',
			'button[aria-label="Enable system notifications"]',
			'button[aria-haspopup=menu][aria-label*="creen"]',
			'button[aria-label="Enable microphone"]',
			'button[aria-label=Record]',
			'button[aria-label=Profile]',
			'button[aria-label=Minimize]',
			'button[aria-label=Maximize]',
			'button[aria-label=Close]',
			'button[aria-label="Compact the Title Bar"]'
		];
		const found = order.map((sel) => [sel, target.querySelector(sel)] as const);
		expect(found.filter(([, el]) => !el).map(([sel]) => sel)).toEqual([]);
		for (let i = 1; i < found.length; i++) {
			expect(found[i - 1][1]!.compareDocumentPosition(found[i][1]!) & Node.DOCUMENT_POSITION_FOLLOWING, `${found[i - 1][0]} before ${found[i][0]}`).toBeTruthy();
		}
		showLightbulb.set(false);
		pendingApprovals.set(0);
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

describe('the menus open the tool views in the page when their windows cannot open', () => {
	// jsdom has no modal dialog element: opening sets `open`, closing clears it and says so, as
	// the web engine does.
	const proto = HTMLDialogElement.prototype as unknown as Record<string, unknown>;
	beforeEach(() => {
		proto.showModal = function (this: HTMLDialogElement) {
			this.setAttribute('open', '');
		};
		proto.close = function (this: HTMLDialogElement) {
			if (!this.hasAttribute('open')) return;
			this.removeAttribute('open');
			this.dispatchEvent(new Event('close'));
		};
	});
	afterEach(() => {
		delete proto.showModal;
		delete proto.close;
	});

	type Opening = 'refused' | 'network-error' | 'opened';
	const views: Record<string, { menu: string; item: string; shown: (root: Element) => boolean }> = {
		ports: { menu: 'Menu', item: 'Ports...', shown: (r) => !!r.querySelector('[role=dialog] [data-part=ports]') },
		explorer: { menu: 'Menu', item: 'API Explorer...', shown: (r) => !!r.querySelector('[role=dialog] [data-part=api-explorer]') },
		profile: { menu: 'Profile', item: 'Your profile', shown: (r) => (r.querySelector('dialog[data-part=profile]') as HTMLDialogElement | null)?.open === true }
	};

	const setUp = (which: string, opening: Opening) => {
		// The route added last answers first.
		const http = mockHttp()
			.on('GET', /./, { ok: true })
			.on('POST', /./, { ok: true })
			.on('POST', '/api-explorer/open', opening === 'opened' ? { ok: true } : { status: 500, json: { ok: false } });
		if (opening === 'network-error') http.fail('POST', '/api-explorer/open');
		vi.stubGlobal('fetch', http.fetch);
		for (const cmd of ['open_ports_window', 'open_profile_window']) {
			if (opening === 'opened') bridge.reply(cmd, null);
			else bridge.handle(cmd, () => { throw new Error(`${cmd} failed`); });
		}
		bridge.reply('auth_proxy', { ok: true, status: 200, data: { name: 'ada', display_name: 'Ada' } });
		const target = document.body.appendChild(document.createElement('div'));
		nav = mount(EditorNav, { target, props: {} });
		flushSync();
		return { http, view: views[which] };
	};
	const choose = async (view: (typeof views)[string]) => {
		(document.querySelector(`button[title=${view.menu}]`) as HTMLButtonElement).click();
		flushSync();
		const entry = [...document.querySelectorAll('[role=menuitem]')].find((b) => b.textContent?.trim() === view.item) as HTMLButtonElement;
		expect(entry).toBeDefined();
		entry.click();
	};

	it.each([
		['ports', 'refused', true],
		['ports', 'opened', false],
		['explorer', 'refused', true],
		['explorer', 'network-error', true],
		['explorer', 'opened', false],
		['profile', 'refused', true],
		['profile', 'opened', false]
	] as const)('%s when its window is %s: shown in the page %s', async (which, opening, inPage) => {
		const { http, view } = setUp(which, opening);
		await choose(view);
		if (which === 'explorer') await vi.waitFor(() => expect(http.requestsTo('/api-explorer/open')).toHaveLength(1));
		else await vi.waitFor(() => expect(bridge.callsTo(which === 'ports' ? 'open_ports_window' : 'open_profile_window')).toHaveLength(1));
		await bridge.settle();
		await new Promise((r) => setTimeout(r, 0));
		flushSync();
		if (inPage) await vi.waitFor(() => expect(view.shown(document.body)).toBe(true));
		else expect(view.shown(document.body)).toBe(false);
	});

	it('each in-page view closes by its own button and gives the focus back', async () => {
		const { view } = setUp('ports', 'refused');
		await choose(view);
		await vi.waitFor(() => expect(views.ports.shown(document.body)).toBe(true));
		expect(document.querySelector('[data-part=ports] h1')?.textContent).toBe('Ports');
		(document.querySelector('[data-part=ports] button[aria-label=Close]') as HTMLButtonElement).click();
		await vi.waitFor(() => expect(views.ports.shown(document.body)).toBe(false));

		await choose(views.explorer);
		await vi.waitFor(() => expect(views.explorer.shown(document.body)).toBe(true));
		expect(document.querySelector('[data-part=api-explorer] h1')?.textContent).toBe('API Explorer');
		(document.querySelector('[data-part=api-explorer] button[aria-label=Close]') as HTMLButtonElement).click();
		await vi.waitFor(() => expect(views.explorer.shown(document.body)).toBe(false));

		const avatar = document.querySelector('button[title=Profile]') as HTMLButtonElement;
		avatar.focus();
		await choose(views.profile);
		await vi.waitFor(() => expect(views.profile.shown(document.body)).toBe(true));
		const dialog = document.querySelector('dialog[data-part=profile]') as HTMLDialogElement;
		expect(dialog.textContent).toContain('Public profile');
		(dialog.querySelector('button[aria-label=Close]') as HTMLButtonElement).click();
		flushSync();
		expect(dialog.open).toBe(false);
		expect(document.activeElement).toBe(avatar);
	});

	it('the explorer opens on the page event, and the profile form closes by its action and hands over to the organizations', async () => {
		setUp('profile', 'refused');
		window.dispatchEvent(new CustomEvent('td-open-api-explorer'));
		await vi.waitFor(() => expect(views.explorer.shown(document.body)).toBe(true));
		window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
		await vi.waitFor(() => expect(views.explorer.shown(document.body)).toBe(false));

		expect(await invokeUiAction('profile.open')).toEqual({ ok: true });
		await vi.waitFor(() => expect(views.profile.shown(document.body)).toBe(true));
		expect(await invokeUiAction('profile.close')).toEqual({ ok: true });
		flushSync();
		expect(views.profile.shown(document.body)).toBe(false);

		expect(await invokeUiAction('profile.open')).toEqual({ ok: true });
		await vi.waitFor(() => expect(views.profile.shown(document.body)).toBe(true));
		const orgs = [...document.querySelectorAll('dialog[data-part=profile] button')].find((b) => b.textContent === 'Organizations') as HTMLButtonElement;
		orgs.click();
		flushSync();
		expect(views.profile.shown(document.body)).toBe(false);
		expect(get(orgsOpen)).toBe(true);
		orgsOpen.set(false);
	});
});
