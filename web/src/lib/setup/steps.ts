// The set-up step list as the native side reports it, the live progress events of its steps and
// the values the set-up panel derives from them. Everything here reads outside data defensively:
// records without an id are dropped, statuses the page does not know count as not yet run.
import { asRecord, bool, optStr, str, type JsonRecord } from '$lib/bridge/payload';

export type StepStatus = 'running' | 'done' | 'failed' | 'rolled_back' | 'pending';
const KNOWN: readonly StepStatus[] = ['running', 'done', 'failed', 'rolled_back'];

export interface Step {
	id: string;
	label: string;
	canRollback: boolean;
	description: string;
	phase: string;
	status: StepStatus;
	output: string;
}

export function readStatus(value: unknown): StepStatus {
	return KNOWN.find((s) => s === value) ?? 'pending';
}

/** One row of `get_setup_steps`; the description sits under `def` or at the top. */
function readStep(value: unknown): Step | null {
	const rec = asRecord(value);
	const id = str(rec, 'id');
	if (!id) return null;
	const state = asRecord(rec.state);
	return {
		id,
		label: str(rec, 'label', id),
		canRollback: bool(rec, 'can_rollback'),
		description: str(asRecord(rec.def), 'description', str(rec, 'description')),
		phase: str(rec, 'phase'),
		status: readStatus(state.status),
		output: str(state, 'output')
	};
}

export function readSteps(value: unknown): Step[] {
	if (!Array.isArray(value)) return [];
	const seen = new Set<string>();
	const out: Step[] = [];
	for (const item of value) {
		const step = readStep(item);
		if (!step || seen.has(step.id)) continue;
		seen.add(step.id);
		out.push(step);
	}
	return out;
}

/** An `install-step-progress` payload; null without a step id. A status the page does not know is absent. */
export interface StepProgressEvent {
	stepId: string;
	status?: Exclude<StepStatus, 'pending'>;
	message?: string;
	output: string;
	error: string;
	percent?: number;
	needsUser: boolean;
	needsUserKind: string;
	card: boolean;
}

export function readProgressEvent(payload: unknown): StepProgressEvent | null {
	const rec: JsonRecord = asRecord(payload);
	const stepId = str(rec, 'stepId');
	if (!stepId) return null;
	const status = KNOWN.find((s) => s === rec.status) as StepProgressEvent['status'];
	const percent = typeof rec.percent === 'number' && Number.isFinite(rec.percent) ? rec.percent : undefined;
	return {
		stepId,
		status,
		message: optStr(rec, 'message'),
		output: str(rec, 'output'),
		error: str(rec, 'error'),
		percent,
		needsUser: rec.needs_user === true || (typeof rec.needs_user === 'string' && rec.needs_user !== ''),
		needsUserKind: str(rec, 'needs_user_kind'),
		card: bool(rec, 'card')
	};
}

export interface Derived {
	cascadeRunning: boolean;
	runningStep: Step | undefined;
	anyFailed: boolean;
	halted: boolean;
	reportTitle: string;
	done: number;
	total: number;
	allDone: boolean;
	percent: number;
}

export function derive(steps: Step[], runningAll: boolean): Derived {
	const runningStep = steps.find((s) => s.status === 'running');
	const firstFailed = steps.find((s) => s.status === 'failed');
	const cascadeRunning = runningAll || runningStep !== undefined;
	const done = steps.filter((s) => s.status === 'done').length;
	const total = steps.length;
	return {
		cascadeRunning,
		runningStep,
		anyFailed: firstFailed !== undefined,
		halted: !cascadeRunning && firstFailed !== undefined,
		reportTitle: firstFailed ? `Setup stopped at ${firstFailed.label}` : 'Setup did not finish',
		done,
		total,
		allDone: total > 0 && done === total,
		percent: total === 0 ? 0 : Math.round((done / total) * 100)
	};
}

/** A step can run when it is neither running nor done and every earlier step is done or failed. */
export function canRun(steps: Step[], index: number): boolean {
	const step = steps[index];
	if (!step || step.status === 'running' || step.status === 'done') return false;
	return steps.slice(0, index).every((s) => s.status === 'done' || s.status === 'failed');
}

export function canRollback(step: Step): boolean {
	return step.canRollback && (step.status === 'done' || step.status === 'failed');
}

/** The first sentence: up to and including the first ".", "!" or "?" followed by white space or the end. */
export function firstSentence(text: string): string {
	const m = /^[\s\S]*?[.!?](?=\s|$)/.exec(text);
	return m ? m[0] : text;
}

export const BOOT_LOG_START = '  ── systemd boot log ──';
export const BOOT_LOG_END = '  ── end boot log ──';

export interface FoldedOutput {
	hasBootLog: boolean;
	text: string;
	/** Index of the start marker's line in the unfolded text, -1 without one. */
	markerLine: number;
	lineCount: number;
}

/** Hides the workspace's boot log between its markers unless it is open. */
export function foldBootLog(output: string, open: boolean): FoldedOutput {
	const lines = output.split('\n');
	const start = lines.indexOf(BOOT_LOG_START);
	if (start < 0) return { hasBootLog: false, text: output, markerLine: -1, lineCount: lines.length };
	if (open) return { hasBootLog: true, text: output, markerLine: start, lineCount: lines.length };
	const end = lines.indexOf(BOOT_LOG_END, start + 1);
	const inner = lines.slice(start + 1, end < 0 ? lines.length : end).filter((l) => l.trim() !== '').length;
	const after = end < 0 ? [] : lines.slice(end + 1);
	const folded = [
		...lines.slice(0, start),
		`  ▸ the workspace's boot log (${inner} lines) is hidden: Show the boot log, below, opens it`,
		...after
	];
	return { hasBootLog: true, text: folded.join('\n'), markerLine: start, lineCount: lines.length };
}

export const LIVE_LINES_LIMIT = 200;

/** Appends a line and keeps the newest `limit`. */
export function appendLine(lines: string[], line: string, limit = LIVE_LINES_LIMIT): string[] {
	const next = [...lines, line];
	return next.length > limit ? next.slice(next.length - limit) : next;
}
