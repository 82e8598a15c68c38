import { createRawSnippet, flushSync, mount, unmount, type Component } from 'svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import AppLayout from '../src/routes/(app)/+layout.svelte';
import AppErrorPage from '$lib/components/AppErrorPage.svelte';
import MainPage from '../src/routes/(app)/+page.svelte';
import { globalChatStore } from '$lib/chat/stores';
import { carePending, careResult, careRunning, loadCare } from '$lib/care/systemCare';
import { nativeRecording } from '$lib/ui/screenCapture';
import { invokeUiAction, listUiActions, resetUiActionsForTest } from '$lib/ui/uiActions';
import { resetPortsForTest } from '$lib/stores/portStore';
import { reloadToastStateForTest, user } from '$lib/stores/toastStore';
import { installMockBridge, type MockBridge } from '$lib/testing/mockBridge';
import { mockHttp } from '$lib/testing/mockHttp';

let bridge: MockBridge;
let http: ReturnType<typeof mockHttp>;
const mounted: ReturnType<typeof mount>[] = [];
const text = () => document.body.textContent ?? '';
const buttonNamed = (name: string) => [...document.querySelectorAll('button')].find((b) => b.textContent?.trim() === name);

function putLayout() {
	const children = createRawSnippet(() => ({ render: () => '<p class="page">main page</p>' }));
	mounted.push(mount(AppLayout as Component, { target: document.body.appendChild(document.createElement('div')), props: { children } }));
	flushSync();
}

beforeEach(() => {
	vi.spyOn(console, 'log').mockImplementation(() => {});
	vi.spyOn(console, 'error').mockImplementation(() => {});
	resetPortsForTest();
	reloadToastStateForTest();
	resetUiActionsForTest();
	http = mockHttp().on('GET', '/system/care', { ok: true, conditions: [], pending: [] }).on('POST', /./, { ok: true });
	vi.stubGlobal('fetch', http.fetch);
	bridge = installMockBridge({ windowLabel: 'td' })
		.reply('get_ports', { code_server: 7380, proxy: 47083, control: 5999, cdp: 47085, hostname: 'h' })
		.reply('auth_proxy', { ok: true, status: 200, data: { name: 'Ada', email: 'ada@example.org' } })
		.reply('claude_auth_live', { active: false });
});
afterEach(() => {
	for (const m of mounted.splice(0)) unmount(m);
	bridge.uninstall();
	vi.unstubAllGlobals();
	vi.restoreAllMocks();
	user.set(null);
	carePending.set([]);
	careRunning.set(null);
	careResult.set(null);
	nativeRecording.set({ active: false });
});

