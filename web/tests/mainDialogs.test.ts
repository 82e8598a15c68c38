import { flushSync, mount, unmount, type Component } from 'svelte';
import { get } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import DoctorDialog from '$lib/dialogs/DoctorDialog.svelte';
import ReportProblemDialog from '$lib/dialogs/ReportProblemDialog.svelte';
import NotificationBell from '$lib/dialogs/NotificationBell.svelte';
import ContainerLifecycleDialog from '$lib/dialogs/ContainerLifecycleDialog.svelte';
import KvDialog from '$lib/dialogs/KvDialog.svelte';
import ResourceMeters from '$lib/dialogs/ResourceMeters.svelte';
import OrgDialog from '$lib/dialogs/OrgDialog.svelte';
import { copyText, filterKv, inviteRole, isSecretKey, kvRows, MASKED, readMemberships } from '$lib/dialogs/cloudData';
import { NO_CHECKS, NO_DESCRIPTION, readDoctorAnswer, rowDescription, rowName } from '$lib/dialogs/doctor';
import { cardTitle, createLifecycleCard, tailLines, type CardTiming } from '$lib/dialogs/lifecycleCard';
import { ageText, answerChoices, outcomePill, rowsFor, whereText } from '$lib/dialogs/bell';
import { filedOnText, linkText } from '$lib/dialogs/report';
import { cpuLegend, createStatsPoll, createSustained, diskLegend, diskNotes, diskUseLine, figuresOf, memoryLegend, memoryRisk, segW } from '$lib/dialogs/meters';
import { containerState } from '$lib/main/stores';
import { auditText, lingerSeconds, shieldIcon, shieldVisible } from '$lib/dialogs/shield';
import { doctorOpen, kvOpen, orgsOpen } from '$lib/main/dialogs';
import { openProblemReport, problemReportDialogReady, problemReportRequest } from '$lib/main/problemReport';
import { LIFECYCLE_EVENT } from '$lib/nav/lifecycle';
import { resetPortsForTest } from '$lib/stores/portStore';
import { registerUiAction, unregisterUiAction } from '$lib/ui/uiActions';
import { reloadToastStateForTest, toastHistory, toastStore, toastUnread, user, type HistoryRow } from '$lib/stores/toastStore';
import { installMockBridge, type MockBridge } from '$lib/testing/mockBridge';
import { mockHttp } from '$lib/testing/mockHttp';

let bridge: MockBridge;
let mounted: ReturnType<typeof mount>[] = [];
const put = (c: unknown, props: Record<string, unknown> = {}) => {
	const m = mount(c as Component, { target: document.body.appendChild(document.createElement('div')), props });
	mounted.push(m);
	flushSync();
	return m;
};
const text = () => document.body.textContent ?? '';
const buttonNamed = (name: string) => [...document.querySelectorAll('button')].find((b) => b.textContent?.trim() === name);

beforeEach(() => {
	vi.spyOn(console, 'error').mockImplementation(() => {});
	resetPortsForTest();
	reloadToastStateForTest();
	bridge = installMockBridge({ windowLabel: 'td' });
});
afterEach(() => {
	for (const m of mounted.splice(0)) unmount(m);
	bridge.uninstall();
	vi.useRealTimers();
	vi.unstubAllGlobals();
	doctorOpen.set(false);
	kvOpen.set(false);
	orgsOpen.set(false);
	user.set(null);
	problemReportRequest.set(null);
	reloadToastStateForTest();
});

describe('Doctor answers', () => {
	const fail = { check: 'code-server', ok: false, message: 'not serving' };
	const pass = { check: 'relay', ok: true, message: 'up' };
	it.each([
		['after a repair', { before: { checks: [fail] }, after: { checks: [pass] }, actions: ['restarted'] }, ['relay'], 'All 1 checks pass: your workspace is healthy.', 0],
		['a repair without after', { before: { checks: [fail, pass] } }, ['code-server', 'relay'], '1 of 2 checks failing.', 1],
		['checks keyed by id', { checks: { a: pass, b: fail } }, ['relay', 'code-server'], '1 of 2 checks failing.', 1],
		['still_failing given', { checks: [fail, pass], still_failing: 3 }, ['code-server', 'relay'], '1 of 2 checks failing.', 3],
		['no rows', { checks: [] }, [], NO_CHECKS, 0]
	])('%s', (_what, answer, ids, summary, still) => {
		const r = readDoctorAnswer(answer, []);
		expect(r.checks?.map((c) => c.check)).toEqual(ids);
		expect(r.summary).toBe(summary);
		expect(r.stillFailing).toBe(still);
	});

	it('a refusal names itself and keeps the rows shown', () => {
		const r = readDoctorAnswer({ ok: false, error: 'The Doctor is not available in this build' }, [fail]);
		expect(r).toMatchObject({ checks: null, summary: 'The Doctor is not available in this build', stillFailing: 1 });
	});

	it.each([
		[{ check: 'sse' }, 'Live link (SSE)', false],
		[{ check: 'codex-terminal' }, 'codex-terminal', true],
		[{ name: 'velk-bridge' }, 'velk-bridge', true],
		[{ error: 'Something long went wrong here at last: details' }, 'Something long went wrong he', true],
		[{}, 'check', true]
	])('row %j is named %s', (row, name, noDescription) => {
		expect(rowName(row)).toBe(name);
		expect(rowDescription(row) === NO_DESCRIPTION).toBe(noDescription);
	});
});

