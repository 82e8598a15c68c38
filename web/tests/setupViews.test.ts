// The set-up views with timers: the restart dialog's countdown, the wipe dialog's auto-close,
// the update and blocked-step banners, the zoom bubble, the welcome page's back-off and the
// first-run page's banners.
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { flushSync, mount, unmount, type Component } from 'svelte';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { pageApi } from '$lib/bridge';
import { installMockBridge, type MockBridge } from '$lib/testing/mockBridge';
import { mockHttp } from '$lib/testing/mockHttp';
import { user } from '$lib/stores/toastStore';
import RebootDialog from '$lib/setup/RebootDialog.svelte';
import VirginResetDialog from '$lib/setup/VirginResetDialog.svelte';
import ConfirmDialog2 from '$lib/setup/ConfirmDialog2.svelte';
import UpdateBanner from '$lib/strips/UpdateBanner.svelte';
import BlockedStepBanner from '$lib/strips/BlockedStepBanner.svelte';
import ZoomIndicator from '$lib/strips/ZoomIndicator.svelte';
import FirstRun from '../src/routes/first-run/+page.svelte';
import { confirmationMessage, defaultWipeOptions, tickedKeys } from '$lib/setup/virginReset';
import { createSetupProgress, readActions } from '$lib/firstRun/setupProgress';
import { derive, firstSentence, foldBootLog, readSteps } from '$lib/setup/steps';

const mounted: ReturnType<typeof mount>[] = [];
let bridge: MockBridge;

// The bridge module is loaded before the clocks are faked: its first load takes real time, which
// a fake clock's advance does not wait for (the views' first calls then came too late on a busy
// machine).
beforeAll(async () => {
	await pageApi();
});
beforeEach(() => {
	vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date', 'requestAnimationFrame'] });
	bridge = installMockBridge({ windowLabel: 'td' });
});
afterEach(() => {
	for (const c of mounted.splice(0)) unmount(c);
	bridge.uninstall();
	vi.useRealTimers();
	vi.unstubAllGlobals();
	delete (window as unknown as Record<string, unknown>).__tdZoom;
});

// eslint-disable-next-line @typescript-eslint/no-explicit-any
function render(component: Component<any>, props: Record<string, unknown> = {}) {
	const target = document.body.appendChild(document.createElement('div'));
	mounted.push(mount(component, { target, props }));
	flushSync();
	return target;
}

async function advance(ms: number): Promise<void> {
	await vi.advanceTimersByTimeAsync(ms);
	flushSync();
}

const text = (el: Element) => (el.textContent ?? '').replace(/\s+/g, ' ').trim();
const button = (el: Element, label: string) =>
	[...el.querySelectorAll('button')].find((b) => text(b) === label) as HTMLButtonElement;
const kinds = () => bridge.callsTo('reboot_notify').map((a) => a.kind);

describe('restart dialog', () => {
	beforeEach(() => {
		bridge.reply('reboot_notify', null).reply('reboot_dialog_heartbeat', null);
	});

	it('counts from 1:00 to the paused bar and never asks for a restart by itself', async () => {
		const http = mockHttp();
		vi.stubGlobal('fetch', http.fetch);
		const onreboot = vi.fn();
		const el = render(RebootDialog, { visible: true, onreboot });
		expect(text(el)).toContain('Restarting in 1:00');
		await advance(59_000);
		expect(text(el)).toContain('Restarting in 0:01');
		await advance(1000);
		expect(text(el)).toContain('Reboot is paused. We\'ll remind you every 10 minutes.');
		expect(el.querySelector('[role=alertdialog]')).toBeNull();
		expect(onreboot).not.toHaveBeenCalled();
		expect(http.requests).toHaveLength(0);
		expect(kinds()).toEqual(['warning']);
	});

	it('Delay three times at 0:30 gives 3:30 measured against 210 seconds', async () => {
		const el = render(RebootDialog, { visible: true });
		await advance(30_000);
		for (let i = 0; i < 3; i++) button(el, 'Delay 1 minute').click();
		flushSync();
		expect(text(el)).toContain('Restarting in 3:30');
		await advance(21_000);
		// 189 of 210 seconds left.
		expect(el.querySelector('[role=progressbar]')?.getAttribute('aria-valuenow')).toBe('90');
	});

	it('reminds every 10 minutes while paused and warns once on resume', async () => {
		const el = render(RebootDialog, { visible: true });
		button(el, 'Pause').click();
		flushSync();
		await advance(600_000 * 3);
		expect(kinds()).toEqual(['warning', 'reminder', 'reminder', 'reminder']);
		button(el, 'Resume').click();
		flushSync();
		await advance(1000);
		expect(kinds()).toEqual(['warning', 'reminder', 'reminder', 'reminder', 'warning']);
		expect(text(el)).toContain('Restarting in 0:59');
		expect(bridge.callsTo('reboot_dialog_heartbeat').length).toBeGreaterThan(2);
	});
});

