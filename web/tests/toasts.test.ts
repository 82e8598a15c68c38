import { flushSync, mount, unmount } from 'svelte';
import { get } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import ToastContainer from '$lib/components/ToastContainer.svelte';
import { createRootLayout, type RootLayout } from '$lib/layout/rootLayout';
import { readToastPayload } from '$lib/layout/toastEvents';
import { richTextFragment } from '$lib/richText';
import { resetPortsForTest } from '$lib/stores/portStore';
import {
	addSampleDebugLine,
	clearSampleProgress,
	finishFromToast,
	sampleProgress,
	startSampleProgress,
	updateSampleProgress,
	checkStall,
	STALL_MS
} from '$lib/stores/sampleProgress';
import {
	ackToast,
	decisionLabel,
	recordNote,
	recordPermission,
	reconcileWaiting,
	reloadToastStateForTest,
	resolveWaitingRow,
	toastHistory,
	toastStore,
	toastUnread,
	user,
	HISTORY_KEY
} from '$lib/stores/toastStore';
import { installMockBridge, type MockBridge } from '$lib/testing/mockBridge';
import { mockHttp } from '$lib/testing/mockHttp';

beforeEach(() => reloadToastStateForTest());
afterEach(() => {
	vi.useRealTimers();
	reloadToastStateForTest();
	user.set(null);
	clearSampleProgress();
});

const html = (s: string) => {
	const div = document.createElement('div');
	div.appendChild(richTextFragment(s));
	return div.innerHTML;
};

describe('td-toast payloads', () => {
	it.each([
		['an unknown type and no duration', { type: 'fatal', message: 'hi' }, { message: 'hi', type: 'info', duration: 5000 }],
		['duration 0 stays', { message: 'hi', duration: 0, type: 'error' }, { message: 'hi', type: 'error', duration: 0 }],
		['the bridge on this desktop', { message: 'm', groupId: 'vb:desktop' }, { source: 'Velk Bridge' }],
		['the bridge of another machine', { message: 'm', groupId: 'vb:laptop-2' }, { source: 'Velk Bridge (laptop-2)' }],
		['another group', { message: 'm', groupId: 'builds' }, { source: 'builds' }],
		['a mirrored machine', { message: 'studio-pc — Build done', groupId: 'vb:mirror' }, { message: 'Build done', origin: 'studio-pc' }],
		['a machine named in the detail', { message: 'box1 - ok', detail: 'sent from BOX1 (via relay)' }, { message: 'ok', origin: 'box1' }],
		['a dash without a mirror', { message: 'studio-pc — Build done', groupId: 'x' }, { message: 'studio-pc — Build done', origin: undefined }],
		['fields of the wrong type', { message: 'm', type: 3, duration: '9', detail: {}, originIdentity: 'x' }, { type: 'info', duration: 5000, detail: undefined, identity: undefined }],
		['an identity with a hue', { message: 'm', originIdentity: { name: 'a', hue: 200 } }, { identity: { name: 'a', hue: 200 } }]
	])('%s', (_name, payload, expected: Record<string, unknown>) => {
		const got = readToastPayload(payload) as unknown as Record<string, unknown>;
		for (const [key, value] of Object.entries(expected)) {
			if (value === undefined) expect(got).not.toHaveProperty(key);
			else expect(got[key]).toEqual(value);
		}
	});

	it.each([
		['no payload', null],
		['an empty message', { message: '   ' }],
		['a list', [1, 2]],
		['the run-done marker', { message: 'x', sample_done: true }],
		['a bridge permission request', { message: 'Permission request on box: shell', groupId: 'vb:desktop' }]
	])('%s shows nothing', (_name, payload) => {
		expect(readToastPayload(payload)).toBeNull();
	});

	it('follows the notify settings', () => {
		const off = (key: string) => key !== 'tessaren.notify.vb_toasts' && key !== 'tessaren.notify.remote_toasts';
		expect(readToastPayload({ message: 'm', groupId: 'vb:desktop' }, off)).toBeNull();
		expect(readToastPayload({ message: 'pc — m', groupId: 'vb:mirror' }, off)).toBeNull();
		expect(readToastPayload({ message: 'm', groupId: 'builds' }, off)).not.toBeNull();
	});
});