describe('Doctor dialog', () => {
	it('runs on its first opening only, shows a refusal and never claims zero checks pass', async () => {
		const http = mockHttp().on('GET', '/doctor', { ok: false, error: 'The Doctor is not available in this build' });
		vi.stubGlobal('fetch', http.fetch);
		put(DoctorDialog);
		doctorOpen.set(true);
		flushSync();
		await vi.waitFor(() => expect(text()).toContain('The Doctor is not available in this build'));
		expect(text()).not.toContain('All 0 checks pass');
		expect(buttonNamed('Fix problems')).toBeTruthy();
		doctorOpen.set(false);
		flushSync();
		doctorOpen.set(true);
		flushSync();
		await new Promise((r) => setTimeout(r, 0));
		expect(http.requestsTo('/doctor')).toHaveLength(1);
	});

	it('failing rows with the advice to restart offer the restart; a declined confirm sends nothing', async () => {
		const http = mockHttp().on('GET', '/doctor', { checks: [{ check: 'code-server', ok: false, message: 'down', fix: 'restart it' }], recommend_workspace_restart: true });
		vi.stubGlobal('fetch', http.fetch);
		vi.stubGlobal('confirm', () => false);
		put(DoctorDialog);
		doctorOpen.set(true);
		flushSync();
		await vi.waitFor(() => expect(text()).toContain('1 of 1 checks failing.'));
		expect(text()).toContain('code-server (VS Code)');
		buttonNamed('Restart workspace…')!.click();
		await new Promise((r) => setTimeout(r, 0));
		expect(http.requestsTo('/container-restart')).toHaveLength(0);
	});
});

describe('lifecycle card', () => {
	const timing: CardTiming = { tailMs: 1000, healthWaitMs: 5000, healthAttempts: 24, paintWaitMs: 120_000, recoveryWaitMs: 5000, recoveryAttempts: 180, recoveryHideMs: 4000 };

	it('keeps the tagged lines without their time stamps, the last 12', () => {
		const chunk = Array.from({ length: 30 }, (_, i) => `12:00:${i} [machine] line ${i}`).join('\n') + '\n12:01 [other] hidden\n';
		const lines = tailLines(chunk);
		expect(lines).toHaveLength(12);
		expect(lines[0]).toBe('    [machine] line 18');
		expect(lines.at(-1)).toBe('    [machine] line 29');
	});

	it.each([
		[{ running: true, error: false, actionType: 'stop' }, 'Stopping Workspace...'],
		[{ running: false, error: true, actionType: 'restart' }, 'Restart Failed'],
		[{ running: false, error: false, actionType: 'start' }, 'Workspace Started']
	] as const)('%j reads %s', (s, title) => expect(cardTitle(s)).toBe(title));

	it('a failed restart stays failed when hidden and shown again', async () => {
		vi.stubGlobal('fetch', mockHttp().on('GET', /logs\/tail/, { offset: 0, size: 10, data: '' }).on('GET', '/workspace/health', { editor_will_load: false }).fetch);
		put(ContainerLifecycleDialog);
		const send = (detail: Record<string, unknown>) => window.dispatchEvent(new CustomEvent(LIFECYCLE_EVENT, { detail }));
		send({ action: 'show' });
		flushSync();
		expect(document.querySelector('[data-part=lifecycle-card]')).toBeNull();
		send({ action: 'restart' });
		send({ action: 'step', step: 'Stopping workspace' });
		send({ action: 'error', message: 'boom' });
		await vi.waitFor(() => expect(document.querySelector('pre')?.textContent).toBe('=== Workspace Restart ===\n  Stopping workspace...\n\n  ✗ Error: boom'));
		expect(text()).toContain('Restart Failed');
		window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
		flushSync();
		expect(document.querySelector('[data-part=lifecycle-card]')).toBeNull();
		send({ action: 'show' });
		flushSync();
		expect(text()).toContain('Restart Failed');
		expect(text()).toContain('✗ Error: boom');
	});

	it('the first tail answer only primes; a done start waits for health and paint', async () => {
		vi.useFakeTimers();
		let tails = 0;
		const many = Array.from({ length: 30 }, (_, i) => `t [setup] step ${i}`).join('\n');
		let healthy = false;
		vi.stubGlobal(
			'fetch',
			mockHttp()
				.on('GET', /logs\/tail/, () => (tails++ === 0 ? { offset: 0, size: 500, data: many } : { offset: 500, size: 900, data: many }))
				.on('GET', '/workspace/health', () => ({ editor_will_load: healthy })).fetch
		);
		const card = createLifecycleCard(window, timing);
		card.handle({ action: 'start' });
		await vi.advanceTimersByTimeAsync(0);
		expect(get(card.state).log).toEqual(['=== Workspace Start ===']);
		await vi.advanceTimersByTimeAsync(1000);
		expect(get(card.state).log).toHaveLength(13);
		(window as unknown as Record<string, unknown>).__tdEditorPainted = true;
		card.handle({ action: 'done' });
		await vi.advanceTimersByTimeAsync(20_000);
		expect(get(card.state).log).toContain('  Waiting for the container... (20s)');
		healthy = true;
		await vi.advanceTimersByTimeAsync(5000);
		const log = get(card.state).log;
		expect(log).toContain('  ✓ Workspace started');
		expect(log.at(-1)).toBe('=== Done ===');
		expect(get(card.state).running).toBe(false);
		delete (window as unknown as Record<string, unknown>).__tdEditorPainted;
		card.destroy();
	});

	it('a stop the stats call reports running again ends with the warning', async () => {
		vi.stubGlobal('fetch', mockHttp().on('GET', /logs\/tail/, { offset: 0, size: 0, data: '' }).fetch);
		bridge.reply('get_container_stats', { ok: true, stopped: false });
		const card = createLifecycleCard(window, timing);
		card.handle({ action: 'stop' });
		card.handle({ action: 'stopped' });
		await vi.waitFor(() => expect(get(card.state).log.at(-1)).toContain('⚠ Workspace is RUNNING again'));
		card.destroy();
	});

	it('a failure watch hides the card once the workspace answers, unless it was closed', async () => {
		vi.useFakeTimers();
		vi.stubGlobal('fetch', mockHttp().on('GET', /logs\/tail/, { offset: 0, size: 0, data: '' }).on('GET', '/workspace/health', { editor_will_load: true }).fetch);
		const recovered = vi.fn();
		window.addEventListener('td-workspace-recovered', recovered);
		for (const closeFirst of [false, true]) {
			const card = createLifecycleCard(window, timing);
			card.handle({ action: 'restart' });
			card.handle({ action: 'error', message: 'boom' });
			if (closeFirst) card.close();
			await vi.advanceTimersByTimeAsync(10_000);
			expect(get(card.state).error).toBe(closeFirst);
			card.destroy();
		}
		expect(recovered).toHaveBeenCalledTimes(1);
		window.removeEventListener('td-workspace-recovered', recovered);
	});
});