describe('wipe dialogs', () => {
	it('the progress dialog closes 5 s after the log is complete, counting down on its button', async () => {
		const onclose = vi.fn();
		const el = render(VirginResetDialog, { visible: true, running: false, log: ['✓ Virgin reset complete'], onclose });
		expect(text(button(el, 'Close (5)'))).toBe('Close (5)');
		await advance(3000);
		expect(button(el, 'Close (2)')).toBeTruthy();
		await advance(2000);
		expect(onclose).toHaveBeenCalledTimes(1);
	});

	it('a running wipe shows the orbit in its header unless the progress animation is off', () => {
		const el = render(VirginResetDialog, { visible: true, running: true, log: ['Starting virgin reset: wiping: (none)'] });
		const orbit = el.querySelector('iframe');
		expect(orbit?.getAttribute('src')).toBe('/orbital-loader.html?bg=transparent&margin=4');
		expect(orbit?.getAttribute('tabindex')).toBe('-1');
		expect(orbit?.getAttribute('aria-hidden')).toBe('true');
		expect(text(el)).toContain('Virgin Reset in Progress');
		user.set({ name: 'u', tessaren_preferences: { settings: { 'tessaren.show_progress_animation': false } } });
		const quiet = render(VirginResetDialog, { visible: true, running: true, log: [] });
		expect(quiet.querySelector('iframe')).toBeNull();
		user.set(null);
	});

	it('a pointer in the card keeps the progress dialog open', async () => {
		const onclose = vi.fn();
		const el = render(VirginResetDialog, { visible: true, running: false, log: [], onclose });
		el.querySelector('.td-vr')!.dispatchEvent(new MouseEvent('mouseenter'));
		await advance(10_000);
		expect(onclose).not.toHaveBeenCalled();
		expect(button(el, 'Close')).toBeTruthy();
	});

	it('the confirm dialog works only once the word is typed; Escape cancels', async () => {
		const onconfirm = vi.fn();
		const oncancel = vi.fn();
		const el = render(ConfirmDialog2, {
			open: true,
			title: 'Virgin Reset',
			message: confirmationMessage(defaultWipeOptions()),
			destructive: true,
			confirmLabel: 'Wipe',
			confirmWord: 'wipe',
			onconfirm,
			oncancel
		});
		const wipe = button(el, '⚠ Wipe');
		expect(wipe.disabled).toBe(true);
		wipe.click();
		expect(onconfirm).not.toHaveBeenCalled();
		const input = el.querySelector('input')!;
		input.value = 'wip';
		input.dispatchEvent(new Event('input'));
		flushSync();
		expect(wipe.disabled).toBe(true);
		input.value = 'wipe';
		input.dispatchEvent(new Event('input'));
		flushSync();
		expect(wipe.disabled).toBe(false);
		window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
		flushSync();
		expect(oncancel).toHaveBeenCalledTimes(1);
		expect(onconfirm).not.toHaveBeenCalled();
		expect(el.querySelector('[role=alertdialog]')).toBeNull();
	});

	it('the confirmation names the Linux options only; the Windows ones stay set and are named in the log line', () => {
		const all = defaultWipeOptions();
		const message = confirmationMessage(all, true);
		expect(message.split('\n')).toEqual([
			'Virgin Reset will WIPE the following:',
			'',
			'• Workspace machine: machinectl remove Velk-Workspace, the whole machine + /home/velk/project GONE FOREVER',
			'• Golden workspace image cache (velk-golden.tar.gz, ~585 MB: re-downloads next setup)',
			'• Velk session token, you will need to log in to Velk again',
			'• Claude credentials: you will need to re-authenticate Claude',
			'• install state: all setup steps revert to pending',
			'',
			'⚠ THIS IS PERMANENT. Everything inside the workspace machine at /home/velk/project will be gone, git commits not pushed, untracked files, everything. Files on this computer outside the workspace are safe.'
		]);
		const none = { ...all, container: false, tarball: false, velk_token: false, claude_token: false, install_state: false };
		expect(confirmationMessage(none, true)).toBe('Virgin Reset will WIPE the following:\n');
		expect(tickedKeys(none)).toBe('webview_storage, vscode_state');
		expect(tickedKeys({ ...none, webview_storage: false, vscode_state: false })).toBe('(none)');
	});
});

