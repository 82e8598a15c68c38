// An app's AI thread: found again by its tag, by the thread remembered for its wiki repo, or in
// the history, else opened new, named and handed the app's prompt. Every step is written to the
// launch transcript, since a user reads it to see which thread got the prompt and why.
import { asRecord, type JsonRecord } from '$lib/bridge/payload';
import { controlRequest } from '$lib/api/control';
import { readJson, writeJson, type DockApp } from './stores';

export const THREADS_KEY = 'tessaren-dock-app-threads';
export const THREAD_LABELS_KEY = 'tessaren-dock-app-thread-labels';

export interface AiThreadTiming {
	/** Polls for a new thread to show up in the list. */
	newPolls: number;
	newEveryMs: number;
	/** Polls for a resumed thread to show up by its session id. */
	resumePolls: number;
	resumeEveryMs: number;
	/** Background checks until a new thread has a session id. */
	watchChecks: number;
	watchEveryMs: number;
}

export const AI_THREAD_TIMING: AiThreadTiming = {
	newPolls: 12,
	newEveryMs: 1000,
	resumePolls: 10,
	resumeEveryMs: 1500,
	watchChecks: 20,
	watchEveryMs: 30000
};

export interface ThreadRow {
	tid: string;
	sid: string;
	ai: string;
	label: string;
	tags: string[];
	active: boolean;
	focused: boolean;
}

const text = (v: unknown) => (typeof v === 'string' ? v : '');
const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));
const errorOf = (a: JsonRecord) => text(a.error) || 'refused';

async function control(path: string, body?: unknown): Promise<JsonRecord> {
	try {
		return asRecord(await controlRequest(path, body, body === undefined ? 'GET' : 'POST'));
	} catch (e) {
		return { ok: false, error: (e as Error).message };
	}
}

/** The open threads, in the list's order; null when the list could not be read. */
export async function openThreads(): Promise<ThreadRow[] | null> {
	const a = await control('/ai-threads');
	if (a.ok !== true) return null;
	const rows: ThreadRow[] = [];
	for (const g of Array.isArray(a.groups) ? a.groups : []) {
		const group = asRecord(g);
		for (const t of Array.isArray(group.threads) ? group.threads : []) {
			const row = asRecord(t);
			rows.push({
				tid: text(row.tid),
				sid: text(row.sid),
				ai: text(row.type) || text(row.ai),
				label: text(row.label) || text(row.name),
				tags: Array.isArray(row.tags) ? row.tags.filter((x): x is string => typeof x === 'string') : [],
				active: row.active === true || row.foreground === true,
				focused: group.focused === true
			});
		}
	}
	return rows;
}

/** The thread remembered for a repo; an older plain text is a Claude session id. */
export function rememberedThread(repo: string): { sid: string; ai: string } | null {
	const v = readJson<Record<string, unknown>>(THREADS_KEY, {})[repo];
	if (typeof v === 'string' && v) return { sid: v, ai: 'claude' };
	const r = asRecord(v);
	return text(r.sid) ? { sid: text(r.sid), ai: text(r.ai) || 'claude' } : null;
}

function remember(repo: string, sid: string, ai: string): void {
	if (!sid) return;
	writeJson(THREADS_KEY, { ...readJson<JsonRecord>(THREADS_KEY, {}), [repo]: { sid, ai: ai || 'claude' } });
}

function rememberLabel(repo: string, label: string): void {
	writeJson(THREAD_LABELS_KEY, { ...readJson<JsonRecord>(THREAD_LABELS_KEY, {}), [repo]: label });
}

type Log = (line: string) => void;
type Target = { tid: string } | { sid: string };

async function deliver(target: Target, prompt: string, submit: boolean, log: Log): Promise<boolean> {
	const a = await control('/ai-threads/run-prompt', { ...target, prompt, submit });
	if (a.ok !== true) log(`  run-prompt failed: ${errorOf(a)}`);
	return a.ok === true;
}

async function focusAndDeliver(target: Target, prompt: string, submit: boolean, log: Log): Promise<boolean> {
	await control('/ai-threads/focus', { ...target, highlight: true });
	return deliver(target, prompt, submit, log);
}

const bareLabel = (label: string) => label.replace(/(…|\.\.\.)$/, '').trim();