describe('problem report dialog', () => {
	it('takes the requests once mounted, and the set-up context files for Tessaren', async () => {
		bridge.reply('report_problem', { url: 'https://wiki.example/velk/tessaren/issues/7', app: 'Tessaren' });
		const toasts = vi.spyOn(toastStore, 'addToast');
		put(ReportProblemDialog);
		expect(get(problemReportDialogReady)).toBe(true);
		openProblemReport('Step "Editor" failed', 'setup');
		flushSync();
		expect(toasts).not.toHaveBeenCalled();
		expect((document.querySelector('input[type=text]') as HTMLInputElement).value).toBe('Step "Editor" failed');
		expect(text()).not.toContain('Which app were you using?');
		buttonNamed('Send report')!.click();
		await vi.waitFor(() => expect(text()).toContain('wiki.example/velk/tessaren/issues/7'));
		expect(bridge.callsTo('report_problem')).toEqual([{ title: 'Step "Editor" failed', note: '', context: 'setup', appName: 'tessaren' }]);
		buttonNamed('Done')!.click();
		flushSync();
		openProblemReport('', '');
		flushSync();
		expect((document.querySelector('input[type=text]') as HTMLInputElement).value).toBe('');
		expect(text()).toContain('Which app were you using?');
	});

	it('an answer without a link and a refusal keep the form with their text', async () => {
		let calls = 0;
		bridge.handle('report_problem', () => {
			if (calls++ === 0) return {};
			throw new Error('not signed in');
		});
		put(ReportProblemDialog);
		openProblemReport('', '');
		flushSync();
		buttonNamed('KiCad')!.click();
		buttonNamed('Send report')!.click();
		await vi.waitFor(() => expect(text()).toContain('The report was not filed (no issue link came back).'));
		buttonNamed('Send report')!.click();
		await vi.waitFor(() => expect(text()).toContain('not signed in'));
		expect(bridge.callsTo('report_problem')[0]).toMatchObject({ appName: 'kicad', context: 'app', title: '' });
	});

	it.each([
		['KiCad', "the KiCad bridge's"],
		['Tessaren', 'the Tessaren'],
		[undefined, 'the Tessaren']
	])('filed for %s names %s', (app, where) => expect(filedOnText(app)).toBe(where));
	it('shows the link without its scheme', () => expect(linkText('https://w.example/x')).toBe('w.example/x'));
});