describe('set-up step helpers', () => {
	it('reads the native rows and counts them', () => {
		const steps = readSteps([
			{ id: 'a', label: 'A', description: 'First. Second.', can_rollback: true, state: { status: 'done', output: '' } },
			{ id: 'b', label: 'B', def: { description: 'Only one' }, state: { status: 'blocked', output: '' } },
			{ id: 'c', label: 'C', state: { status: 'failed', output: 'x' } },
			{ label: 'no id' }
		]);
		expect(steps.map((s) => `${s.id}:${s.status}`)).toEqual(['a:done', 'b:pending', 'c:failed']);
		expect(firstSentence(steps[0].description)).toBe('First.');
		expect(firstSentence(steps[1].description)).toBe('Only one');
		const d = derive(steps, false);
		expect([d.done, d.total, d.percent, d.halted, d.reportTitle]).toEqual([1, 3, 33, true, 'Setup stopped at C']);
	});

	it('folds the boot log between its markers', () => {
		const out = ['before', '  ── systemd boot log ──', 'l1', '', 'l2', '  ── end boot log ──', 'after'].join('\n');
		expect(foldBootLog(out, false).text).toBe(
			"before\n  ▸ the workspace's boot log (2 lines) is hidden: Show the boot log, below, opens it\nafter"
		);
		expect(foldBootLog(out, true).text).toBe(out);
		expect(foldBootLog('before\n  ── systemd boot log ──\nl1', false).text).toBe(
			"before\n  ▸ the workspace's boot log (1 lines) is hidden: Show the boot log, below, opens it"
		);
	});
});

