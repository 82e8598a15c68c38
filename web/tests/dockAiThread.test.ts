import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { AI_THREAD_TIMING, THREAD_LABELS_KEY, THREADS_KEY, rememberedThread, runAiThread, stagesByDefault } from '$lib/dock/aiThread';
import type { DockApp } from '$lib/dock/stores';
import { resetPortsForTest } from '$lib/stores/portStore';
import { mockHttp } from '$lib/testing/mockHttp';

const CONTROL = 'http://127.0.0.1:47084';
type Thread = { tid: string; sid?: string; type: string; label: string; tags: string[]; active?: boolean };
type Item = { ai: string; id: string; title: string; updated_ms: number; tags?: string[] };

// The AI-thread routes of the control API as the dock uses them, over one list of open threads
// and one history.
function threadsApi(open: Thread[], history: Item[], o: { newThread?: Thread | null; newAfter?: number; renameOk?: boolean; newAnswer?: object } = {}) {
	const http = mockHttp();
	let asked = 0;
	let pendingNew: Thread | null = null;
	http.on('GET', `${CONTROL}/ai-threads`, () => {
		if (pendingNew && ++asked > (o.newAfter ?? 0)) {
			open.push(pendingNew);
			pendingNew = null;
		}
		return { ok: true, groups: [{ focused: true, threads: open }] };
	});
	http.on('GET', /\/ai-threads\/history(\?.*)?$/, (r) => {
		const tag = new URL(r.url).searchParams.get('tag');
		return { ok: true, items: history.filter((i) => !tag || i.tags?.includes(tag)) };
	});
	http.on('POST', `${CONTROL}/ai-threads/new`, () => {
		if (o.newThread === null) return { ok: false, error: 'no editor' };
		pendingNew = o.newThread ?? null;
		return { ok: true, type: 'claude', ...o.newAnswer };
	});
	http.on('POST', `${CONTROL}/ai-threads/resume`, (r) => {
		const body = r.body as { ai: string; id: string };
		const item = history.find((i) => i.id === body.id);
		if (!item) return { ok: false, error: 'not found' };
		open.push({ tid: `t-${body.id}`, sid: body.id, type: body.ai, label: item.title, tags: item.tags ?? [] });
		return { ok: true };
	});
	http.on('POST', `${CONTROL}/ai-threads/rename`, () => (o.renameOk === false ? { ok: false, error: 'no session yet' } : { ok: true }));
	for (const path of ['run-prompt', 'focus', 'tag', 'inject']) http.on('POST', `${CONTROL}/ai-threads/${path}`, { ok: true });
	vi.stubGlobal('fetch', http.fetch);
	return http;
}

const app: DockApp = { id: 'boards', wiki_repo: 'velk/boards', launch: { ai: { thread: 'existing' } } };
const bodiesOf = (http: ReturnType<typeof mockHttp>, path: string) => http.requestsTo(`/ai-threads/${path}`).map((r) => r.body);

async function run(a: DockApp = app) {
	const lines: string[] = [];
	const ok = await runAiThread(a, 'Boards', 'hello', true, (l) => lines.push(l));
	return { ok, lines };
}

const saved = { ...AI_THREAD_TIMING };
beforeEach(() => {
	localStorage.clear();
	resetPortsForTest();
	Object.assign(AI_THREAD_TIMING, { newEveryMs: 1, resumeEveryMs: 1, watchEveryMs: 1, watchChecks: 5 });
});
afterEach(() => {
	Object.assign(AI_THREAD_TIMING, saved);
	vi.unstubAllGlobals();
});