describe('notification bell', () => {
	const NOW = new Date(2026, 5, 10, 15, 30).getTime();
	it.each([
		[10, 'just now'],
		[44, 'just now'],
		[45, '1m ago'],
		[59 * 60, '59m ago'],
		[3600, '1h ago'],
		[23 * 3600, '23h ago'],
		[36 * 3600, '2d ago'],
		[-30, 'just now']
	])('%i s ago reads %s', (s, age) => expect(ageText(NOW - s * 1000, NOW)).toBe(age));

	const row = (p: Partial<HistoryRow>): HistoryRow => ({ id: 1, at: NOW, type: 'info', message: 'm', kind: 'approval', origin: '', remote: false, ...p });
	it.each([
		[row({ kind: 'toast', outcome: { state: 'closed', at: NOW } }), null],
		[row({ outcome: { state: 'waiting', at: NOW } }), { text: 'Waiting', style: 'waiting' }],
		[row({ outcome: { state: 'expired', at: NOW } }), { text: 'Expired', style: 'muted' }],
		[row({ outcome: { state: 'decided', decision: 'deny', label: 'Denied', at: NOW } }), { text: 'Denied', style: 'refused' }],
		[row({ outcome: { state: 'closed', at: NOW } }), { text: 'Closed · answer unknown', style: 'accepted' }],
		[row({ outcome: { state: 'decided', decision: 'allow', at: NOW } }), { text: 'Decided', style: 'accepted' }]
	])('outcome pill of %#', (r, pill) => expect(outcomePill(r)).toEqual(pill));

	it('names where and when an outcome was given, with a date only for another day', () => {
		const today = whereText(row({ outcome: { state: 'decided', where: 'here', at: NOW - 60_000 } }), NOW);
		expect(today).toMatch(/^decided here at \d{1,2}:29/);
		const earlier = whereText(row({ outcome: { state: 'closed', where: 'elsewhere', at: NOW - 3 * 86_400_000 } }), NOW);
		expect(earlier).toMatch(/^closed on another surface at [A-Z][a-z]+ 7 /);
		expect(whereText(row({ outcome: { state: 'waiting', where: 'here', at: NOW } }), NOW)).toBe('');
	});

	it('filters and orders answers', () => {
		const rows = [row({ id: 1, kind: 'toast' }), row({ id: 2, outcome: { state: 'waiting', at: NOW }, reqId: 'r', reqKey: 'k', choices: [{ id: 'deny', label: 'Deny', kind: 'deny' } as never, { id: 'allow', label: 'Allow' }] }), row({ id: 3, kind: 'notice' })];
		expect(rowsFor(rows, 'toasts').map((r) => r.id)).toEqual([1]);
		expect(rowsFor(rows, 'approvals').map((r) => r.id)).toEqual([2, 3]);
		expect(rowsFor(rows, 'waiting').map((r) => r.id)).toEqual([2]);
		expect(answerChoices(rows[1]).map((c) => c.id)).toEqual(['allow', 'deny']);
		expect(answerChoices({ ...rows[1], reqId: undefined })).toEqual([]);
	});

	it('by keyboard: the dot shows news, opening lists the toast and clears it, Escape closes', async () => {
		put(NotificationBell);
		toastStore.addToast('warning', 'No app on this computer opens <b>velkx:</b> links<script>bad()</script>', 4000);
		flushSync();
		const bell = document.querySelector<HTMLButtonElement>('button[aria-label=Notifications]')!;
		expect(bell.querySelector('[aria-label="New notifications"]')).not.toBeNull();
		bell.focus();
		bell.click();
		flushSync();
		const panel = document.querySelector('[aria-label="Recent notifications"]')!;
		expect(panel).not.toBeNull();
		const r = panel.querySelector('.td-bell-row')!;
		expect(r.textContent).toContain('Toast');
		expect(r.textContent).toContain('This machine');
		expect(r.textContent).toContain('NEW');
		expect(r.querySelector('.td-bell-message')!.innerHTML).toBe('No app on this computer opens <b>velkx:</b> linksbad()');
		expect(get(toastUnread)).toBe(0);
		expect(bell.querySelector('[aria-label="New notifications"]')).toBeNull();
		window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
		flushSync();
		expect(document.querySelector('[aria-label="Recent notifications"]')).toBeNull();
		expect(document.activeElement).toBe(bell);
		bell.click();
		flushSync();
		expect(document.querySelector('.td-bell-row')!.textContent).not.toContain('NEW');
		expect(get(toastHistory)).toHaveLength(1);
	});
});