describe('update banner', () => {
	const status = (s: Record<string, unknown>): Record<string, unknown> => ({ current_version: '1.0.700', latest_version: '1.0.800', ...s });
	it.each([
		['available', status({ update_available: true }), 'Tessaren 1.0.700, version 1.0.800 is available', 'Download & restart'],
		['none available', status({ update_available: false }), '', ''],
		['below the floor, nothing available', status({ update_available: false, below_floor: true }), 'This build (1.0.700) is no longer supported. Update to 1.0.800.', 'Update now'],
		['below the floor but not installable', status({ below_floor: true, installable: false }), '', ''],
		['staged front-end', status({ update_available: true, staged: true, scope: 'front-end' }), 'is ready · verified, restart to apply · front-end only, your workspace is not touched', 'Restart to update'],
		['insiders', status({ update_available: true, tier: 'insiders', latest_is_public: false }), 'Insiders', 'Download & restart']
	])('%s', async (_name, answer, shows, action) => {
		bridge.reply('updater_get_status', answer).reply('updater_check_now', {});
		const el = render(UpdateBanner);
		await advance(0);
		if (!shows) {
			expect(el.querySelector('.td-ub')).toBeNull();
			return;
		}
		expect(text(el)).toContain(shows);
		expect(button(el, action)).toBeTruthy();
		expect(Boolean(el.querySelector('.td-ub-x'))).toBe(!answer.below_floor);
	});

	it('a dismissal holds for that version for 24 hours; a failed install or a newer version brings it back', async () => {
		bridge.reply('updater_get_status', status({ update_available: true })).reply('updater_check_now', {});
		const el = render(UpdateBanner);
		await advance(0);
		(el.querySelector('.td-ub-x') as HTMLButtonElement).click();
		flushSync();
		expect(el.querySelector('.td-ub')).toBeNull();
		bridge.emit('updater-status', status({ update_available: true }));
		flushSync();
		expect(el.querySelector('.td-ub')).toBeNull();
		await advance(24 * 60 * 60 * 1000 + 1);
		bridge.emit('updater-status', status({ update_available: true }));
		flushSync();
		expect(el.querySelector('.td-ub')).not.toBeNull();
		(el.querySelector('.td-ub-x') as HTMLButtonElement).click();
		bridge.emit('update-install-failed', { error: 'dpkg refused' });
		flushSync();
		expect(text(el)).toContain('· dpkg refused');
		(el.querySelector('.td-ub-x') as HTMLButtonElement).click();
		bridge.emit('updater-status', status({ update_available: true, latest_version: '1.0.801' }));
		flushSync();
		expect(text(el)).toContain('1.0.801');
	});

	it('a stage percent of 140 shows 100%; staging is kicked at most every 10 minutes per version', async () => {
		bridge.reply('updater_get_status', {}).reply('updater_check_now', {});
		const el = render(UpdateBanner);
		await advance(0);
		bridge.emit('update-available', { current: '1.0.700', latest: '1.0.800' });
		await advance(0);
		bridge.emit('update-stage-progress', { percent: 140 });
		flushSync();
		expect(text(el)).toContain('· downloading 100%…');
		bridge.emit('update-stage-progress', { done: true });
		bridge.emit('update-available', { current: '1.0.700', latest: '1.0.800' });
		await advance(0);
		expect(bridge.callsTo('updater_check_now')).toHaveLength(1);
	});
});

describe('blocked-step banner', () => {
	const blocked = (id: string, reason: string, message = '') => ({
		id,
		blocked_reason: reason,
		blocked_metadata: { user_message: message, trigger_message: '', requested_at: '2026-05-01T10:00:00Z' },
		attempts: 1,
		max_attempts: 3
	});
	it.each([
		[[blocked('a', 'reboot-pending')], null],
		[[blocked('a', 'network', 'The network is down. Check the cable.'), blocked('b', 'x')], '+1 other setup item also blocked'],
		[[blocked('a', 'network'), blocked('b', 'x'), blocked('c', 'y')], '+2 other setup items also blocked']
	])('%#', async (list, line) => {
		bridge.reply('get_blocked_steps', list);
		const el = render(BlockedStepBanner);
		await advance(0);
		if (line === null) {
			expect(el.querySelector('[role=alert]')).toBeNull();
			return;
		}
		expect(text(el)).toContain(line);
		expect(text(el)).toContain(list[0].blocked_metadata.user_message ? 'The network is down.' : 'Setup is paused waiting on a system action.');
		button(el, 'Why?').click();
		flushSync();
		expect(text(el)).toContain('Attempts 1 / 3');
	});
});

describe('zoom indicator', () => {
	it('"+" at 2.95 saves 3 and disables itself; "−" at 0.55 gives 0.5', async () => {
		bridge.reply('save_zoom_level', null);
		const el = render(ZoomIndicator);
		window.dispatchEvent(new CustomEvent('td-zoom', { detail: 2.95 }));
		flushSync();
		expect(text(el)).toContain('295%');
		(el.querySelector('[title="Zoom in (Ctrl+plus)"]') as HTMLButtonElement).click();
		await advance(0);
		expect(bridge.callsTo('save_zoom_level')).toEqual([{ level: 3 }]);
		expect((el.querySelector('[title="Zoom in (Ctrl+plus)"]') as HTMLButtonElement).disabled).toBe(true);
		window.dispatchEvent(new CustomEvent('td-zoom', { detail: 0.55 }));
		flushSync();
		(el.querySelector('[title="Zoom out (Ctrl+minus)"]') as HTMLButtonElement).click();
		await advance(0);
		expect(bridge.callsTo('save_zoom_level')[1]).toEqual({ level: 0.5 });
		await advance(2199);
		expect(el.querySelector('[role=status]')).not.toBeNull();
		await advance(1);
		expect(el.querySelector('[role=status]')).toBeNull();
	});
});