describe('app layout', () => {
	it('registers the About actions, and the open action loads the build record', async () => {
		bridge.reply('get_about_info', {
			td: { version: '1.4.0', channel: 'beta', sha: '0123456789abcdef', dirty: true, build_time: '', build_epoch: 0 },
			vd: { reachable: true, version: '2.0', path: '/opt/velk-bridge.AppImage', endpoint: 'http://127.0.0.1:9' }
		});
		putLayout();
		await vi.waitFor(() => expect(document.querySelector('.page')).not.toBeNull());
		const about = listUiActions().filter((a) => a.id.startsWith('about.'));
		expect(about).toEqual([
			{ id: 'about.open', label: 'Open About', description: 'Open the Tessaren About dialog (version/build info).', group: 'dialog' },
			{ id: 'about.close', label: 'Close About', description: 'Close the About dialog.', group: 'dialog' }
		]);
		await invokeUiAction('about.open');
		await vi.waitFor(() => expect(text()).toContain('v1.4.0 · beta'));
		expect(text()).toContain('0123456789ab (dirty)');
		const bridgeRows = [...document.querySelectorAll('table')][1];
		expect(bridgeRows.textContent).toContain('PackageAppImage');
		expect([...document.querySelectorAll('th')].filter((th) => th.textContent === 'Wiki')).toHaveLength(2);
		await invokeUiAction('about.close');
		flushSync();
		expect(text()).not.toContain('v1.4.0');
	});

	it('shows the first pending care condition with its actions and lets the user defer it', async () => {
		http.on('GET', '/system/care', {
			ok: true,
			conditions: [],
			pending: [
				{ id: 'restart', key: 'r1', title: 'Restart needed', message: 'A kernel update waits.', actions: [{ id: 'reboot', label: 'Restart now', primary: true }] },
				{ id: 'disk', key: 'd1', title: 'Low disk', message: '2 GB left', actions: [] }
			]
		});
		putLayout();
		// The care store listens once per page: an earlier case already started it.
		await loadCare();
		const card = await vi.waitFor(() => {
			const c = document.querySelector('[role=dialog][aria-label="System Care"]');
			expect(c).not.toBeNull();
			return c as HTMLElement;
		});
		expect(card.textContent).toContain('Restart needed');
		expect(card.textContent).toContain('+1 more in Settings, System');
		expect(card.textContent).toContain('Tessaren saves your layout and AI tabs first and comes back when you sign in.');
		expect(buttonNamed('Restart now')?.classList.contains('primary')).toBe(true);
		buttonNamed('Later')!.click();
		await vi.waitFor(() => expect(http.requestsTo('/system/care/later')[0]?.body).toEqual({ id: 'restart' }));
		flushSync();
		expect(document.querySelector('[aria-label="System Care"]')?.textContent).toContain('Low disk');
	});

	it('an update install shows its progress and holds the buttons', async () => {
		putLayout();
		carePending.set([{ id: 'updates', key: 'u1', title: 'Updates waiting', message: '3 packages', actions: [{ id: 'updates', label: 'Install' }] }]);
		careRunning.set({ action: 'updates', percent: 42 });
		flushSync();
		expect(text()).toContain("Installing, 42%. Progress also shows on Tessaren's taskbar icon.");
		expect(buttonNamed('Install')?.disabled).toBe(true);
	});

	it('marks a native recording with its source', async () => {
		putLayout();
		nativeRecording.set({ active: true, source: 'screen' });
		flushSync();
		const mark = [...document.querySelectorAll('[role=status]')].find((e) => e.textContent?.includes('Recording'));
		expect(mark?.textContent?.trim()).toBe('Recording · screen');
		expect(mark?.getAttribute('title')).toBe('screen');
		nativeRecording.set({ active: false });
		flushSync();
		expect(text()).not.toContain('Recording');
	});

	it.each([
		[404, 'Error 404Page not foundSomething seems to be missing here ಠ_ಠ'],
		[500, 'ERROR: 500']
	])('the error page for status %i', (status, shown) => {
		const target = document.body.appendChild(document.createElement('div'));
		mounted.push(mount(AppErrorPage as Component, { target, props: { status } }));
		flushSync();
		expect(target.textContent?.replace(/\s+/g, '')).toBe(shown.replace(/\s+/g, ''));
		expect(document.title).toBe('Page not found - Velk');
	});
});

describe('main page root', () => {
	it.each([
		[true, 0, 'calc(100% - 350px)', '350px'],
		[true, 420, 'calc(100% - 420px)', '420px'],
		[false, 420, '100%', '0px']
	])('with the chat shown=%s and a sidebar of %i px the content is %s wide', async (isVisible, sidebarWidth, width, margin) => {
		bridge.uninstall();
		vi.stubGlobal('ResizeObserver', class { observe() {} unobserve() {} disconnect() {} });
		mounted.push(mount(MainPage as Component, { target: document.body.appendChild(document.createElement('div')) }));
		flushSync();
		globalChatStore.update((s) => ({ ...s, isVisible, sidebarWidth }));
		flushSync();
		const content = document.querySelector('[data-part=content]') as HTMLElement;
		await vi.waitFor(() => {
			expect(content.style.width).toBe(width);
			expect(content.style.marginRight).toBe(margin);
		});
		globalChatStore.update((s) => ({ ...s, isVisible: false, sidebarWidth: 350 }));
	});
});