describe('organisations and key-values', () => {
	it('the organisations dialog offers its two prompts as copyable hints', async () => {
		bridge.handle('auth_proxy', () => ({ ok: true, data: [] }));
		put(OrgDialog);
		orgsOpen.set(true);
		flushSync();
		await vi.waitFor(() => expect(document.querySelectorAll('[data-part="ai-prompt-hint"]')).toHaveLength(2));
		expect(document.querySelector('.velk-dialog-close')?.getAttribute('title')).toBe('Close (Esc)');
		const writeText = vi.fn().mockResolvedValue(undefined);
		vi.stubGlobal('navigator', { ...navigator, clipboard: { writeText } });
		for (const h of document.querySelectorAll<HTMLButtonElement>('[data-part="ai-prompt-hint"]')) h.click();
		await vi.waitFor(() => expect(writeText).toHaveBeenCalledTimes(2));
		expect(writeText.mock.calls.map((c) => c[0])).toEqual(['what velk organizations am i in, and do i have any pending invitations?', 'create a new velk organization called "my-org"']);
	});

	it.each([
		['api_token', true],
		['tessaren.ui_theme', false],
		['bridge.client-secret', true],
		['my.PrivateKey', true],
		['x.api-key', true],
		['db_passwd', true],
		['cloud.credentials', true],
		['tokenizer_seen', true]
	])('%s is secret: %s', (key, secret) => expect(isSecretKey(key)).toBe(secret));

	it('a secret shows nothing of its value nor its length, and a filter on its value finds nothing', async () => {
		user.set({ name: 'ada', tessaren_preferences: { settings: { 'bridge.api_token': 'abcd1234', 'tessaren.layout': '{"a":1}\n\n', 'tessaren.note': 'hello world' } } });
		bridge.reply('auth_proxy', { ok: false, status: 500, data: null });
		put(KvDialog);
		kvOpen.set(true);
		flushSync();
		await vi.waitFor(() => expect(text()).toContain('Could not refresh from the Velk cloud.'));
		expect(document.querySelector('.velk-dialog-close')?.getAttribute('title')).toBe('Close');
		const value = (key: string) => document.querySelector(`[data-key="${key}"] pre`)?.textContent;
		expect(value('bridge.api_token')).toBe(MASKED);
		expect(text()).not.toContain('abcd');
		expect(text()).not.toContain('8 characters');
		expect(value('tessaren.layout')).toBe('{\n  "a": 1\n}');
		const filter = document.querySelector<HTMLInputElement>('input[type=search]')!;
		filter.value = '1234';
		filter.dispatchEvent(new Event('input'));
		flushSync();
		expect(document.querySelector('[data-key="bridge.api_token"]')).toBeNull();
		filter.value = 'hello';
		filter.dispatchEvent(new Event('input'));
		flushSync();
		expect(document.querySelectorAll('.td-kv-row')).toHaveLength(1);
		expect(filterKv(kvRows({ a_token: 'x', b: 'y' }), 'token').map((r) => r.key)).toEqual(['a_token']);
		// The filter is taken as typed: blanks are part of it.
		expect(filterKv(kvRows({ 'a b': 'x', ab: 'y' }), ' ').map((r) => r.key)).toEqual(['a b']);
		filter.value = '';
		filter.dispatchEvent(new Event('input'));
		flushSync();
		document.querySelector<HTMLButtonElement>('[data-key="bridge.api_token"] button[title="Show this secret"]')!.click();
		flushSync();
		expect(value('bridge.api_token')).toBe('abcd1234');
		kvOpen.set(false);
		flushSync();
		kvOpen.set(true);
		flushSync();
		expect(value('bridge.api_token')).toBe(MASKED);
		expect(copyText(kvRows({ k: { a: 1 } })[0])).toBe('k = {"a":1}');
	});

	it('memberships take the rich fields of the organisation list in either shape', () => {
		for (const key of ['orgs', 'organizations']) {
			const m = readMemberships(
				{ ok: true, data: [{ organization: { name: 'acme' }, is_owner: true }, { org: { name: 'solo', display_name: 'Solo' } }] },
				{ ok: true, data: { [key]: [{ name: 'acme', avatar_url: 'https://a/x.png', is_verified: true }] } }
			);
			expect(m[0].organization).toEqual({ name: 'acme', avatar_url: 'https://a/x.png', is_verified: true });
			expect(m[1].organization).toEqual({ name: 'solo', display_name: 'Solo' });
		}
		expect(inviteRole({ role: 'owner' })).toBe('an owner');
		expect(inviteRole({})).toBe('a member');
	});

	it('an organisation with 30 members shows 24 avatars and +6; creating with a name only names the business too', async () => {
		const members = Array.from({ length: 30 }, (_, i) => ({ user: { name: `u${i}` } }));
		bridge.handle('auth_proxy', (a) => {
			if (a.path === '/user/memberships') return { ok: true, data: [{ organization: { name: 'acme' } }] };
			if (a.path === '/orgs/acme') return { ok: true, data: { member_count: 30 } };
			if (a.path === '/orgs/acme/members') return { ok: true, data: JSON.stringify(members) };
			if (a.path === '/orgs') return { ok: true, data: {} };
			return { ok: true, data: [] };
		});
		put(OrgDialog);
		orgsOpen.set(true);
		flushSync();
		await vi.waitFor(() => expect(document.querySelector('[data-org=acme] button')).not.toBeNull());
		document.querySelector<HTMLButtonElement>('[data-org=acme] button')!.click();
		await vi.waitFor(() => expect(document.querySelectorAll('.td-org-avatar')).toHaveLength(24));
		expect(document.querySelector('.td-org-more')?.textContent).toBe('+6');
		buttonNamed('New organization')!.click();
		flushSync();
		const name = document.querySelector<HTMLInputElement>('input[placeholder=my-org]')!;
		name.value = ' my-org ';
		name.dispatchEvent(new Event('input'));
		document.querySelector('form')!.dispatchEvent(new Event('submit', { cancelable: true }));
		await vi.waitFor(() => expect(bridge.callsTo('auth_proxy').some((a) => a.path === '/orgs')).toBe(true));
		expect(bridge.callsTo('auth_proxy').find((a) => a.path === '/orgs')).toEqual({ path: '/orgs', method: 'POST', body: { name: 'my-org', business_name: 'my-org', contact_email: '' } });
	});
});