describe('welcome page', () => {
	const html = readFileSync(resolve(__dirname, '../static/welcome.html'), 'utf8');
	const script = /<script>([\s\S]*?)<\/script>/.exec(html)![1];
	const body = /<body>([\s\S]*?)<script>/.exec(html)![1];

	function load(http: ReturnType<typeof mockHttp>) {
		vi.stubGlobal('fetch', http.fetch);
		history.replaceState(null, '', '/welcome.html?control=5000');
		document.body.innerHTML = body;
		new Function(script)();
	}
	const row = (id: string) => `${document.getElementById(`${id}-state`)!.dataset.state}: ${document.getElementById(`${id}-text`)!.textContent}`;

	it('names the signed-in agents and backs off while the bridge is down', async () => {
		const http = mockHttp()
			.on('GET', '/agents/catalog', {
				ok: true,
				agents: [
					{ display: 'Claude Code', authed: true },
					{ display: 'Codex', authed: true },
					{ display: 'Kimi Code', authed: true },
					{ display: 'Grok', authed: false }
				]
			})
			.on('GET', '/vb/health', { ok: false, alive: false })
			.on('GET', '/setup/state', { state: 'complete' })
			.on('GET', /\/agents\/changes/, { status: 404, json: { ok: false } });
		load(http);
		await advance(0);
		expect(row('ai')).toBe('tick: Claude Code, Codex and Kimi Code are signed in');
		expect(row('bridge')).toBe(
			'ring: is not running. Start the Velk Bridge app for desktop features (screenshots, KiCad, vrix)'
		);
		expect(document.getElementById('title')!.textContent).toBe('Your workspace is ready');
		expect(http.requests[0].url).toBe('http://127.0.0.1:5000/agents/catalog');
		const health = () => http.requestsTo('/vb/health').length;
		await advance(25_000);
		expect(health()).toBe(6);
		await advance(10_000);
		expect(health()).toBe(7);
		await advance(10_000);
		expect(health()).toBe(8);
		// A long poll this build cannot answer is asked again after 5 s, never in a loop.
		expect(http.requestsTo(/\/agents\/changes/).length).toBeLessThanOrEqual(10);
	});

	it('shows a route this build lacks with its own words, never a tick, and keeps a real answer', async () => {
		let catalog: Record<string, unknown> = { ok: true, agents: [{ display: 'Codex', authed: true }] };
		const http = mockHttp()
			.on('GET', '/agents/catalog', () => ({ status: 200, json: catalog }))
			.on('GET', '/vb/health', { ok: false, error: 'The companion bridge is not available in this build' })
			.on('GET', '/setup/state', { state: 'in-progress' })
			.fail('GET', /\/agents\/changes/);
		load(http);
		await advance(0);
		expect(row('bridge')).toBe('ring: The companion bridge is not available in this build');
		expect(row('ai')).toBe('tick: Codex is signed in');
		expect(document.getElementById('title')!.textContent).toBe('Finishing setup');
		catalog = { ok: false };
		await advance(5000);
		expect(row('ai')).toBe('tick: Codex is signed in');
		catalog = { ok: false, error: 'the agent harness is not available in this build' };
		await advance(5000);
		expect(row('ai')).toBe('ring: the agent harness is not available in this build');
	});
});

