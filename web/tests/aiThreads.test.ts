import { get } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { acceptCensus, createThreadsPanel, dropSlot, moveTarget, rowKeys, visibleRows, type Group, type ThreadsPanel } from '$lib/panels/aiThreads/census';
import { resetPortsForTest } from '$lib/stores/portStore';
import { mockHttp } from '$lib/testing/mockHttp';

const group = (labels: string[], n = 0): Group => ({ group: n, focused: n === 0, other_tabs: 0, threads: labels.map((l, i) => ({ sid: `s-${l}`, tid: `g${n}t${i}`, label: l, tab_index: i, type: 'claude' })) });
const labels = (g: Group[]) => g.map((x) => x.threads.map((t) => t.label));

describe('row keys and visible rows', () => {
	it('keys by sid, else tid, else label, repeats with "#dup" and a number', () => {
		expect(rowKeys([{ sid: 'a' }, { sid: 'a' }, { tid: 'g0t2' }, { label: 'x' }, { sid: 'a' }, {}])).toEqual(['a', 'a#dup1', 'g0t2', 'x', 'a#dup2', '']);
	});

	it('leaves out kinds switched off, a missing flag shown', () => {
		const g: Group = { group: 0, focused: true, other_tabs: 0, threads: [{ sid: '1', type: 'claude' }, { sid: '2', type: 'codex' }, { sid: '3', type: 'kimi' }] };
		expect(visibleRows(g, { codex: false, claude: true }).map((r) => r.key)).toEqual(['1', '3']);
	});

	it.each([
		[[10, 30, 50], 5, 0],
		[[10, 30, 50], 35, 2],
		[[10, 30, 50], 60, 3]
	])('drop slot among midpoints %j at y %i is %i', (mids, y, slot) => expect(dropSlot(mids, y)).toBe(slot));

	it.each([
		[0, 0, null],
		[0, 1, null],
		[0, 3, 2],
		[2, 0, 0]
	])('a row at %i dropped at slot %i moves to %s', (from, slot, to) => expect(moveTarget(from, slot)).toBe(to));
});

describe('acceptCensus', () => {
	const shown = [group(['b', 'a', 'c'])];
	const pending = { group: 0, key: 's-b', to: 0, deadline: 1000, labels: ['a', 'b', 'c'] };
	it.each([
		['a drag in progress keeps what is shown and defers the census', { dragging: true, pending: null }, [group(['x'])], 500, [['b', 'a', 'c']], true],
		['no pending move takes the census', { dragging: false, pending: null }, [group(['a', 'c', 'b'])], 500, [['a', 'c', 'b']], false],
		['a pending move keeps the moved row at its place', { dragging: false, pending }, [group(['a', 'c', 'b'])], 500, [['b', 'a', 'c']], false],
		['a changed label set keeps the group as shown', { dragging: false, pending }, [group(['a', 'b', 'c', 'd'])], 500, [['b', 'a', 'c']], false],
		['past the deadline the census is taken as it is', { dragging: false, pending }, [group(['a', 'c', 'b'])], 1500, [['a', 'c', 'b']], false]
	])('%s', (_what, st, incoming, now, want, deferred) => {
		const r = acceptCensus(incoming, shown, { deferred: null, ...st }, now);
		expect(labels(r.groups)).toEqual(want);
		expect(r.state.deferred !== null).toBe(deferred);
	});
});