describe('resource meters', () => {
	it.each([
		[16_000, 2000, 3000, 'warn'],
		[16_000, 2000, 1000, 'ok'],
		[64_000, 2000, 0, 'danger'],
		[16_000, 900, 0, 'danger'],
		[16_000, null, 99_999, 'ok']
	])('a %i MB machine with %s MB free and %i MB headroom is %s', (machine, avail, headroom, risk) => expect(memoryRisk(avail, machine, headroom)).toBe(risk));

	it.each([
		[0.04, 0],
		[1, 4],
		[12, 12]
	])('a segment of %f draws %f', (v, w) => expect(segW(v)).toBe(w));

	const legend = (items: { label: string; value: string; width: number }[]) => items.map((i) => [i.label, i.value, Math.round(i.width * 100) / 100]);
	it.each([
		[
			'the whole computer known',
			{ machine_mem_total_mb: 16384, machine_mem_avail_mb: 4096, workspace_host_mem_mb: 2048, app: { mem_usage_mb: 1024 } },
			[
				['Tessaren app', '1.0 GB', 6.25],
				['Tessaren workspace', '2.0 GB', 12.5],
				['Other apps', '9.0 GB', 56.25],
				['Free', '4.0 GB', 25]
			]
		],
		[
			'no availability: no other apps, nothing free',
			{ machine_mem_total_mb: 8192, machine_mem_avail_mb: 0, mem_usage_mb: 4096, app: { mem_usage_mb: 512 } },
			[
				['Tessaren app', '0.5 GB', 6.25],
				['Tessaren workspace', '4.0 GB', 50]
			]
		],
		['an unknown machine: no bar', { mem_usage_mb: 4096, mem_percent: 20 }, []],
		[
			'more than the machine: the last parts get what is left',
			{ machine_mem_total_mb: 4096, machine_mem_avail_mb: 1024, workspace_host_mem_mb: 4096, app: { mem_usage_mb: 1024 } },
			[
				['Tessaren app', '1.0 GB', 25],
				['Tessaren workspace', '4.0 GB', 75],
				['Other apps', '0.0 GB', 0],
				['Free', '1.0 GB', 0]
			]
		]
	])('the memory legend, %s', (_, stats, rows) => expect(legend(memoryLegend(figuresOf(stats)))).toEqual(rows));

	it.each([
		[
			'with the whole computer',
			{ cpu_percent: 20.26, machine_cpu_percent: 50, app: { cpu_percent: 1.4 } },
			[
				['Tessaren app', '1%', 4],
				['Tessaren workspace', '20%', 20.3],
				['Other apps', '28%', 0]
			]
		],
		[
			'without it',
			{ cpu_percent: 0.04, app: { cpu_percent: 7.6 } },
			[
				['Tessaren app', '8%', 7.6],
				['Tessaren workspace', '0%', 0]
			]
		]
	])('the CPU legend, %s', (_, stats, rows) => expect(legend(cpuLegend(figuresOf(stats)))).toEqual(rows));

	it.each([
		[
			'a known drive size',
			{ free_mb: 4096, total_mb: 102_400, drive: '/' },
			30_720,
			'Tessaren 30 GB · / 96 GB of 100 GB used',
			[
				['Tessaren workspace', '30 GB', 30],
				['Other files', '66 GB', 66],
				['Free', '4.0 GB', 4]
			]
		],
		[
			'an unknown drive size',
			{ free_mb: 20_480 },
			2048,
			'Tessaren 2.0 GB · the disk 20 GB free',
			[
				['Tessaren workspace', '2.0 GB', 0],
				['Free', '20 GB', 0]
			]
		]
	])('the disk line and legend, %s', (_, disk, wsMb, line, rows) => {
		expect(diskUseLine(disk, wsMb)).toBe(line);
		expect(legend(diskLegend(disk, wsMb))).toEqual(rows);
	});

	it('the workspace disk figure falls back to the total, and the disk notes say what is known', () => {
		expect(figuresOf({ disk_usage_mb: 900, disk_total_mb: 5 }).diskMb).toBe(900);
		expect(figuresOf({ disk_total_mb: 5 }).diskMb).toBe(5);
		expect(diskNotes({ free_mb: 9000, drive: '/home', eta_min: 30, installing: 'apt-get', big: 'node_modules 4.1 GB, build 2.0 GB' })).toEqual([
			'Space is going down while apt-get installs something. That is a one-time download, not a disk filling up.',
			'/home is filling fast: full in about 30 minutes at the current rate. When it fills, the workspace stops.',
			'Biggest folders in ~/project: node_modules 4.1 GB, build 2.0 GB'
		]);
		expect(diskNotes({ free_mb: 9000, eta_min: 90, installing: null, big: ' ' })).toEqual([]);
	});

	it('the low-memory gate turns on and off only after two minutes of the same answer', () => {
		const gate = createSustained(120_000, 120_000);
		const table: [number, boolean, boolean][] = [
			[0, true, false],
			[119_000, true, false],
			[120_000, true, true],
			[130_000, false, true],
			[200_000, true, true],
			[210_000, false, true],
			[329_000, false, true],
			[330_000, false, false]
		];
		for (const [t, cond, on] of table) expect(gate.update(cond, t), `at ${t}`).toBe(on);
	});

	it('the poll marks the workspace running, notes a new out-of-memory kill but not the first count, and a stop', async () => {
		vi.useFakeTimers();
		let t = 0;
		const answers = [
			{ ok: true, oom_kills: 3, cpu_percent: 12.34, machine_mem_total_mb: 16_000, machine_mem_avail_mb: 8000 },
			{ ok: true, oom_kills: 4, oom_victim: 'node', oom_victim_rss_kb: 2_097_152, mem_usage_mb: 1024, machine_mem_total_mb: 16_000, machine_mem_avail_mb: 8000 },
			{ ok: false, error: 'gone' }
		];
		bridge.handle('get_container_stats', () => answers.shift() ?? { unknown: true }).reply('get_container_status', { container_running: false });
		const events: unknown[] = [];
		const onEvent = (e: Event) => events.push((e as CustomEvent).detail);
		window.addEventListener(LIFECYCLE_EVENT, onEvent);
		containerState.set('unknown');
		const poll = createStatsPoll(window, { runningMs: 2000, otherMs: 5000, gateMs: 0 }, () => t);
		poll.start();
		await vi.advanceTimersByTimeAsync(0);
		expect(get(containerState)).toBe('running');
		expect(get(poll.state).figures.wsCpu).toBe(12.3);
		expect(get(poll.state).lowNote).toBe('');
		t = 2000;
		await vi.advanceTimersByTimeAsync(2000);
		expect(get(poll.state).lowNote).toBe('Linux ended node (2048 MB) to free workspace memory. Tessaren is using 1.0 GB; other programs are using 6.8 GB.');
		await vi.advanceTimersByTimeAsync(2000);
		expect(get(containerState)).toBe('stopped');
		expect(events).toEqual([{ action: 'state-change', state: 'running' }, { action: 'state-change', state: 'stopped' }]);
		poll.stop();
		window.removeEventListener(LIFECYCLE_EVENT, onEvent);
		containerState.set('unknown');
	});
});

