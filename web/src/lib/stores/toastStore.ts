// The live toast stack, the notification history behind the bell and the signed-in user record.
// Toasts come from the native side (`td-toast`), the bridge app (also mirrored from the user's
// other machines) and the pages themselves.
import { get, writable } from 'svelte/store';
import { invoke } from '$lib/bridge';
import { asRecord, num, optStr, str, type JsonRecord } from '$lib/bridge/payload';

export type ToastType = 'info' | 'success' | 'warning' | 'error';
export const TOAST_TYPES: readonly ToastType[] = ['info', 'success', 'warning', 'error'];

export interface MachineIdentity {
	name?: string;
	model?: string;
	class?: string;
	color?: string;
	hue?: number;
	monogram?: string;
}

export interface Toast {
	id: number;
	message: string;
	type: ToastType;
	duration?: number;
	addedAt: number;
	detail?: string;
	source?: string;
	vbId?: string;
	identity?: MachineIdentity;
}

export interface Outcome {
	state: 'waiting' | 'decided' | 'closed' | 'expired';
	decision?: string;
	label?: string;
	where?: string;
	at: number;
}

/** What a permission request carries, on its record and on the history row it becomes. */
export interface PermissionFields {
	vbId?: string;
	identity?: MachineIdentity;
	permType?: string;
	reqKey?: string;
	command?: string;
	requester?: string;
	reqId?: string;
	choices?: { id: string; label: string }[];
}

export interface HistoryRow extends PermissionFields {
	id: number;
	at: number;
	type: ToastType;
	message: string;
	detail?: string;
	source?: string;
	kind: string;
	origin: string;
	remote: boolean;
	outcome?: Outcome;
}

export const HISTORY_KEY = 'td.toastHistory.v1';
export const SEEN_KEY = 'td.toastSeenAt.v1';
export const HISTORY_LIMIT = 100;
const DAY_MS = 24 * 60 * 60 * 1000;
const MIN_RELEASE_MS = 1500;

/** The signed-in user's cloud record (null while nobody is signed in). */
export const user = writable<JsonRecord | null>(null);

/** The bell's unread count; not stored, it starts at 0 on every page load. */
export const toastUnread = writable(0);

const trimmed = (v: unknown): string | undefined => {
	const t = typeof v === 'string' ? v.trim() : '';
	return t ? t : undefined;
};

/** An identity is kept only when it can be drawn: a colour or a numeric hue. */
export function identityOf(value: unknown): MachineIdentity | undefined {
	const rec = asRecord(value);
	const hue = num(rec, 'hue', NaN);
	const color = optStr(rec, 'color');
	if (!color && Number.isNaN(hue)) return undefined;
	const out: MachineIdentity = {};
	for (const k of ['name', 'model', 'class', 'monogram'] as const) {
		const v = optStr(rec, k);
		if (v !== undefined) out[k] = v;
	}
	if (color) out.color = color;
	if (!Number.isNaN(hue)) out.hue = hue;
	return out;
}

// ---- history ----

function storage(): Storage | null {
	try {
		return typeof localStorage === 'undefined' ? null : localStorage;
	} catch {
		return null;
	}
}

function loadHistory(): HistoryRow[] {
	try {
		const raw = storage()?.getItem(HISTORY_KEY);
		if (!raw) return [];
		const list = JSON.parse(raw);
		if (!Array.isArray(list)) return [];
		return list.filter((r) => r && typeof r === 'object' && typeof r.message === 'string').slice(0, HISTORY_LIMIT);
	} catch {
		return [];
	}
}

export const toastHistory = writable<HistoryRow[]>(loadHistory());

function saveHistory(rows: HistoryRow[]): void {
	try {
		storage()?.setItem(HISTORY_KEY, JSON.stringify(rows.slice(0, HISTORY_LIMIT)));
	} catch {
		// unwritable storage: the history lives in memory for this page
	}
}