describe("an app's existing thread", () => {
	it('an open thread with the tag gets the prompt and is remembered', async () => {
		const http = threadsApi([{ tid: 'a', sid: 's-a', type: 'codex', label: 'Boards chat', tags: ['app:velk/boards'] }], []);
		const { ok, lines } = await run();
		expect(ok).toBe(true);
		expect(lines[0]).toBe('$ [TD] found open thread by tag "app:velk/boards"');
		expect(bodiesOf(http, 'focus')).toEqual([{ tid: 'a', highlight: true }]);
		expect(bodiesOf(http, 'run-prompt')).toEqual([{ tid: 'a', prompt: 'hello', submit: true }]);
		expect(rememberedThread('velk/boards')).toEqual({ sid: 's-a', ai: 'codex' });
		expect(bodiesOf(http, 'new')).toEqual([]);
	});

	it('a remembered thread that is closed is resumed from the history, given the prompt and tagged', async () => {
		localStorage.setItem(THREADS_KEY, JSON.stringify({ 'velk/boards': 's-old' })); // the older plain form
		const http = threadsApi([], [{ ai: 'claude', id: 's-old', title: 'Board layout review', updated_ms: 5 }]);
		const { ok, lines } = await run();
		expect(ok).toBe(true);
		expect(lines.slice(0, 2)).toEqual([
			"$ [TD] /ai-threads/run-prompt sid=s-old (this app's thread, cached)",
			'  not open; resuming it from history (ai=claude, id=s-old)'
		]);
		expect(bodiesOf(http, 'resume')).toEqual([{ ai: 'claude', id: 's-old' }]);
		expect(bodiesOf(http, 'run-prompt')).toEqual([{ tid: 't-s-old', prompt: 'hello', submit: true }]);
		expect(bodiesOf(http, 'tag')).toEqual([{ ai: 'claude', sid: 's-old', add: ['app:velk/boards'] }]);
	});

	it('a thread whose title is open already gets the prompt there instead of a duplicate', async () => {
		localStorage.setItem(THREADS_KEY, JSON.stringify({ 'velk/boards': { sid: 's-old', ai: 'claude' } }));
		const http = threadsApi(
			[{ tid: 'open-1', type: 'claude', label: 'Board layout…', tags: [] }],
			[{ ai: 'claude', id: 's-old', title: 'Board layout review', updated_ms: 5 }]
		);
		const { lines } = await run();
		expect(lines).toContain('  already open as "Board layout…" (open-1); delivering there instead of resuming a duplicate');
		expect(bodiesOf(http, 'resume')).toEqual([]);
		expect(bodiesOf(http, 'run-prompt')).toEqual([{ tid: 'open-1', prompt: 'hello', submit: true }]);
	});

	it('the newest tagged history item is resumed and remembered when nothing is open or remembered', async () => {
		const tags = ['app:velk/boards'];
		const http = threadsApi(
			[],
			[
				{ ai: 'codex', id: 'old', title: 'First boards thread', updated_ms: 1, tags },
				{ ai: 'kimi', id: 'new', title: 'Second boards thread', updated_ms: 9, tags },
				{ ai: 'claude', id: 'other', title: 'Unrelated', updated_ms: 99 }
			]
		);
		const { ok, lines } = await run();
		expect(ok).toBe(true);
		expect(lines[0]).toBe('  found in history by tag "app:velk/boards" (ai=kimi); resuming');
		expect(bodiesOf(http, 'resume')).toEqual([{ ai: 'kimi', id: 'new' }]);
		expect(rememberedThread('velk/boards')).toEqual({ sid: 'new', ai: 'kimi' });
	});

	it.each([
		['a remembered name is injected into', { label: 'Boards' }, {}, 'inject', [{ label: 'Boards', prompt: 'hello', submit: true }]],
		['the fallback "current" delivers into the current thread', {}, { thread_fallback: 'current' }, 'run-prompt', [{ prompt: 'hello', submit: true }]]
	])('%s', async (_n, labels, ai, path, want) => {
		localStorage.setItem(THREAD_LABELS_KEY, JSON.stringify(Object.keys(labels).length ? { 'velk/boards': 'Boards' } : {}));
		const http = threadsApi([], []);
		const { ok } = await run({ ...app, launch: { ai: { thread: 'existing', ...ai } } });
		expect(ok).toBe(true);
		expect(bodiesOf(http, path)).toEqual(want);
		expect(bodiesOf(http, 'new')).toEqual([]);
	});
});

describe('a new thread for the app', () => {
	const fresh: Thread = { tid: 'n1', type: 'claude', label: 'New chat', tags: [], active: true };

	it('is found once the list grows, renamed after the tab, given the prompt, and remembered once it has a session', async () => {
		const thread = { ...fresh };
		const http = threadsApi([{ tid: 'x', type: 'codex', label: 'Other', tags: [] }], [], { newThread: thread, newAfter: 2, renameOk: false });
		const { ok, lines } = await run({ ...app, launch: {} });
		expect(ok).toBe(true);
		expect(bodiesOf(http, 'new')).toEqual([{ tags: ['app:velk/boards'], name: 'Boards' }]);
		expect(bodiesOf(http, 'rename')[0]).toEqual({ tid: 'n1', name: 'Boards' });
		expect(lines).toEqual([
			"$ [TD] /ai-threads/new (no type: the user's default_ai decides)",
			'  opened a claude thread…',
			'  rename to "Boards" pending: no session yet',
			'$ [TD] /ai-threads/run-prompt tid=n1 (5 chars, submit=true)',
			'✓ prompt delivered (verified by run-prompt itself)'
		]);
		expect(JSON.parse(localStorage.getItem(THREAD_LABELS_KEY) ?? '{}')).toEqual({ 'velk/boards': 'Boards' });
		// The thread gets its session: it is remembered and the rename retried by session.
		thread.sid = 's-n1';
		await vi.waitFor(() => expect(rememberedThread('velk/boards')).toEqual({ sid: 's-n1', ai: 'claude' }));
		await vi.waitFor(() => expect(bodiesOf(http, 'rename')[1]).toEqual({ ai: 'claude', sid: 's-n1', name: 'Boards' }));
	});

	it.each([
		['a staged name is not renamed', { newThread: { ...fresh, sid: 's' }, newAnswer: { name_staged: true } }, true, '  opened a claude thread (name staged)…'],
		['a thread that never shows up fails', { newThread: undefined }, false, '✗ could not resolve the new thread'],
		['a refused thread fails', { newThread: null }, false, '✗ could not open a thread: no editor']
	])('%s', async (_n, o, want, line) => {
		const http = threadsApi([], [], o as never);
		const { ok, lines } = await run({ ...app, launch: {} });
		expect(ok).toBe(want);
		expect(lines).toContain(line);
		expect(bodiesOf(http, 'rename')).toEqual([]);
	});

	it('with AI threads off in the dock settings nothing is asked', async () => {
		const http = threadsApi([], []);
		const lines: string[] = [];
		expect(await runAiThread(app, 'Boards', 'hello', false, (l) => lines.push(l))).toBe(true);
		expect(lines).toEqual(['  (AI thread on launch is off in Dock settings; paste a phrase from the Say it strip into your thread)']);
		expect(http.requests).toEqual([]);
	});
});

describe('staging by manifest version', () => {
	it.each([
		[undefined, false],
		['1.0', false],
		['1.1', true],
		['1.10', true],
		['2', true],
		['10.0', true],
		['0.9', false],
		['x', false]
	])('%s stages: %s', (v, want) => {
		expect(stagesByDefault(v)).toBe(want);
	});
});