describe('rich text', () => {
	it.each([
		['<b>x</b><img src=x onerror=alert(1)>', '<b>x</b>'],
		['a<br>b <code>c</code> <em>d</em> <i>e</i> <strong>f</strong>', 'a<br>b <code>c</code> <em>d</em> <i>e</i> <strong>f</strong>'],
		['<b onclick="x()" style="color:red">bold</b>', '<b>bold</b>'],
		['<a href="javascript:alert(1)">link</a> text', 'link text'],
		['<script>alert(1)</script>safe', 'alert(1)safe'],
		['<div><p>para <b>in</b></p></div>', 'para <b>in</b>'],
		['1 < 2 & 3', '1 &lt; 2 &amp; 3'],
		['<svg><script>x</script><text>t</text></svg>', 'xt']
	])('%s', (input, out) => {
		expect(html(input)).toBe(out);
	});
});

describe('toast stack and history', () => {
	it('keeps at most 100 rows, newest first, and counts unread', () => {
		for (let i = 0; i < 101; i++) toastStore.add(`m${i}`, 'info', 0);
		const rows = get(toastHistory);
		expect(rows).toHaveLength(100);
		expect(rows[0].message).toBe('m100');
		expect(rows.at(-1)?.message).toBe('m1');
		expect(JSON.parse(localStorage.getItem(HISTORY_KEY)!)).toHaveLength(100);
		expect(get(toastUnread)).toBe(101);
	});

	it('reads stored history leniently', () => {
		localStorage.setItem(HISTORY_KEY, JSON.stringify([{ message: 'ok', id: 1 }, { id: 2 }, 'x']));
		reloadToastStateForTest();
		expect(get(toastHistory).map((r) => r.message)).toEqual(['ok']);
		localStorage.setItem(HISTORY_KEY, '{not json');
		reloadToastStateForTest();
		expect(get(toastHistory)).toEqual([]);
	});

	it('holds and releases a toast with at least 1.5 s left', () => {
		vi.useFakeTimers();
		const id = toastStore.add('m', 'info', 3000);
		vi.advanceTimersByTime(2000);
		toastStore.hold(id);
		vi.advanceTimersByTime(10_000);
		expect(get(toastStore)).toHaveLength(1);
		toastStore.release(id);
		vi.advanceTimersByTime(1499);
		expect(get(toastStore)).toHaveLength(1);
		vi.advanceTimersByTime(1);
		expect(get(toastStore)).toHaveLength(0);
	});

	it('a click elsewhere removes only the sticky toasts older than 100 ms', () => {
		vi.useFakeTimers();
		toastStore.add('timed', 'info', 3000);
		toastStore.add('sticky', 'info', 0);
		vi.advanceTimersByTime(50);
		toastStore.removeSticky();
		expect(get(toastStore)).toHaveLength(2);
		vi.advanceTimersByTime(100);
		toastStore.removeSticky();
		expect(get(toastStore).map((t) => t.message)).toEqual(['timed']);
	});

	it('permission rows: one per waiting request, unread only for a new row', () => {
		const req = { message: 'Run shell?', reqKey: 'k1', reqId: 'r1', choices: [{ id: 'deny', label: 'No' }] };
		expect(recordPermission(req)).toBe(true);
		expect(recordPermission(req)).toBe(false);
		expect(get(toastHistory)).toHaveLength(1);
		expect(get(toastUnread)).toBe(1);
		expect(get(toastHistory)[0]).toMatchObject({ type: 'warning', source: 'Velk Bridge', outcome: { state: 'waiting' } });
		recordPermission({ kind: 'notice', message: 'fyi' });
		expect(get(toastHistory)[0]).toMatchObject({ type: 'info', kind: 'notice', outcome: { state: 'closed' } });
	});

	it('closes waiting rows that are old or no longer live', () => {
		recordPermission({ message: 'a', reqKey: 'live' });
		recordPermission({ message: 'b', reqKey: 'gone' });
		expect(reconcileWaiting(['live'])).toBe(1);
		expect(get(toastHistory).find((r) => r.reqKey === 'gone')?.outcome).toMatchObject({
			state: 'expired',
			label: 'No longer pending, answer unknown'
		});
		expect(reconcileWaiting(null, Date.now() + 25 * 3600_000)).toBe(1);
	});

	it.each([
		['allow_1h', 'Allowed 1 hour'],
		['GRANTED', 'Allowed once'],
		['velk-bridge', 'Unanswered, closed by Velk Bridge'],
		['custom', 'custom'],
		['', '']
	])('decision %s reads %s', (word, label) => expect(decisionLabel(word)).toBe(label));

	describe('answering a row', () => {
		let bridge: MockBridge;
		beforeEach(() => (bridge = installMockBridge()));
		afterEach(() => bridge.uninstall());
		const row = () => get(toastHistory)[0];

		it.each([
			['gone', { relayed: true, errorCode: 'NOT_PENDING' }, 'deny', true, { state: 'closed', label: 'Settled on another surface first, answer unknown', where: 'elsewhere' }],
			['chosen label', { relayed: true }, 'deny', true, { state: 'decided', label: 'No', where: 'here' }],
			['own label', { relayed: true }, 'allow_24h', true, { state: 'decided', label: 'Allowed 24 hours' }],
			['not relayed', { relayed: false }, 'deny', false, { state: 'waiting' }]
		])('%s', async (_n, answer, action, ok, outcome) => {
			recordPermission({ message: 'q', reqKey: 'k', reqId: 'r', choices: [{ id: 'deny', label: 'No' }] });
			bridge.reply('resolve_permission_detail', answer);
			const result = await resolveWaitingRow(row(), action);
			expect(result.ok).toBe(ok);
			expect(row().outcome).toMatchObject(outcome);
			expect(bridge.callsTo('resolve_permission_detail')).toEqual([{ id: 'r', action }]);
		});

		it('a refused command leaves the row waiting', async () => {
			recordPermission({ message: 'q', reqKey: 'k', reqId: 'r' });
			const result = await resolveWaitingRow(row(), 'deny');
			expect(result.note).toMatch(/^Could not reach Velk Bridge/);
			expect(row().outcome?.state).toBe('waiting');
		});
	});

	it('an acknowledgement closes the bridge toast rows once', () => {
		toastStore.add('m', 'info', 0, undefined, undefined, undefined, 'vb-7');
		recordNote('info', 'note');
		expect(get(toastUnread)).toBe(2);
		expect(ackToast('vb-7', 'dismissed', 'laptop')).toBe(true);
		expect(get(toastHistory)[1].outcome).toMatchObject({ state: 'closed', label: 'Dismissed', where: 'on laptop' });
		expect(get(toastUnread)).toBe(1);
		ackToast('vb-7', 'dismissed', 'laptop');
		expect(get(toastUnread)).toBe(1);
		expect(ackToast('none')).toBe(false);
	});
});

