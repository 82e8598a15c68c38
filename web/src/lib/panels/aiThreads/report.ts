// Texts the panel builds from answers: the walk's outcome and mismatch banner, ages, issue badges,
// draft tips and the prompt delivery's messages. All of them are plain text.
import { asRecord } from '$lib/bridge/payload';
import type { Thread } from './census';

export const plural = (n: number, word: string) => `${n} ${word}${n === 1 ? '' : 's'}`;

export interface Mismatch {
	tid: string;
	label: string;
}

export interface WalkOutcome {
	mismatches: Mismatch[];
	/** A success message (6 s), else null. */
	message: string | null;
	/** The error to show, else null. */
	error: string | null;
}

/** What a walk answer (or its failure) shows: the mismatches replace the list either way. */
export function walkOutcome(answer: unknown): WalkOutcome {
	const a = asRecord(answer);
	const mismatches = Array.isArray(a.mismatches) ? a.mismatches.map(asRecord).map((m) => ({ tid: String(m.tid ?? ''), label: String(m.label ?? '') })) : [];
	if (a.ok === true) {
		const visited = typeof a.visited === 'number' ? a.visited : 0;
		const total = typeof a.total === 'number' ? a.total : visited;
		return { mismatches, message: `Walked ${visited}/${total} tabs, tree corresponded on every AI tab`, error: null };
	}
	return { mismatches, message: null, error: mismatches.length ? null : typeof a.error === 'string' && a.error ? a.error : 'walk failed' };
}

export const mismatchHeadline = (n: number) => `⚠ CENSUS MISMATCH: ${plural(n, 'AI tab')} with NO tree item`;

/** An age in the largest whole unit: s under a minute, m under an hour, h under a day, else d; at least 1 s. */
export function ageText(ms: number): string {
	const s = Math.max(1, Math.round(ms / 1000));
	if (s < 60) return `${s}s`;
	if (s < 3600) return `${Math.round(s / 60)}m`;
	if (s < 86400) return `${Math.round(s / 3600)}h`;
	return `${Math.round(s / 86400)}d`;
}

export const badgeCount = (n: number) => String(Math.min(9, Math.max(0, Math.floor(n))));

export function issueBadgeTip(n: number, repo: string): string {
	return `${plural(n, 'wiki issue')} waiting\nFiled on ${repo || '?'}. Click to review; each one injects into this thread as a bug report to evaluate.`;
}

export function historyIssueTip(n: number, repo: string): string {
	return `${plural(n, 'wiki issue')} waiting for this closed thread (${repo || '?'}). Click to reopen the thread and inject the first one.`;
}

export function draftTip(draft: { chars: number; text: string }): string {
	const head = draft.text.length > 160 ? draft.text.slice(0, 160) + '…' : draft.text;
	return `Unsent draft (${draft.chars} characters)\nClick to put it back in the chat box. Nothing is sent.\n${head}`;
}

/** Where a prompt goes, in the words of its messages. */
export const promptWhere = (target: Thread | null) => (target ? `"${target.label ?? target.tid ?? ''}"` : 'a new Claude thread');

export function promptStartText(target: Thread | null, submit: boolean): string {
	return submit ? `Sending prompt to ${promptWhere(target)}...` : `Putting the prompt in ${promptWhere(target)}...`;
}

export function promptDoneText(target: Thread | null, submit: boolean): string {
	if (!submit) return `Prompt is sitting in ${promptWhere(target)}, unsent. Edit it there and hit send when ready.`;
	return `Prompt running in ${target ? promptWhere(target) : 'the new thread'}`;
}

/** The error text of a refused answer: its `error`, else `inject.error`, else the fallback. */
export function refusal(answer: unknown, fallback: string): string {
	const a = asRecord(answer);
	if (typeof a.error === 'string' && a.error) return a.error;
	const inj = asRecord(a.inject);
	if (typeof inj.error === 'string' && inj.error) return inj.error;
	return fallback;
}

/** The success message of a rename answer, with whether it is a warning. */
export function renameOutcome(answer: unknown, name: string): { text: string; warn: boolean } {
	const a = asRecord(answer);
	const ct = asRecord(a.codex_title);
	if (ct.ok === true && ct.tab_verified === false) {
		return { text: `Saved in Codex as "${name}", but its tab still shows "${typeof ct.tab_label === 'string' && ct.tab_label ? ct.tab_label : '?'}". Reopening the tab shows the new name.`, warn: true };
	}
	if (ct.ok === true) return { text: 'Renamed in Codex: the tab, Ctrl+Tab, Open Editors and History all show it.', warn: false };
	if (name) return { text: `Renamed. The name is pinned to this thread's ${typeof a.basis === 'string' && a.basis ? a.basis : 'session'}.`, warn: false };
	return { text: "Name cleared: showing the AI's own title again.", warn: false };
}
