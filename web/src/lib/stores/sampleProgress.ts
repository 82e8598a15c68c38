// The progress card of a running sample prompt or set-up run, fed by `sample-progress`,
// `sample-debug` and the `td-toast` that says the run is done.
import { get, writable } from 'svelte/store';
import { asRecord, bool, num, str } from '$lib/bridge/payload';

export interface SampleProgress {
	active: boolean;
	label: string;
	step: number;
	total: number;
	text: string;
	percent: number;
	state: 'running' | 'ok' | 'fail';
	startedAt: number;
	updatedAt: number;
}

export const STALL_MS = 180_000;
export const EMPTY_PROGRESS: Readonly<SampleProgress> = Object.freeze({
	active: false, label: '', step: 0, total: 5, text: '', percent: 0, state: 'running', startedAt: 0, updatedAt: 0
});

export const sampleProgress = writable<SampleProgress>({ ...EMPTY_PROGRESS });
export const sampleDebugLines = writable<string[]>([]);
/** The user hid the card; the run goes on. */
export const sampleProgressHidden = writable(false);

const clampPercent = (p: number) => Math.max(0, Math.min(100, p));

export function startSampleProgress(label: string): void {
	const now = Date.now();
	sampleDebugLines.set([]);
	sampleProgressHidden.set(false);
	sampleProgress.set({ active: true, label, step: 1, total: 5, text: 'Sending your request to Tessaren…', percent: 4, state: 'running', startedAt: now, updatedAt: now });
}

function emptyLater(ms: number, startedAt: number): void {
	setTimeout(() => {
		if (get(sampleProgress).startedAt === startedAt) clearSampleProgress();
	}, ms);
}

export function finishSampleProgress(ok: boolean, text = ''): void {
	const card = get(sampleProgress);
	sampleProgress.set({ ...card, state: ok ? 'ok' : 'fail', percent: 100, text, updatedAt: Date.now() });
	emptyLater(ok ? 6000 : 12000, card.startedAt);
}

export function updateSampleProgress(payload: unknown): void {
	const p = asRecord(payload);
	if (p.done === true) {
		finishSampleProgress(p.ok !== false, str(p, 'text'));
		return;
	}
	const card = get(sampleProgress);
	const now = Date.now();
	const label = str(p, 'label');
	const finished = card.state !== 'running';
	const newRun = (label && label !== card.label) || (!card.active && !finished);
	if (newRun) {
		sampleProgressHidden.set(false);
		sampleProgress.set({
			active: true,
			label: label || 'Setting up your container',
			step: num(p, 'step', 1),
			total: num(p, 'total', 5),
			text: str(p, 'text'),
			percent: clampPercent(num(p, 'percent', 4)),
			state: 'running',
			startedAt: now,
			updatedAt: now
		});
		return;
	}
	if (!card.active || finished) return;
	sampleProgress.set({
		...card,
		step: num(p, 'step', card.step),
		total: num(p, 'total', card.total),
		text: typeof p.text === 'string' ? p.text : card.text,
		percent: Math.max(card.percent, clampPercent(num(p, 'percent', card.percent))),
		updatedAt: now
	});
}

/** A `td-toast` with `sample_done` ends the run. */
export function finishFromToast(payload: unknown): void {
	const p = asRecord(payload);
	if (!bool(p, 'sample_done')) return;
	const message = str(p, 'message');
	const failed = /didn.?t start|failed|error/i.test(message);
	finishSampleProgress(!failed, message || (failed ? 'Failed.' : 'Done.'));
}

/** Once a second: a running run without news for STALL_MS is given up. */
export function checkStall(now = Date.now()): void {
	const card = get(sampleProgress);
	if (!card.active || card.state !== 'running' || now - card.updatedAt < STALL_MS) return;
	sampleProgress.set({ ...card, state: 'fail', percent: 100, text: 'Lost contact with this run, so I stopped tracking it. It may still have completed.', updatedAt: now });
	emptyLater(10_000, card.startedAt);
}

export function startStallWatch(): () => void {
	const handle = setInterval(() => checkStall(), 1000);
	return () => clearInterval(handle);
}

export const dismissSampleProgress = () => sampleProgressHidden.set(true);
export function clearSampleProgress(): void {
	sampleProgress.set({ ...EMPTY_PROGRESS });
	sampleProgressHidden.set(false);
}

export function addSampleDebugLine(line: string): void {
	sampleDebugLines.update((lines) => [...(lines.length >= 800 ? lines.slice(-600) : lines), line]);
}