/** Reopens a thread from the history (or finds it already open under its title) and delivers. */
async function resumeAndDeliver(ai: string, id: string, prompt: string, submit: boolean, log: Log): Promise<boolean> {
	const history = await control('/ai-threads/history');
	const items = (Array.isArray(history.items) ? history.items : []).map(asRecord);
	const item = items.find((i) => text(i.id) === id);
	if (!item) {
		log(`  ${id} not in history (deleted, or open but unidentifiable); not resuming`);
		return false;
	}
	const title = text(item.title);
	const open = (await openThreads()) ?? [];
	const same = open.filter((t) => {
		const label = bareLabel(t.label);
		return label.length >= 8 && title.startsWith(label);
	});
	if (same.length === 1) {
		log(`  already open as "${same[0].label}" (${same[0].tid}); delivering there instead of resuming a duplicate`);
		return focusAndDeliver({ tid: same[0].tid }, prompt, submit, log);
	}
	if (same.length > 1) log(`  warning: ${same.length} open threads carry the title "${title}"; resuming it`);
	const resumed = await control('/ai-threads/resume', { ai, id });
	if (resumed.ok !== true) {
		log(`  resume failed (${errorOf(resumed)})`);
		return false;
	}
	let found: ThreadRow | undefined;
	for (let i = 0; i < AI_THREAD_TIMING.resumePolls && !found; i++) {
		found = (await openThreads())?.find((t) => t.sid === id);
		if (!found) await sleep(AI_THREAD_TIMING.resumeEveryMs);
	}
	found ??= ((await openThreads()) ?? []).at(-1);
	if (!found) return deliver({ sid: id }, prompt, submit, log);
	return focusAndDeliver(found.tid ? { tid: found.tid } : { sid: id }, prompt, submit, log);
}

async function tagThread(ai: string, sid: string, tag: string): Promise<void> {
	await control('/ai-threads/tag', { ai, sid, add: [tag] });
}

/** Looks for the app's own thread; true when a found thread got the prompt. */
async function existingThread(app: DockApp, tag: string, prompt: string, submit: boolean, log: Log): Promise<boolean> {
	const repo = app.wiki_repo;
	const open = (await openThreads()) ?? [];
	const byTag = open.find((t) => t.tags.includes(tag));
	if (byTag) {
		log(`$ [TD] found open thread by tag "${tag}"`);
		if (byTag.sid) remember(repo, byTag.sid, byTag.ai);
		return focusAndDeliver(byTag.tid ? { tid: byTag.tid } : { sid: byTag.sid }, prompt, submit, log);
	}
	const known = rememberedThread(repo);
	if (known) {
		log(`$ [TD] /ai-threads/run-prompt sid=${known.sid} (this app's thread, cached)`);
		const there = open.find((t) => t.sid === known.sid);
		let ok: boolean;
		if (there) ok = await focusAndDeliver(there.tid ? { tid: there.tid } : { sid: known.sid }, prompt, submit, log);
		else {
			log(`  not open; resuming it from history (ai=${known.ai}, id=${known.sid})`);
			ok = await resumeAndDeliver(known.ai, known.sid, prompt, submit, log);
		}
		if (ok) {
			await tagThread(known.ai, known.sid, tag);
			return true;
		}
	}
	const history = await control(`/ai-threads/history?tag=${encodeURIComponent(tag)}`);
	const tagged = (Array.isArray(history.items) ? history.items : [])
		.map(asRecord)
		.filter((i) => Array.isArray(i.tags) && i.tags.includes(tag) && text(i.id))
		.sort((a, b) => (Number(b.updated_ms) || 0) - (Number(a.updated_ms) || 0))[0];
	if (tagged) {
		const ai = text(tagged.ai) || 'claude';
		log(`  found in history by tag "${tag}" (ai=${ai}); resuming`);
		if (await resumeAndDeliver(ai, text(tagged.id), prompt, submit, log)) {
			remember(repo, text(tagged.id), ai);
			return true;
		}
	}
	const label = text(readJson<JsonRecord>(THREAD_LABELS_KEY, {})[repo]);
	if (label) {
		log(`$ [TD] /ai-threads/inject label="${label}" (this app's thread, legacy name match)`);
		if ((await control('/ai-threads/inject', { label, prompt, submit })).ok === true) return true;
	}
	return false;
}

/** Until a new thread has a session id: then it is remembered, and a pending rename retried. */
async function watchForSession(repo: string, tid: string, name: string, renamePending: boolean): Promise<void> {
	for (let i = 0; i < AI_THREAD_TIMING.watchChecks; i++) {
		await sleep(AI_THREAD_TIMING.watchEveryMs);
		const open = await openThreads();
		if (!open) continue;
		const row = open.find((t) => t.tid === tid);
		if (!row) return;
		if (!row.sid) continue;
		remember(repo, row.sid, row.ai);
		if (renamePending) await control('/ai-threads/rename', { ai: row.ai, sid: row.sid, name });
		return;
	}
}

