// The AI threads panel's model: the census answer's groups and threads, their row keys, the
// filter that keeps a drag or a just-made move from flickering when a census lands, and the
// controller that reads the /ai-threads routes. Nothing is read before the user activates the
// panel: the first read only asks whether it is on.
import { writable, get, type Readable } from 'svelte/store';
import { asRecord, type JsonRecord } from '$lib/bridge/payload';
import { controlRequest } from '$lib/api/control';
import { initPorts } from '$lib/stores/portStore';
import { toastStore } from '$lib/stores/toastStore';
import { AGENTS, asPrompts, type PromptDef } from './menus';
import { renameOutcome, type Mismatch } from './report';

export interface Thread extends JsonRecord {
	sid?: string;
	tid?: string;
	label?: string;
	label_full?: string;
	type?: string;
	tui?: boolean;
	tab_index?: number;
	foreground?: boolean;
	active?: boolean;
	working?: { state?: string };
	tags?: string[];
	custom_name?: string;
	ai_title?: string;
	sid_source?: string;
	instantiated?: boolean;
	remote_control?: boolean;
	session_ambiguous?: boolean;
	promoted?: boolean;
	mention?: string;
	issues_queued?: number;
	wiki_repo?: string;
	wiki_repo_suggestion?: string;
}

export interface Group {
	group: number;
	focused: boolean;
	other_tabs: number;
	threads: Thread[];
}

export interface Row {
	key: string;
	thread: Thread;
}

export function asGroups(value: unknown): Group[] {
	if (!Array.isArray(value)) return [];
	return value.map((g) => {
		const r = asRecord(g);
		return {
			group: typeof r.group === 'number' ? r.group : 0,
			focused: r.focused === true,
			other_tabs: typeof r.other_tabs === 'number' ? r.other_tabs : 0,
			threads: Array.isArray(r.threads) ? (r.threads.map(asRecord) as Thread[]) : []
		};
	});
}

const baseKey = (t: Thread) => String(t.sid || t.tid || t.label || '');

/** Row keys of one group: sid, else tid, else label; repeats get "#dup" and a running number. */
export function rowKeys(threads: Thread[]): string[] {
	const seen = new Map<string, number>();
	return threads.map((t) => {
		const k = baseKey(t);
		const n = seen.get(k) ?? 0;
		seen.set(k, n + 1);
		return n === 0 ? k : `${k}#dup${n}`;
	});
}

export const labelOf = (t: Thread) => String(t.custom_name || t.label_full || t.label || t.tid || '');

/** Rows shown: kinds whose monitor flag is false are left out (a missing flag shows them). */
export function visibleRows(group: Group, monitor: Record<string, unknown>): Row[] {
	const keys = rowKeys(group.threads);
	return group.threads.map((thread, i) => ({ key: keys[i], thread })).filter((r) => monitor[String(r.thread.type ?? '')] !== false);
}

export interface PendingMove {
	group: number;
	key: string;
	to: number;
	deadline: number;
	labels: string[];
}

export interface FilterState {
	dragging: boolean;
	pending: PendingMove | null;
	deferred: Group[] | null;
}

const labelSet = (g: Group | undefined) => [...new Set((g?.threads ?? []).map((t) => String(t.label ?? '')))].sort();

/**
 * What a census shows: during a drag the current groups stay and the census waits; within a
 * pending move's deadline the moved group keeps the move (or stays as shown when its labels
 * changed); past the deadline the census is taken as it is and the move released.
 */
export function acceptCensus(incoming: Group[], current: Group[], state: FilterState, now: number): { groups: Group[]; state: FilterState; released: boolean } {
	if (state.dragging) return { groups: current, state: { ...state, deferred: incoming }, released: false };
	const p = state.pending;
	if (!p) return { groups: incoming, state, released: false };
	if (now > p.deadline) return { groups: incoming, state: { ...state, pending: null }, released: true };
	const groups = incoming.map((g) => {
		if (g.group !== p.group) return g;
		const labels = labelSet(g);
		if (labels.join('\u0000') !== p.labels.join('\u0000')) return current.find((c) => c.group === g.group) ?? g;
		const keys = rowKeys(g.threads);
		const from = keys.indexOf(p.key);
		if (from < 0) return g;
		const threads = g.threads.slice();
		const [moved] = threads.splice(from, 1);
		threads.splice(Math.min(p.to, threads.length), 0, moved);
		return { ...g, threads };
	});
	return { groups, state, released: false };
}