function changeHistory(fn: (rows: HistoryRow[]) => HistoryRow[]): void {
	const rows = fn(get(toastHistory)).slice(0, HISTORY_LIMIT);
	toastHistory.set(rows);
	saveHistory(rows);
}

function prependRow(row: HistoryRow): void {
	changeHistory((rows) => [row, ...rows]);
}

const bumpUnread = (by: number) => toastUnread.update((n) => Math.max(0, n + by));

export function loadToastSeenAt(): number {
	try {
		const v = Number(storage()?.getItem(SEEN_KEY));
		return Number.isFinite(v) && v > 0 ? v : 0;
	} catch {
		return 0;
	}
}

export function saveToastSeenAt(at: number): void {
	try {
		storage()?.setItem(SEEN_KEY, String(at));
	} catch {
		// best effort
	}
}

/** Test hook: a fresh page's history as read from storage, with nothing live. */
export function reloadToastStateForTest(): void {
	for (const t of get(liveToasts)) clearTimer(t.id);
	liveToasts.set([]);
	toastHistory.set(loadHistory());
	toastUnread.set(0);
	nextId = 0;
}

// ---- live stack ----

const liveToasts = writable<Toast[]>([]);
interface Timer {
	handle: ReturnType<typeof setTimeout> | null;
	due: number;
	left: number;
}
const timers = new Map<number, Timer>();
let nextId = 0;

function clearTimer(id: number): void {
	const t = timers.get(id);
	if (t?.handle) clearTimeout(t.handle);
	timers.delete(id);
}

function arm(id: number, ms: number): void {
	clearTimer(id);
	timers.set(id, { handle: setTimeout(() => remove(id), ms), due: Date.now() + ms, left: ms });
}

function add(
	message: string,
	type: ToastType = 'info',
	duration: number | undefined = 3000,
	detail?: string,
	source?: string,
	origin?: string,
	vbId?: string,
	identity?: MachineIdentity
): number {
	const id = nextId++;
	const now = Date.now();
	const toast: Toast = { id, message, type, duration, addedAt: now };
	const d = trimmed(detail);
	const s = trimmed(source);
	const v = trimmed(vbId);
	const ident = identity ? identityOf(identity) : undefined;
	if (d) toast.detail = d;
	if (s) toast.source = s;
	if (v) toast.vbId = v;
	if (ident) toast.identity = ident;
	liveToasts.update((list) => [...list, toast]);
	const o = origin ?? '';
	const row: HistoryRow = { id, at: now, type, message, kind: 'toast', origin: o, remote: o !== '' };
	if (d) row.detail = d;
	if (s) row.source = s;
	if (v) row.vbId = v;
	if (ident) row.identity = ident;
	prependRow(row);
	bumpUnread(1);
	if (typeof duration === 'number' && duration > 0) arm(id, duration);
	return id;
}

function remove(id: number): void {
	clearTimer(id);
	liveToasts.update((list) => list.filter((t) => t.id !== id));
}

function removeByVbId(vbId: string): void {
	for (const t of get(liveToasts)) if (t.vbId === vbId) remove(t.id);
}

function hold(id: number): void {
	const t = timers.get(id);
	if (!t || !t.handle) return;
	clearTimeout(t.handle);
	t.handle = null;
	t.left = Math.max(0, t.due - Date.now());
}

function release(id: number): void {
	const t = timers.get(id);
	if (!t || t.handle) return;
	arm(id, Math.max(t.left, MIN_RELEASE_MS));
}

/** Toasts that stay until dismissed go when the user clicks elsewhere (not the one just added). */
function removeSticky(now = Date.now()): void {
	for (const t of get(liveToasts)) {
		const sticky = !(typeof t.duration === 'number' && t.duration > 0);
		if (sticky && (!t.addedAt || now - t.addedAt > 100)) remove(t.id);
	}
}

