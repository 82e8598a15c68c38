// What the notification bell shows of the toast history: the filters, the age of a row, the
// outcome pill and where the outcome was given.
import type { HistoryRow } from '$lib/stores/toastStore';

export type BellFilter = 'all' | 'waiting' | 'approvals' | 'toasts';
export const BELL_FILTERS: ReadonlyArray<[BellFilter, string]> = [
	['all', 'All'],
	['waiting', 'Waiting'],
	['approvals', 'Approvals'],
	['toasts', 'Toasts']
];
export const KIND_LABELS: Record<string, string> = { approval: 'Approval', decision: 'Decision', notice: 'Notice', toast: 'Toast' };

export const kindOf = (r: HistoryRow) => r.kind || 'toast';
export const isWaiting = (r: HistoryRow) => (r.outcome?.state ?? 'closed') === 'waiting';

export function rowsFor(rows: HistoryRow[], filter: BellFilter): HistoryRow[] {
	if (filter === 'waiting') return rows.filter(isWaiting);
	if (filter === 'approvals') return rows.filter((r) => kindOf(r) !== 'toast');
	if (filter === 'toasts') return rows.filter((r) => kindOf(r) === 'toast');
	return rows;
}

export const badgeText = (waiting: number) => (waiting > 99 ? '99+' : String(waiting));

export function bellTitle(waiting: number, total: number): string {
	if (waiting > 0) return `${waiting} waiting for you`;
	if (total > 0) return `${total} recent notifications`;
	return 'No notifications yet';
}

export function ageText(at: number, now: number): string {
	const s = Math.max(0, Math.round((now - at) / 1000));
	if (s < 45) return 'just now';
	const m = Math.round(s / 60);
	if (m < 60) return `${m}m ago`;
	const h = Math.round(m / 60);
	if (h < 24) return `${h}h ago`;
	return `${Math.round(h / 24)}d ago`;
}

export type PillStyle = 'waiting' | 'muted' | 'refused' | 'accepted';

export function outcomePill(r: HistoryRow): { text: string; style: PillStyle } | null {
	const o = r.outcome;
	if (kindOf(r) === 'toast' || !o) return null;
	let text: string;
	if (o.state === 'waiting') text = 'Waiting';
	else if (o.state === 'expired') text = o.label || 'Expired';
	else if (o.state === 'closed') text = o.label || 'Closed';
	else text = o.label || 'Decided';
	const decision = String(o.decision ?? '').toLowerCase();
	const style: PillStyle = o.state === 'waiting' ? 'waiting' : o.state === 'expired' ? 'muted' : decision === 'deny' || decision === 'denied' ? 'refused' : 'accepted';
	const unknown = (o.state === 'closed' && !decision) || ['closed', 'dismiss', 'dismissed', 'vb'].includes(decision);
	return { text: unknown ? `${text} · answer unknown` : text, style };
}

function clock(at: number, now: number): string {
	const d = new Date(at);
	const time = d.toLocaleTimeString(undefined, { hour: 'numeric', minute: '2-digit' });
	if (d.toDateString() === new Date(now).toDateString()) return time;
	return `${d.toLocaleDateString(undefined, { month: 'short' })} ${d.getDate()} ${time}`;
}

export function whereText(r: HistoryRow, now: number): string {
	const o = r.outcome;
	if (!o || o.state === 'waiting' || o.state === 'expired' || !o.where) return '';
	const verb = o.state === 'closed' ? 'closed' : 'decided';
	const place = o.where === 'here' ? ' here' : o.where === 'elsewhere' ? ' on another surface' : ` ${o.where}`;
	return verb + place + (o.at ? ` at ${clock(o.at, now)}` : '');
}

/** The answer buttons of a waiting row: accepting choices first, refusals after. */
export function answerChoices(r: HistoryRow): { id: string; label: string; deny: boolean }[] {
	if (!isWaiting(r) || !r.reqId || !r.choices?.length) return [];
	const all = r.choices.map((c) => ({ id: c.id, label: c.label, deny: (c as { kind?: string }).kind === 'deny' }));
	return [...all.filter((c) => !c.deny), ...all.filter((c) => c.deny)];
}