/** Opens a new thread tagged for the app, names it after the tab and delivers the prompt. */
async function newThread(app: DockApp, tag: string, name: string, prompt: string, submit: boolean, log: Log): Promise<boolean> {
	log("$ [TD] /ai-threads/new (no type: the user's default_ai decides)");
	const before = (await openThreads()) ?? [];
	const opened = await control('/ai-threads/new', { tags: [tag], name });
	if (opened.ok !== true) {
		log(`✗ could not open a thread: ${errorOf(opened)}`);
		return false;
	}
	const nameStaged = opened.name_staged === true || text(opened.staged_name) !== '';
	const notes = [
		opened.from_default === true ? 'your default AI' : '',
		nameStaged ? 'name staged' : '',
		opened.tags_staged === true ? 'tags staged' : ''
	].filter(Boolean);
	log(`  opened a ${text(opened.type) || 'default'} thread${notes.length ? ` (${notes.join(', ')})` : ''}…`);
	let rows: ThreadRow[] = [];
	for (let i = 0; i < AI_THREAD_TIMING.newPolls; i++) {
		rows = (await openThreads()) ?? [];
		if (rows.length > before.length) break;
		await sleep(AI_THREAD_TIMING.newEveryMs);
	}
	const thread = rows.length > before.length ? (rows.find((t) => t.active && t.focused) ?? rows.find((t) => t.active) ?? rows.at(-1)) : undefined;
	if (!thread?.tid) {
		log('✗ could not resolve the new thread');
		return false;
	}
	let renamePending = false;
	if (!nameStaged) {
		const renamed = await control('/ai-threads/rename', { tid: thread.tid, name });
		if (renamed.ok !== true) {
			renamePending = true;
			log(`  rename to "${name}" pending: ${errorOf(renamed)}`);
		}
	}
	log(`$ [TD] /ai-threads/run-prompt tid=${thread.tid} (${prompt.length} chars, submit=${submit})`);
	await control('/ai-threads/focus', { tid: thread.tid, highlight: true });
	const sent = await control('/ai-threads/run-prompt', { tid: thread.tid, prompt, submit });
	if (sent.ok !== true) {
		log(`✗ delivery failed: ${errorOf(sent)}`);
		return false;
	}
	log('✓ prompt delivered (verified by run-prompt itself)');
	if (thread.sid) remember(app.wiki_repo, thread.sid, thread.ai);
	else {
		rememberLabel(app.wiki_repo, name);
		void watchForSession(app.wiki_repo, thread.tid, name, renamePending);
	}
	return true;
}

/** Manifests of version 1.1 and later stage their prompt unless they say otherwise. */
export function stagesByDefault(version: string | undefined): boolean {
	const m = /^(\d+)(?:\.(\d+))?/.exec(String(version ?? '').trim());
	if (!m) return false;
	const major = Number(m[1]);
	return major > 1 || (major === 1 && Number(m[2] ?? 0) >= 1);
}

/** Hands the app's prompt to its AI thread; `name` is the app's tab name. */
export async function runAiThread(app: DockApp, name: string, defaultPrompt: string, enabled: boolean, log: Log): Promise<boolean> {
	if (!enabled) {
		log('  (AI thread on launch is off in Dock settings; paste a phrase from the Say it strip into your thread)');
		return true;
	}
	const ai = asRecord(app.launch?.ai);
	const prompt = text(ai.prompt) || app.launch?.ai_prompt || defaultPrompt;
	const submit = ai.submit === undefined ? !stagesByDefault(app.dock_manifest) : ai.submit !== 'staged';
	const tag = `app:${app.wiki_repo}`;
	if (ai.thread === 'existing') {
		if (await existingThread(app, tag, prompt, submit, log)) return true;
		const fallback = text(ai.thread_fallback) || 'new';
		log(`  thread_fallback=${fallback}`);
		if (fallback === 'current') {
			const a = await control('/ai-threads/run-prompt', { prompt, submit });
			if (a.ok !== true) log(`✗ run-prompt failed: ${errorOf(a)}`);
			return a.ok === true;
		}
	}
	return newThread(app, tag, name, prompt, submit, log);
}