export const toastStore = {
	subscribe: liveToasts.subscribe,
	add,
	success: (message: string, duration = 3000) => add(message, 'success', duration),
	error: (message: string, duration = 3000) => add(message, 'error', duration),
	info: (message: string, duration = 3000) => add(message, 'info', duration),
	warning: (message: string, duration = 3000) => add(message, 'warning', duration),
	remove,
	removeByVbId,
	hold,
	release,
	removeSticky,
	addToast: (type: ToastType, message: string, duration = 5000) => String(add(message, type, duration)),
	removeToast: (id: string) => remove(Number(id))
};

// ---- history rows without a live toast ----

export function recordNote(type: ToastType, message: string, detail?: string, source?: string): void {
	const now = Date.now();
	const row: HistoryRow = { id: -now, at: now, type, message, kind: 'toast', origin: '', remote: false };
	const d = trimmed(detail);
	const s = trimmed(source);
	if (d) row.detail = d;
	if (s) row.source = s;
	prependRow(row);
	bumpUnread(1);
}

export interface PermissionRecord extends PermissionFields {
	kind?: string;
	message: string;
	detail?: string;
	source?: string;
	origin?: string;
}

/** Adds a permission row unless one for the same request still waits. Unread rises only with a new row. */
export function recordPermission(record: PermissionRecord): boolean {
	const now = Date.now();
	const notice = record.kind === 'notice';
	if (!notice && record.reqKey && get(toastHistory).some((r) => r.reqKey === record.reqKey && r.outcome?.state === 'waiting')) {
		return false;
	}
	const row: HistoryRow = {
		id: -(now % 1e9) - Math.floor(Math.random() * 1000),
		at: now,
		type: notice ? 'info' : 'warning',
		message: record.message,
		kind: record.kind ?? 'permission',
		source: trimmed(record.source) ?? 'Velk Bridge',
		origin: record.origin ?? '',
		remote: !!record.origin,
		outcome: { state: notice ? 'closed' : 'waiting', at: now }
	};
	const d = trimmed(record.detail);
	if (d) row.detail = d;
	for (const k of ['vbId', 'permType', 'reqKey', 'command', 'requester', 'reqId'] as const) {
		if (record[k] !== undefined) row[k] = record[k];
	}
	if (record.identity) row.identity = record.identity;
	if (record.choices?.length) row.choices = record.choices;
	prependRow(row);
	bumpUnread(1);
	return true;
}

const DECISION_LABELS: [string[], string][] = [
	[['allow_once', 'granted', 'approved', 'once', 'allow'], 'Allowed once'],
	[['allow_1h'], 'Allowed 1 hour'],
	[['allow_24h'], 'Allowed 24 hours'],
	[['bypass_while_running', 'auto', 'bypass'], 'Auto mode'],
	[['deny', 'denied'], 'Denied'],
	[['trust', 'trusted'], 'Trusted'],
	[['expired', 'timeout'], 'Expired'],
	[['self-heal'], 'Decided elsewhere'],
	[['vb', 'velk-bridge'], 'Unanswered, closed by Velk Bridge'],
	[['dismiss', 'dismissed', 'closed'], 'Closed']
];

export function decisionLabel(word: string | undefined | null): string {
	const w = String(word ?? '').toLowerCase();
	if (!w) return '';
	for (const [words, label] of DECISION_LABELS) if (words.includes(w)) return label;
	return String(word);
}

export function setPermissionOutcome(reqKey: string, outcome: Partial<Outcome>): void {
	const rows = get(toastHistory);
	const idx = rows.findIndex((r) => r.reqKey === reqKey);
	if (idx < 0) return;
	const row = rows[idx];
	if (row.outcome?.state === 'decided' && row.outcome.where === 'here') return;
	const wasWaiting = row.outcome?.state === 'waiting';
	const next: Outcome = {
		state: outcome.state ?? 'decided',
		decision: outcome.decision ?? '',
		label: outcome.label || decisionLabel(outcome.decision),
		where: outcome.where ?? '',
		at: outcome.at ?? Date.now()
	};
	changeHistory((list) => list.map((r, i) => (i === idx ? { ...r, outcome: next } : r)));
	if (wasWaiting) bumpUnread(-1);
}