describe('progress card', () => {
	it('never moves backwards and finishes from the done toast', () => {
		startSampleProgress('Demo');
		updateSampleProgress({ percent: 50, step: 2 });
		updateSampleProgress({ percent: 30, step: 3, text: 'three' });
		expect(get(sampleProgress)).toMatchObject({ percent: 50, step: 3, text: 'three', state: 'running' });
		updateSampleProgress({ percent: 250 });
		expect(get(sampleProgress).percent).toBe(100);
		finishFromToast({ sample_done: true, message: "The run didn’t start" });
		expect(get(sampleProgress)).toMatchObject({ state: 'fail', text: 'The run didn’t start' });
	});

	it('a payload without a label starts a set-up run; a new label restarts', () => {
		updateSampleProgress({ step: 2 });
		expect(get(sampleProgress)).toMatchObject({ active: true, label: 'Setting up your container', step: 2, percent: 4 });
		updateSampleProgress({ label: 'Other', percent: 10 });
		expect(get(sampleProgress)).toMatchObject({ label: 'Other', step: 1, percent: 10 });
	});

	it('gives up a run without news for 180 s and empties it 10 s later', () => {
		vi.useFakeTimers();
		startSampleProgress('Demo');
		checkStall(Date.now() + STALL_MS - 1);
		expect(get(sampleProgress).state).toBe('running');
		vi.advanceTimersByTime(STALL_MS);
		checkStall();
		expect(get(sampleProgress)).toMatchObject({ state: 'fail', percent: 100 });
		expect(get(sampleProgress).text).toMatch(/^Lost contact with this run/);
		vi.advanceTimersByTime(10_000);
		expect(get(sampleProgress).active).toBe(false);
	});
});