describe('first-run page', () => {
	it('a banner action marked only hides the retry and continue buttons', async () => {
		bridge.reply('get_setup_steps', [{ id: 'ensure-workspace', label: 'Ensure workspace runtime' }]);
		bridge.reply('get_setup_phase_names', { 'ensure-workspace': 'Building your workspace' });
		bridge.reply('velk_session_local', { present: true, stamp: 1 });
		bridge.reply('auth_proxy', { ok: true, status: 200, data: { id: 'u' } });
		bridge.reply('get_halt_banner', null);
		const el = render(FirstRun);
		await advance(0);
		expect(el.querySelector('h1')?.textContent).toBe('Velk Tessaren');
		expect(text(el.querySelector('[role=status]')!)).toBe('Preparing your workspace…');

		bridge.emit('install-step-progress', { stepId: 'ensure-workspace', status: 'running', message: '→ unpacking', percent: 40 });
		flushSync();
		expect(text(el.querySelector('[role=status]')!)).toBe('Building your workspace');
		expect(text(el)).toContain('→ unpacking');

		bridge.emit('setup-banner', {
			level: 'error',
			title: 'No disk space',
			message: 'Free 10 GB and try again.',
			actions: [{ id: 'open-disk', label: 'Open disk usage', command: 'open_disk_usage', only: true }]
		});
		flushSync();
		expect(text(el)).toContain('No disk space');
		expect(button(el, 'Run setup again')).toBeUndefined();
		expect(button(el, 'Continue anyway')).toBeUndefined();
		expect(button(el, 'Report this problem')).toBeTruthy();

		bridge.emit('setup-banner', { level: 'error', message: 'Still failing.', actions: [] });
		flushSync();
		expect(button(el, 'Run setup again')).toBeTruthy();
		expect(button(el, 'Continue anyway')).toBeTruthy();
		expect(text(el)).toContain("Setup didn't finish");
		await advance(0);
		expect(bridge.callsTo('intro_dense')).toEqual([{ on: true }]);
	});

	it('the progress model: a failure, a re-run of the failed step and a clear', () => {
		const model = createSetupProgress(true);
		model.names = { labels: new Map([['s', 'Step S']]), phases: new Map() };
		let last = { failed: '', banner: '', blockedOnUser: '' };
		model.store.subscribe((p) => (last = p));
		model.onProgress({ stepId: 's', status: 'failed', message: '' });
		expect(last.failed).toBe('Step S failed');
		model.onBanner({ level: 'error', message: 'halted' });
		model.onProgress({ stepId: 's', status: 'needs', message: 'sign in please', needs_user: true, needs_user_kind: 'velk-signin' });
		expect([last.failed, last.blockedOnUser]).toEqual(['Step S failed', 'sign in please']);
		model.onBanner({ clear_blocked: true, message: 'x' });
		expect([last.failed, last.banner, last.blockedOnUser]).toEqual(['Step S failed', '', '']);
		model.onBanner({ level: 'error', message: 'halted again' });
		model.onProgress({ stepId: 's', status: 'running' });
		expect([last.failed, last.banner]).toEqual(['', '']);
		expect(readActions([{ label: 'x' }, { label: 'y', url: 'https://a.test' }]).map((a) => a.label)).toEqual(['y']);
	});
});

describe('first-run report', () => {
	it('a report that waited for the sign-in is filed once the page finds the user signed in, also after a reload', async () => {
		localStorage.setItem(
			'tessaren.setup.pendingReport',
			JSON.stringify({ title: 'Setup stopped at Building', note: 'What the setup card said: x', at: Date.now() })
		);
		bridge.reply('velk_session_local', { present: true, stamp: 7 });
		bridge.reply('auth_proxy', { ok: true, status: 200, data: { id: 'u' } });
		bridge.reply('report_problem', { url: 'https://issues.test/r/1' });
		render(FirstRun);
		await advance(600);
		expect(bridge.callsTo('report_problem')).toEqual([
			{ title: 'Setup stopped at Building', note: 'What the setup card said: x', context: 'setup' }
		]);
		expect(localStorage.getItem('tessaren.setup.pendingReport')).toBeNull();
	});
});