/** The row index a drop at pointer y lands on: the first row whose middle lies below it. */
export function dropSlot(midpoints: number[], y: number): number {
	const i = midpoints.findIndex((m) => m > y);
	return i < 0 ? midpoints.length : i;
}

/** The index a row moves to from a drop slot, or null when it would stay where it is. */
export function moveTarget(source: number, slot: number): number | null {
	const to = slot > source ? slot - 1 : slot;
	return to === source ? null : to;
}

export function captureLabels(g: Group): string[] {
	return labelSet(g);
}

export interface InstallConsole {
	lines: string[];
	running: boolean;
	ok: boolean | null;
}

export interface ThreadsTiming {
	waitRetryMs: number;
	intervalMs: number;
	installPollMs: number;
	installPolls: number;
	moveDeadlineMs: number;
}

export const DEFAULT_TIMING: ThreadsTiming = { waitRetryMs: 2000, intervalMs: 30000, installPollMs: 900, installPolls: 500, moveDeadlineMs: 8000 };

export interface ThreadsState {
	phase: 'checking' | 'gate' | 'starting' | 'running';
	gateError: string;
	groups: Group[];
	error: string;
	loading: boolean;
	scanning: boolean;
	settings: JsonRecord;
	history: JsonRecord[];
	consoles: Record<string, InstallConsole>;
	ghost: string | null;
	landed: string | null;
	message: string;
	prompts: PromptDef[];
	tools: JsonRecord | null;
	probing: boolean;
	walking: boolean;
	walkCurrent: string;
	mismatches: Mismatch[];
	resumingId: string;
	reopeningId: string;
}