describe('toasts on the page', () => {
	let layout: RootLayout | undefined;
	let bridge: MockBridge | undefined;
	let view: ReturnType<typeof mount> | undefined;
	afterEach(() => {
		if (view) unmount(view);
		view = undefined;
		layout?.destroy();
		bridge?.uninstall();
		vi.unstubAllGlobals();
	});

	async function mainWindow(label: string | null = 'td') {
		resetPortsForTest();
		vi.stubGlobal('fetch', mockHttp().on('POST', /./, { ok: true }).fetch);
		bridge = installMockBridge({ windowLabel: label }).reply('get_ports', { control: 5999 });
		view = mount(ToastContainer, { target: document.body });
		layout = createRootLayout(window);
		await layout.mount();
		await bridge.settle();
		return bridge;
	}

	it('shows a fatal toast with markup as an info alert with its bold text only', async () => {
		const b = await mainWindow();
		b.emit('td-toast', { type: 'fatal', message: '<b>x</b><img src=x onerror=alert(1)>' });
		flushSync();
		const alert = document.querySelector('[role=alert]')!;
		expect(alert.getAttribute('aria-live')).toBe('assertive');
		expect(alert.classList.contains('td-toast--info')).toBe(true);
		expect(alert.querySelector('.td-toast-message')!.innerHTML).toBe('<b>x</b>');
		expect(document.querySelector('img')).toBeNull();
	});

	it('shows a mirrored toast with its machine', async () => {
		const b = await mainWindow(null);
		b.emit('td-toast', { message: 'studio-pc — Build done', groupId: 'vb:mirror' });
		flushSync();
		expect(document.querySelector('.td-toast-message')!.textContent).toBe('Build done');
		expect(get(toastHistory)[0]).toMatchObject({ origin: 'studio-pc', remote: true });
		b.emit('td-toast-ack', { id: 'none' });
	});

	it('another window shows no toasts; an ack removes the bridge toast', async () => {
		const other = await mainWindow('settings');
		other.emit('td-toast', { message: 'not here' });
		expect(get(toastStore)).toHaveLength(0);
		layout!.destroy();
		bridge!.uninstall();
		const b = await mainWindow('td');
		b.emit('td-toast', { message: 'from bridge', groupId: 'vb:desktop', vbId: 'v1', duration: 0 });
		expect(get(toastStore)).toHaveLength(1);
		b.emit('td-toast-ack', { id: 'v1' });
		expect(get(toastStore)).toHaveLength(0);
		expect(get(toastHistory)[0].outcome).toMatchObject({ state: 'closed', decision: 'clicked', label: 'Opened', where: 'here' });
	});
});

describe('progress card in the toast column', () => {
	let view: ReturnType<typeof mount> | undefined;
	afterEach(() => {
		if (view) unmount(view);
		view = undefined;
		clearSampleProgress();
		vi.unstubAllGlobals();
	});

	it.each([
		[true, true],
		[false, false]
	])('a build whose build info says dev=%s opens the debug output: %s', async (dev, open) => {
		resetPortsForTest();
		const http = mockHttp().on('GET', '/buildinfo', { ok: true, dev });
		vi.stubGlobal('fetch', http.fetch);
		view = mount(ToastContainer, { target: document.body });
		startSampleProgress('Sample prompt');
		addSampleDebugLine('first line');
		await vi.waitFor(() => expect(http.requestsTo('/buildinfo')).toHaveLength(1));
		const details = () => document.querySelector('.sample-progress details') as HTMLDetailsElement;
		await vi.waitFor(() => {
			flushSync();
			expect(details().open).toBe(open);
		});
		expect(details().querySelector('summary')?.textContent).toBe('Debug output');
	});
});