describe('recovery shield', () => {
	const NOW = 1_000_000;
	const base = { previewActive: false, pinned: false, indicatorOn: true, linger: 60, now: NOW };
	it.each([
		['no record', { record: null }, false],
		['a preview running', { record: null, previewActive: true }, true],
		['healing', { record: { healing: true, phase: 'heal' } }, true],
		['a recent wake', { record: { phase: 'done', last_wake_at: NOW - 10 } }, true],
		['a wake past the linger', { record: { phase: 'done', last_wake_at: NOW - 61 } }, false],
		['a recent wake with the indicator off', { record: { phase: 'done', last_wake_at: NOW - 10 }, indicatorOn: false }, false],
		['a plain boot that ended done', { record: { wake_kind: 'boot', phase: 'done', last_wake_at: NOW - 1 } }, false],
		['a plain boot, pinned', { record: { wake_kind: 'boot', phase: 'done' }, pinned: true }, true],
		['a boot with a bad codex', { record: { wake_kind: 'boot', phase: 'done', activity_at: NOW - 1, ai: { codex: { level: 'bad' } } } }, true],
		['a pinned AI entry long after', { record: { phase: 'done', ai: { codex: { level: 'bad', pin: true } } }, indicatorOn: false }, true],
		['a preview record without the preview on', { record: { preview: true, healing: true } }, false]
	])('%s: shown %s', (_what, input, shown) => expect(shieldVisible({ ...base, ...input } as never)).toBe(shown));

	it('names the alert shield for a bad AI even when done, and reads the linger setting', () => {
		expect(shieldIcon({ phase: 'done', ai: { codex: { level: 'bad' } } })).toBe('mdi:shield-alert-outline');
		expect(shieldIcon({ phase: 'heal', healing: true })).toBe('mdi:shield-sync-outline');
		expect([lingerSeconds('x'), lingerSeconds(Infinity), lingerSeconds(-5), lingerSeconds(12)]).toEqual([60, 60, 0, 12]);
	});

	it('the update banner names six packages and the rest as a count', () => {
		const apt = ['a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i'];
		expect(auditText({ apt, units: ['x.service'] })).toEqual({ packages: 'a, b, c, d, e, f +3 more', services: 'and 1 custom service' });
		expect(auditText({})).toBeNull();
	});
});

describe('recording indicator', () => {
	it('shows a running native recording from its status and stops it; a failed stop says why', async () => {
		const http = mockHttp()
			.on('GET', '/recording/native/status', { recording: true, source_desc: 'the screen', seconds: 65 })
			.on('POST', '/recording/native/stop', { ok: false, error: 'recorder gone' });
		vi.stubGlobal('fetch', http.fetch);
		bridge.reply('get_container_stats', { unknown: true });
		put(ResourceMeters);
		// The clock starts from the status's 65 seconds; under load it may have ticked once more.
		await vi.waitFor(() => expect(document.querySelector('[aria-label^="Recording, 1:0"]')).not.toBeNull());
		expect(document.querySelector('.td-recording')!.getAttribute('title')).toMatch(/^Recording the screen, 1:0[5-9]\. Click to stop and save\.$/);
		bridge.emit('recording-status', { recording: false });
		await vi.waitFor(() => expect(document.querySelector('.td-recording')).toBeNull());
		bridge.emit('recording-status', { recording: true, source: 'a window' });
		await vi.waitFor(() => expect(document.querySelector('.td-recording')).not.toBeNull());
		(document.querySelector('.td-recording') as HTMLButtonElement).click();
		await vi.waitFor(() => expect(get(toastHistory)[0]?.message).toBe('Could not stop the recording: recorder gone'));
	});
});