describe('the panel over the control API', () => {
	let http: ReturnType<typeof mockHttp>;
	let panel: ThreadsPanel | undefined;
	let activated = false;
	let census = [group(['a', 'b', 'c'])];
	beforeEach(() => {
		resetPortsForTest();
		activated = false;
		census = [group(['a', 'b', 'c'])];
		http = mockHttp()
			.on('POST', /./, { ok: true })
			.on('GET', /\/ai-threads$/, () => (activated ? { ok: true, activated: true, groups: census } : { ok: true, activated: false }))
			.on('GET', /\/ai-threads\?fresh=1$/, () => ({ ok: true, activated: true, groups: census }))
			.on('POST', '/ai-threads/activate', () => ((activated = true), { ok: true }))
			.on('GET', /\/ai-threads\/wait/, () => new Promise(() => {}))
			.on('GET', '/ai-threads/settings', { ok: true, settings: { monitor: {} } })
			.on('GET', '/ai-threads/history', { ok: true, items: [] });
		vi.stubGlobal('fetch', http.fetch);
	});
	afterEach(() => {
		panel?.destroy();
		panel = undefined;
		vi.unstubAllGlobals();
	});

	const paths = () => http.requests.map((r) => `${r.method} ${new URL(r.url).pathname}${new URL(r.url).search}`);

	it('reads nothing but the activation state until activated, then the tree follows', async () => {
		panel = createThreadsPanel({ waitRetryMs: 5, intervalMs: 100000, installPollMs: 1, installPolls: 5, moveDeadlineMs: 8000 });
		await panel.start();
		expect(get(panel.state).phase).toBe('gate');
		expect(paths()).toEqual(['GET /ai-threads']);
		await panel.activate();
		expect(get(panel.state).phase).toBe('running');
		expect(paths().slice(0, 3)).toEqual(['GET /ai-threads', 'POST /ai-threads/activate', 'GET /ai-threads']);
		await vi.waitFor(() => expect(paths()).toContain('GET /ai-threads/wait?since=0'));
		expect(labels(get(panel.state).groups)).toEqual([['a', 'b', 'c']]);
	});

	it('reorders a dragged row at once, posts the tab index and keeps it against a late census', async () => {
		activated = true;
		panel = createThreadsPanel({ waitRetryMs: 5, intervalMs: 100000, installPollMs: 1, installPolls: 5, moveDeadlineMs: 8000 });
		await panel.start();
		let answer: (v: { ok: boolean }) => void = () => {};
		http.on('POST', '/ai-threads/reorder', () => new Promise((r) => (answer = r)));
		const done = panel.reorder(0, 0, 3);
		expect(labels(get(panel.state).groups)).toEqual([['b', 'c', 'a']]);
		expect(get(panel.state).ghost).toBe('s-a');
		expect(http.requestsTo('/ai-threads/reorder')[0].body).toEqual({ tid: 'g0t0', to_index: 2 });
		await panel.refresh();
		expect(labels(get(panel.state).groups)).toEqual([['b', 'c', 'a']]);
		census = [group(['b', 'c', 'a'])];
		answer({ ok: true });
		await done;
		expect(get(panel.state).ghost).toBeNull();
		expect(labels(get(panel.state).groups)).toEqual([['b', 'c', 'a']]);
		await panel.reorder(0, 1, 1);
		expect(http.requestsTo('/ai-threads/reorder')).toHaveLength(1);
	});

	it('follows an install log into the console, the seeded line not repeated', async () => {
		activated = true;
		let reads = 0;
		http.on('POST', '/ai-threads/install', { ok: true, job: 'j1' }).on('GET', /\/ai-threads\/install\/log/, () =>
			++reads === 1 ? { ok: true, lines: ['$ install codex', 'fetching'], next: 2, done: false } : { ok: true, lines: ['done'], next: 3, done: true, result_ok: true }
		);
		panel = createThreadsPanel({ waitRetryMs: 5, intervalMs: 100000, installPollMs: 1, installPolls: 5, moveDeadlineMs: 8000 });
		await panel.start();
		await panel.install('codex', 'install');
		expect(get(panel.state).consoles.codex).toEqual({ lines: ['$ install codex', 'fetching', 'done'], running: false, ok: true });
		expect(paths()).toContain('GET /ai-threads/install/log?job=j1&from=2');
		http.on('POST', '/ai-threads/uninstall', { ok: false, error: 'busy' });
		await panel.install('codex', 'uninstall');
		expect(get(panel.state).consoles.codex).toEqual({ lines: ['$ uninstall codex', 'busy'], running: false, ok: false });
	});
});
