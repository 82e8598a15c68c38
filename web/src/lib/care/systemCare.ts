// The host upkeep conditions the native side found (updates waiting, low disk, a restart
// needed ...) and the action the user picks for one of them.
import { writable } from 'svelte/store';
import { isInsideShell, listen } from '$lib/bridge';
import { asRecord, type JsonRecord } from '$lib/bridge/payload';
import { controlUrl } from '$lib/stores/portStore';
import { recordNote } from '$lib/stores/toastStore';

export interface CareCondition extends JsonRecord {
	id: string;
	key: string;
	title: string;
	message: string;
}

export const careConditions = writable<CareCondition[]>([]);
export const carePending = writable<CareCondition[]>([]);
export const careRunning = writable<{ action: string; percent: number } | null>(null);
export const careResult = writable<{ id: string; ok: boolean; text: string } | null>(null);

export const RECORDED_KEY = 'td.systemCare.recorded';
const NONCE_ACTIONS = new Set(['relogin', 'reboot', 'restart-tessaren']);

const conditions = (v: unknown): CareCondition[] =>
	Array.isArray(v) ? v.filter((c): c is CareCondition => !!c && typeof c === 'object' && typeof (c as JsonRecord).key === 'string') : [];

async function request(path: string, body?: unknown): Promise<JsonRecord> {
	const r = await fetch(`${controlUrl()}${path}`, {
		method: body === undefined ? 'GET' : 'POST',
		cache: 'no-store',
		headers: body === undefined ? undefined : { 'Content-Type': 'application/json' },
		body: body === undefined ? undefined : JSON.stringify(body)
	});
	return asRecord(await r.json());
}

export async function loadCare(fresh = false): Promise<void> {
	try {
		const a = await request(`/system/care${fresh ? '?fresh=1' : ''}`);
		if (!a.ok) return;
		careConditions.set(conditions(a.conditions));
		carePending.set(conditions(a.pending));
		const running = asRecord(a.running);
		careRunning.set(typeof running.action === 'string' ? { action: running.action, percent: Number(running.percent) || 0 } : null);
	} catch {
		// keep the last state
	}
}

/** Writes each condition into the bell once; the newest 50 keys are remembered. */
export function recordConditions(list: CareCondition[]): void {
	let seen: string[] = [];
	try {
		const v = JSON.parse(localStorage.getItem(RECORDED_KEY) ?? '[]');
		seen = Array.isArray(v) ? v.filter((k) => typeof k === 'string') : [];
	} catch {
		seen = [];
	}
	let changed = false;
	for (const c of list) {
		if (seen.includes(c.key)) continue;
		recordNote(c.id === 'restart' || c.id === 'disk' ? 'warning' : 'info', String(c.title ?? ''), String(c.message ?? ''), 'System Care');
		seen.push(c.key);
		changed = true;
	}
	if (!changed) return;
	try {
		localStorage.setItem(RECORDED_KEY, JSON.stringify(seen.slice(-50)));
	} catch {
		// storage is best effort
	}
}

let listening = false;

export async function listenCare(): Promise<void> {
	if (listening || !isInsideShell()) return;
	listening = true;
	await loadCare();
	let pending: CareCondition[] = [];
	carePending.subscribe((p) => (pending = p))();
	recordConditions(pending);
	try {
		await listen('td-system-care', (ev) => {
			const p = asRecord(ev.payload);
			carePending.set(conditions(p.pending));
			recordConditions(conditions(p.fresh));
			void loadCare();
		});
		await listen('td-system-care-progress', (ev) => {
			const p = asRecord(ev.payload);
			careRunning.set({ action: String(p.action ?? ''), percent: typeof p.percent === 'number' ? p.percent : 0 });
		});
		await listen('td-system-care-result', (ev) => {
			const p = asRecord(ev.payload);
			careRunning.set(null);
			careResult.set({ id: 'updates', ok: p.ok === true, text: String(p.text ?? p.result ?? '') });
		});
	} catch {
		// outside the shell nothing pushes
	}
}

let acting = false;

/** Runs the action the user picked; one at a time, and never on its own. */
export async function careAct(action: string, id: string): Promise<void> {
	if (acting) return;
	acting = true;
	careResult.set(null);
	try {
		const body: JsonRecord = { id };
		if (NONCE_ACTIONS.has(action)) body.nonce = (await request('/system/nonce')).nonce;
		const a = await request(`/system/care/${encodeURIComponent(action)}`, body);
		if (a.started) careRunning.set({ action, percent: 0 });
		else {
			const text = typeof a.result === 'string' ? a.result : typeof a.error === 'string' ? a.error : a.ok ? 'Done.' : 'That did not work.';
			careResult.set({ id, ok: a.ok === true, text });
			if (!NONCE_ACTIONS.has(action)) await loadCare();
		}
	} catch (e) {
		careResult.set({ id, ok: false, text: (e as Error).message });
	} finally {
		acting = false;
	}
}

export async function careLater(id: string): Promise<void> {
	carePending.update((list) => list.filter((c) => c.id !== id));
	try {
		await request('/system/care/later', { id });
	} catch {
		// the native side asks again later
	}
}