/** Closes waiting rows that are older than a day or whose request is no longer live. */
export function reconcileWaiting(liveKeys?: Iterable<string> | null, now = Date.now()): number {
	const live = liveKeys ? new Set(liveKeys) : null;
	let changed = 0;
	const rows = get(toastHistory).map((r) => {
		if (r.outcome?.state !== 'waiting') return r;
		const old = now - r.at > DAY_MS;
		const gone = live !== null && !!r.reqKey && !live.has(r.reqKey);
		if (!old && !gone) return r;
		changed++;
		return {
			...r,
			outcome: { state: 'expired' as const, decision: 'unknown', label: 'No longer pending, answer unknown', where: '', at: now }
		};
	});
	if (changed) changeHistory(() => rows);
	return changed;
}

function dispatchResolved(reqKey: string): void {
	try {
		window.dispatchEvent(new CustomEvent('td-permission-row-resolved', { detail: { reqKey } }));
	} catch {
		// no window (tests of logic only)
	}
}

export async function resolveWaitingRow(row: HistoryRow, action: string): Promise<{ ok: boolean; note: string }> {
	if (!row.reqKey || !row.reqId) return { ok: false, note: 'This row has no request id to answer.' };
	let answer: JsonRecord = {};
	let relayed = false;
	try {
		answer = asRecord(await invoke('resolve_permission_detail', { id: row.reqId, action }));
		relayed = answer.relayed === true;
	} catch {
		relayed = false;
	}
	if (!relayed) {
		return {
			ok: false,
			note: 'Could not reach Velk Bridge to deliver your choice. Try again, or answer on the desktop notification.'
		};
	}
	const applied = str(answer, 'applied').toLowerCase();
	const code = str(answer, 'errorCode').toLowerCase();
	const gone = applied === 'already_resolved' || ['not_pending', 'unknown', 'no_such', 'missing', 'expired'].some((w) => code.includes(w));
	if (gone) {
		setPermissionOutcome(row.reqKey, {
			state: 'closed',
			decision: 'unknown',
			label: 'Settled on another surface first, answer unknown',
			where: 'elsewhere'
		});
		dispatchResolved(row.reqKey);
		return { ok: true, note: 'Velk Bridge no longer had this request: it was settled on another surface first.' };
	}
	const a = action.toLowerCase();
	const ownLabel = a.startsWith('allow') || a === 'bypass_while_running' || a === 'trust';
	const chosen = ownLabel ? '' : (row.choices?.find((c) => c.id === action)?.label ?? '');
	setPermissionOutcome(row.reqKey, { state: 'decided', decision: action, where: 'here', label: chosen });
	dispatchResolved(row.reqKey);
	return { ok: true, note: '' };
}

export function ackToast(vbId: string, ack = 'clicked', ackedOn = ''): boolean {
	const seenAt = loadToastSeenAt();
	const now = Date.now();
	let matched = false;
	let changed = false;
	let unreadDrop = 0;
	const rows = get(toastHistory).map((r) => {
		if (!vbId || r.vbId !== vbId) return r;
		matched = true;
		const o = r.outcome;
		if (o && (o.state === 'closed' || o.state === 'decided') && o.decision === ack) return r;
		changed = true;
		if (r.at > seenAt) unreadDrop++;
		const label = ack === 'dismissed' ? 'Dismissed' : ack === 'action' ? 'Answered' : 'Opened';
		return { ...r, outcome: { state: 'closed' as const, decision: ack, label, where: ackedOn ? `on ${ackedOn}` : 'here', at: now } };
	});
	if (changed) changeHistory(() => rows);
	if (unreadDrop) bumpUnread(-unreadDrop);
	return matched;
}

export function removeToastRecord(id: number, at: number): void {
	changeHistory((rows) => rows.filter((r) => !(r.id === id && r.at === at)));
}

export function clearToastHistory(): void {
	changeHistory(() => []);
	toastUnread.set(0);
}

export function markToastsRead(): void {
	toastUnread.set(0);
}