export function createThreadsPanel(timing: ThreadsTiming = DEFAULT_TIMING) {
	const state = writable<ThreadsState>({
		phase: 'checking',
		gateError: '',
		groups: [],
		error: '',
		loading: true,
		scanning: false,
		settings: {},
		history: [],
		consoles: {},
		ghost: null,
		landed: null,
		message: '',
		prompts: [],
		tools: null,
		probing: false,
		walking: false,
		walkCurrent: '',
		mismatches: [],
		resumingId: '',
		reopeningId: ''
	});
	const patch = (p: Partial<ThreadsState>) => state.update((s) => ({ ...s, ...p }));
	let alive = true;
	let fresh = false;
	let seq: number | null = null;
	let signature = '';
	let filter: FilterState = { dragging: false, pending: null, deferred: null };
	let interval: ReturnType<typeof setInterval> | undefined;
	const timers = new Set<ReturnType<typeof setTimeout>>();
	const later = (fn: () => void, ms: number) => {
		const t = setTimeout(() => (timers.delete(t), alive && fn()), ms);
		timers.add(t);
	};
	const sleep = (ms: number) => new Promise<void>((r) => later(r, ms));
	let messageTimer: ReturnType<typeof setTimeout> | undefined;
	/** The toolbar message; it clears itself after `ms` (10 s unless told). */
	function say(message: string, ms = 10000): void {
		clearTimeout(messageTimer);
		patch({ message });
		if (message) messageTimer = setTimeout(() => alive && get(state).message === message && patch({ message: '' }), ms);
	}
	let lastRepoTs: unknown = undefined;
	let lastRepairTs: unknown = undefined;

	function publishOrder(): void {
		const s = get(state);
		(window as unknown as Record<string, unknown>).__aiThreadsOrder = s.groups.map((g) => ({ group: g.group, labels: g.threads.map((t) => String(t.label ?? '')), ghost: s.ghost, pending: filter.pending !== null }));
	}

	function take(incoming: Group[]): void {
		const r = acceptCensus(incoming, get(state).groups, filter, Date.now());
		filter = r.state;
		patch({ groups: r.groups, ...(r.released ? { ghost: null } : {}) });
		publishOrder();
	}

	async function refresh(): Promise<void> {
		const path = fresh ? '/ai-threads?fresh=1' : '/ai-threads';
		fresh = false;
		try {
			const a = asRecord(await controlRequest(path, undefined, 'GET'));
			patch({ scanning: a.scanning === true, walkCurrent: typeof a.walk_current === 'string' ? a.walk_current : '' });
			if (a.ok === true) {
				take(asGroups(a.groups));
				patch({ error: '' });
			} else patch({ error: typeof a.error === 'string' && a.error ? a.error : 'census failed' });
		} catch (e) {
			patch({ error: e instanceof Error ? e.message : String(e) });
		}
		patch({ loading: false });
	}

	function freshSoon(ms: number): void {
		fresh = true;
		later(() => void refresh(), ms);
	}

	async function loadHistory(): Promise<void> {
		try {
			const a = asRecord(await controlRequest('/ai-threads/history', undefined, 'GET'));
			if (Array.isArray(a.items)) patch({ history: a.items.map(asRecord) });
		} catch {
			// the list stays as it was
		}
	}

	async function loadSettings(): Promise<void> {
		try {
			const a = asRecord(await controlRequest('/ai-threads/settings', undefined, 'GET'));
			patch({ settings: asRecord(a.settings ?? a) });
		} catch {
			// defaults stay
		}
	}

	function noticeWaitNews(a: JsonRecord): void {
		const repo = asRecord(a.repo_suggested);
		if (repo.ts !== undefined && repo.ts !== lastRepoTs) {
			lastRepoTs = repo.ts;
			if (typeof repo.repo === 'string' && repo.repo) toastStore.info(`A thread just created wiki repo ${repo.repo}. Right-click its row to associate it, and new issues on that repo will queue there.`, 10000);
		}
		const fix = asRecord(a.codex_repaired);
		if (fix.ts !== undefined && fix.ts !== lastRepairTs) {
			lastRepairTs = fix.ts;
			const n = typeof fix.count === 'number' ? fix.count : 0;
			if (n > 0) toastStore.info(`Codex's UI failed at startup (a Codex bug when tabs restore slowly). Repaired ${n} Codex tab${n === 1 ? '' : 's'} automatically; your conversations are unchanged.`, 9000);
		}
	}

	async function loadPrompts(): Promise<void> {
		try {
			const a = asRecord(await controlRequest('/ai-threads/prompts', undefined, 'GET'));
			patch({ prompts: asPrompts(a.prompts) });
		} catch {
			// no prompt items
		}
	}

	async function loadTools(fresh = false): Promise<void> {
		patch({ probing: true });
		try {
			const a = asRecord(await controlRequest(fresh ? '/ai-threads/tools?fresh=1' : '/ai-threads/tools', undefined, 'GET'));
			if (a.ok === true) patch({ tools: a });
			else toastStore.error(typeof a.error === 'string' && a.error ? a.error : 'tools probe failed', 5000);
		} catch (e) {
			toastStore.error(e instanceof Error ? e.message : String(e), 5000);
		}
		patch({ probing: false });
	}

	async function waitLoop(): Promise<void> {
		while (alive) {
			try {
				const a = asRecord(await controlRequest(`/ai-threads/wait?since=${seq ?? 0}`, undefined, 'GET'));
				if (typeof a.seq === 'number') seq = a.seq;
				noticeWaitNews(a);
				if (a.ok === true && Array.isArray(a.groups)) {
					take(asGroups(a.groups));
					patch({ scanning: a.scanning === true, walkCurrent: typeof a.walk_current === 'string' ? a.walk_current : '', error: '' });
					const sig = get(state)
						.groups.flatMap((g) => g.threads.map((t) => String(t.sid || t.tid || '')))
						.sort()
						.join('|');
					if (sig !== signature) {
						signature = sig;
						void loadHistory();
					}
				} else await sleep(timing.waitRetryMs);
			} catch {
				await sleep(timing.waitRetryMs);
			}
		}
	}

	async function startMachinery(): Promise<void> {
		patch({ phase: 'running' });
		await refresh();
		void loadPrompts();
		void loadSettings().then(() => loadTools());
		void loadHistory();
		void waitLoop();
		interval = setInterval(() => {
			void refresh();
			void loadHistory();
		}, timing.intervalMs);
	}

	async function start(): Promise<void> {
		await initPorts();
		if (!alive) return;
		try {
			const a = asRecord(await controlRequest('/ai-threads', undefined, 'GET'));
			if (a.activated === false) return patch({ phase: 'gate', loading: false });
		} catch {
			return patch({ phase: 'gate', loading: false });
		}
		await startMachinery();
	}

	async function activate(): Promise<void> {
		if (get(state).phase === 'starting') return;
		patch({ phase: 'starting', gateError: '' });
		try {
			await controlRequest('/ai-threads/activate', undefined, 'POST');
			await startMachinery();
		} catch (e) {
			patch({ phase: 'gate', gateError: 'Could not start AI Threads: ' + (e instanceof Error ? e.message : String(e)) });
		}
	}

	function focus(groupIndex: number, key: string): void {
		const s = get(state);
		let target: Thread | null = null;
		const groups = s.groups.map((g) => {
			const keys = rowKeys(g.threads);
			const inGroup = keys.indexOf(key) >= 0 && g.group === groupIndex;
			return {
				...g,
				focused: g.group === groupIndex,
				threads: g.threads.map((t, i) => {
					const me = inGroup && keys[i] === key;
					if (me) target = t;
					return { ...t, foreground: me, active: inGroup ? me : t.active };
				})
			};
		});
		patch({ groups });
		const t = target as Thread | null;
		if (!t) return;
		void controlRequest('/ai-threads/focus', { sid: t.sid, tid: t.tid, label: t.label }).catch(() => {});
		freshSoon(700);
	}

	function setDragging(on: boolean): void {
		filter = { ...filter, dragging: on };
		if (!on && filter.deferred) {
			const d = filter.deferred;
			filter = { ...filter, deferred: null };
			take(d);
		}
	}

	/** Moves a row from its index to a drop slot in its group, and asks the editor to follow. */
	async function reorder(groupIndex: number, from: number, slot: number, monitor: Record<string, unknown> = {}): Promise<void> {
		filter = { ...filter, dragging: false };
		const g = get(state).groups.find((x) => x.group === groupIndex);
		if (!g) return;
		const rows = visibleRows(g, monitor);
		const to = moveTarget(from, slot);
		const source = rows[from];
		if (to === null || !source) return;
		const anchor = rows[Math.min(to, rows.length - 1)];
		const toIndex = typeof anchor.thread.tab_index === 'number' ? anchor.thread.tab_index : to;
		const labels = captureLabels(g);
		const threads = g.threads.filter((t) => t !== source.thread);
		const at = threads.indexOf(anchor.thread);
		threads.splice(to > from ? at + 1 : at, 0, source.thread);
		const posInGroup = threads.indexOf(source.thread);
		filter = { dragging: false, deferred: null, pending: { group: groupIndex, key: rowKeys(g.threads)[g.threads.indexOf(source.thread)], to: posInGroup, deadline: Date.now() + timing.moveDeadlineMs, labels } };
		patch({ groups: get(state).groups.map((x) => (x.group === groupIndex ? { ...x, threads } : x)), ghost: source.key });
		publishOrder();
		let a: JsonRecord = {};
		try {
			a = asRecord(await controlRequest('/ai-threads/reorder', { tid: source.thread.tid, to_index: toIndex }));
		} catch (e) {
			a = { ok: false, error: e instanceof Error ? e.message : String(e) };
		}
		filter = { ...filter, pending: null };
		if (a.ok === true) {
			patch({ ghost: null, landed: source.key });
			later(() => patch({ landed: null }), 360);
			fresh = true;
			await refresh();
		} else {
			patch({ ghost: null });
			fresh = true;
			await refresh();
			toastStore.error(typeof a.error === 'string' && a.error ? a.error : 'could not reorder the tab', 5000);
		}
		publishOrder();
	}

	async function newThread(type: string, tui = false): Promise<void> {
		const name = AGENTS.find((a) => a.kind === type)?.short ?? type;
		if (tui) toastStore.info(`Opening the ${name} CLI in a terminal tab…`, 5000);
		else {
			toastStore.info(`Opening a new ${type} thread…`, 5000);
			say(`Opening ${type}...`, 20000);
		}
		let a: JsonRecord;
		try {
			a = asRecord(await controlRequest(tui ? '/ai-threads/new-tui' : '/ai-threads/new', { type }));
		} catch (e) {
			a = { ok: false, error: e instanceof Error ? e.message : String(e) };
		}
		const err = typeof a.error === 'string' && a.error ? a.error : '';
		if (a.ok === true) {
			if (!tui) say('');
			if (asRecord(a.result).promoted_existing === true) toastStore.info('Your ongoing Codex chat kept its own tab; a fresh one opened next to it.', 7000);
		} else if (tui) toastStore.error(`${name} TUI: ${err || 'could not open the terminal'}`, 6000);
		else {
			say(`${type}: ${err || 'failed'}`);
			toastStore.error(`${type}: ${err || 'could not open a new thread'}`, 6000);
		}
		freshSoon(1500);
	}

	async function closeThread(t: Thread): Promise<void> {
		try {
			const a = asRecord(await controlRequest('/ai-threads/close', { sid: t.sid, tid: t.tid, label: t.label }));
			if (a.ok === true) toastStore.success(`Closed "${typeof a.closed === 'string' && a.closed ? a.closed : t.label}"`, 4000);
			else toastStore.error(typeof a.error === 'string' && a.error ? a.error : 'close failed', 5000);
		} catch (e) {
			toastStore.error(e instanceof Error ? e.message : String(e), 5000);
		}
		later(() => void loadHistory(), 2000);
		freshSoon(700);
	}

	async function rename(t: Thread, name: string): Promise<void> {
		try {
			const a = asRecord(await controlRequest('/ai-threads/rename', { tid: t.tid, name }));
			if (a.ok === true) {
				const r = renameOutcome(a, name);
				if (r.warn) toastStore.warning(r.text, 8000);
				else toastStore.success(r.text, 5000);
				void loadHistory();
			} else toastStore.error(typeof a.error === 'string' && a.error ? a.error : 'rename failed', 5000);
		} catch (e) {
			toastStore.error(e instanceof Error ? e.message : String(e), 5000);
		}
		freshSoon(400);
	}

	async function saveSettings(partial: JsonRecord): Promise<void> {
		try {
			const a = asRecord(await controlRequest('/ai-threads/settings', partial));
			// The answer carries the record as saved, also when the save failed.
			patch({ settings: { ...get(state).settings, ...asRecord(a.settings ?? partial) } });
			if (a.ok === false) toastStore.error(typeof a.error === 'string' && a.error ? a.error : 'could not save the settings', 5000);
		} catch (e) {
			toastStore.error(e instanceof Error ? e.message : String(e), 5000);
		}
	}

	/** Runs an install or uninstall and follows its log in the target's console. */
	async function install(target: string, mode: 'install' | 'uninstall'): Promise<void> {
		const owner = target === 'hook' ? 'claude' : target;
		if (get(state).consoles[owner]?.running) return;
		const seed = `$ ${mode} ${target}`;
		const put = (c: InstallConsole) => patch({ consoles: { ...get(state).consoles, [owner]: c } });
		let con: InstallConsole = { lines: [seed], running: true, ok: null };
		put(con);
		let a: JsonRecord;
		try {
			a = asRecord(await controlRequest(`/ai-threads/${mode}`, { target }));
		} catch (e) {
			a = { ok: false, error: e instanceof Error ? e.message : String(e) };
		}
		if (a.ok !== true || typeof a.job !== 'string') {
			put({ lines: [...con.lines, typeof a.error === 'string' && a.error ? a.error : 'failed to start'], running: false, ok: false });
			return;
		}
		let from = 0;
		let first = true;
		for (let i = 0; i < timing.installPolls && alive; i++) {
			await sleep(timing.installPollMs);
			let log: JsonRecord;
			try {
				log = asRecord(await controlRequest(`/ai-threads/install/log?job=${encodeURIComponent(a.job)}&from=${from}`, undefined, 'GET'));
			} catch {
				break;
			}
			if (log.ok !== true) break;
			let lines = Array.isArray(log.lines) ? log.lines.map(String) : [];
			if (first && lines[0] === seed) lines = lines.slice(1);
			first = false;
			con = { ...con, lines: [...con.lines, ...lines] };
			if (typeof log.next === 'number') from = log.next;
			if (log.done === true) {
				con = { ...con, running: false, ok: log.result_ok === true };
				put(con);
				break;
			}
			put(con);
		}
		if (con.running) put({ ...con, running: false });
		void loadSettings();
		void loadTools(true);
	}

	function destroy(): void {
		alive = false;
		clearInterval(interval);
		clearTimeout(messageTimer);
		for (const t of timers) clearTimeout(t);
		timers.clear();
	}

	return {
		state: { subscribe: state.subscribe } as Readable<ThreadsState>,
		start,
		activate,
		refresh,
		scanNow: async () => {
			patch({ message: 'Scanning...' });
			fresh = true;
			await refresh();
			patch({ message: '' });
		},
		focus,
		setDragging,
		reorder,
		newThread,
		closeThread,
		rename,
		saveSettings,
		install,
		loadHistory,
		loadTools,
		destroy,
		/** What the row and toolbar actions build on. */
		ctx: {
			state,
			patch,
			say,
			later,
			sleep,
			freshSoon,
			refreshFresh: async () => {
				fresh = true;
				await refresh();
			},
			alive: () => alive
		}
	};
}

export type ThreadsPanel = ReturnType<typeof createThreadsPanel>;