describe('the memory popover', () => {
	it.each([
		['says how much of the workspace is programs when its host memory is known', { workspace_host_mem_mb: 3072, mem_usage_mb: 1024 }, " Programs use 1.0 GB of it; the rest is file cache."],
		['says nothing of programs without the host figure', { mem_usage_mb: 1024 }, ''],
		['says nothing of programs that use nothing', { workspace_host_mem_mb: 3072, mem_usage_mb: 0 }, '']
	])('%s', async (_what, mem, tail) => {
		bridge.reply('get_container_stats', { ok: true, mem_limit_mb: 8192, machine_mem_total_mb: 32768, machine_mem_avail_mb: 20000, app: { mem_usage_mb: 512 }, ...mem });
		put(ResourceMeters);
		const meters = document.querySelector('[data-part="resource-meters"]')!;
		await vi.waitFor(() => expect(meters.querySelector('[aria-label^="RAM"]')?.getAttribute('aria-label')).not.toBe('RAM 0%'));
		meters.dispatchEvent(new Event('pointerenter'));
		flushSync();
		const line = [...meters.querySelectorAll('p')].map((p) => p.textContent ?? '').find((t) => t.startsWith('The workspace can use up to'));
		expect(line).toBe(`The workspace can use up to 8.0 GB of this PC's 32.0 GB.${tail}`);
	});
});

describe('more edges of the dialogs', () => {
	it('a pending check closes the Doctor before its action runs; all passing reads Healthy and hides the restart', async () => {
		vi.stubGlobal(
			'fetch',
			mockHttp().on('GET', '/doctor', {
				checks: [
					{ check: 'relay', ok: true },
					{ check: 'claude-auth', ok: true, pending: true, message: 'Not signed in to Claude yet', action: { ui: 'ai-accounts.open', label: 'Sign in' } }
				],
				recommend_workspace_restart: true
			}).fetch
		);
		let openWhenRun: boolean | null = null;
		registerUiAction({ id: 'ai-accounts.open', label: 'x', group: 'dialog', description: '', run: () => ((openWhenRun = get(doctorOpen)), { ok: true }) });
		put(DoctorDialog);
		doctorOpen.set(true);
		flushSync();
		await vi.waitFor(() => expect(text()).toContain('All 2 checks pass: your workspace is healthy.'));
		expect(buttonNamed('Healthy')?.disabled).toBe(true);
		expect(buttonNamed('Restart workspace…')).toBeUndefined();
		buttonNamed('Sign in')!.click();
		await vi.waitFor(() => expect(openWhenRun).toBe(false));
		unregisterUiAction('ai-accounts.open');
	});

	it('no health within the wait fails the card, and the watch hides it once the workspace answers', async () => {
		vi.useFakeTimers();
		let healthy = false;
		vi.stubGlobal('fetch', mockHttp().on('GET', /logs\/tail/, { offset: 0, size: 0, data: '' }).on('GET', '/workspace/health', () => ({ editor_will_load: healthy })).fetch);
		const card = createLifecycleCard(window, { tailMs: 1000, healthWaitMs: 5000, healthAttempts: 24, paintWaitMs: 120_000, recoveryWaitMs: 5000, recoveryAttempts: 180, recoveryHideMs: 4000 });
		card.handle({ action: 'restart' });
		card.handle({ action: 'done' });
		await vi.advanceTimersByTimeAsync(120_000);
		expect(get(card.state)).toMatchObject({ running: false, error: true, visible: true });
		expect(get(card.state).log).toContain('  ✗ Workspace did not report healthy within 2 minutes');
		expect(get(card.state).log).toContain('  Waiting for the container... (120s)');
		healthy = true;
		await vi.advanceTimersByTimeAsync(5000);
		expect(get(card.state).log.at(-1)).toBe('  ✓ The workspace is answering again, so this error no longer applies.');
		expect(get(card.state).visible).toBe(true);
		await vi.advanceTimersByTimeAsync(4000);
		expect(get(card.state)).toMatchObject({ visible: false, error: false });
		card.destroy();
	});

	it('150 waiting rows read 99+; removing a mirrored toast acknowledges it, a permission row is only removed', async () => {
		const http = mockHttp().on('POST', /./, { ok: true });
		vi.stubGlobal('fetch', http.fetch);
		const waiting = Array.from({ length: 150 }, (_, i) => ({ id: i + 10, at: 1000 + i, type: 'info', message: `w${i}`, kind: 'approval', origin: '', remote: false, reqKey: `k${i}`, outcome: { state: 'waiting', at: 1 } }));
		toastHistory.set([
			{ id: 1, at: 5000, type: 'info', message: 'mirrored', kind: 'toast', origin: 'box', remote: true, vbId: 'vb-1' },
			{ id: 2, at: 4000, type: 'info', message: 'perm', kind: 'approval', origin: '', remote: false, reqKey: 'kp' },
			...(waiting as HistoryRow[])
		]);
		put(NotificationBell);
		const bell = document.querySelector<HTMLButtonElement>('button[aria-label=Notifications]')!;
		expect(bell.querySelector('.td-bell-count')?.textContent).toBe('99+');
		expect(bell.title).toBe('150 waiting for you');
		bell.click();
		flushSync();
		const remove = (msg: string) =>
			[...document.querySelectorAll('.td-bell-row')].find((r) => r.querySelector('.td-bell-message')?.textContent === msg)!.querySelector<HTMLButtonElement>('.td-bell-remove')!.click();
		expect(document.querySelector('.td-bell-row')!.textContent).toContain('On box');
		remove('mirrored');
		remove('perm');
		flushSync();
		await vi.waitFor(() => expect(http.requestsTo('/vb/toast-ack')).toHaveLength(1));
		expect(http.requestsTo('/vb/toast-ack')[0].body).toEqual({ id: 'vb-1', ack: 'dismissed' });
		expect(get(toastHistory).some((r) => r.message === 'mirrored' || r.message === 'perm')).toBe(false);
	});
});
