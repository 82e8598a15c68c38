// What the first-run page knows of the set-up cascade: the current step, its words, the
// transcript, the percent and detail line, a failure, a blocked message the user must act on,
// and the banner card the set-up side raised.
import { writable, type Writable } from 'svelte/store';
import { asRecord, optBool, str, type JsonRecord } from '$lib/bridge/payload';
import { readProgressEvent } from '$lib/setup/steps';

export const MAX_LINES = 300;

export type BannerLevel = 'info' | 'warn' | 'error';

export interface BannerAction {
	id: string;
	label: string;
	step?: string;
	command?: string;
	url?: string;
	thenRetry: boolean;
	only: boolean;
}

export interface SetupProgress {
	stepId: string;
	stepLabel: string;
	phase: string;
	blockedOnUser: string;
	blockedKind: string;
	lines: string[];
	percent: number | null;
	detail: string;
	failed: string;
	banner: string;
	bannerLevel: BannerLevel;
	bannerTitle: string;
	bannerActions: BannerAction[];
	bannerRetryLabel: string;
	bannerReport: boolean;
	browserOpen: boolean;
}

export function emptyProgress(): SetupProgress {
	return {
		stepId: '',
		stepLabel: '',
		phase: '',
		blockedOnUser: '',
		blockedKind: '',
		lines: [],
		percent: null,
		detail: '',
		failed: '',
		banner: '',
		bannerLevel: 'info',
		bannerTitle: '',
		bannerActions: [],
		bannerRetryLabel: '',
		bannerReport: true,
		browserOpen: false
	};
}

// Decorations the native side puts before a line: white space, arrows, check and cross marks,
// middle dots, bullets and dashes.
const LEAD = /^[\s←→↑↓↔⇐⇒⇨➔➜➝➞▶►✓✔✗✘✕✖×·•‣◦∙\-–—]+/u;
// The same, keeping an arrow that points right (it reads as "now doing").
const LEAD_KEEP_RIGHT = /^[\s←↑↓↔⇐✓✔✗✘✕✖×·•‣◦∙\-–—]+/u;

export const stripDecorations = (text: string) => text.replace(LEAD, '');
export const stripKeepRightArrows = (text: string) => text.replace(LEAD_KEEP_RIGHT, '');

export function readLevel(value: unknown): BannerLevel {
	return value === 'warn' || value === 'error' ? value : 'info';
}

export function readActions(value: unknown): BannerAction[] {
	if (!Array.isArray(value)) return [];
	const out: BannerAction[] = [];
	for (const item of value) {
		const rec = asRecord(item);
		const label = str(rec, 'label');
		const step = str(rec, 'step') || undefined;
		const command = str(rec, 'command') || undefined;
		const url = str(rec, 'url') || undefined;
		if (!label || !(step || command || url)) continue;
		out.push({ id: str(rec, 'id'), label, step, command, url, thenRetry: rec.then_retry === true, only: rec.only === true });
	}
	return out;
}

export interface StepNames {
	labels: Map<string, string>;
	phases: Map<string, string>;
}

export function readStepNames(steps: unknown, phaseNames: unknown): StepNames {
	const labels = new Map<string, string>();
	const phases = new Map<string, string>();
	for (const item of Array.isArray(steps) ? steps : []) {
		const rec = asRecord(item);
		const id = str(rec, 'id');
		if (!id) continue;
		if (str(rec, 'label')) labels.set(id, str(rec, 'label'));
		if (str(rec, 'phase')) phases.set(id, str(rec, 'phase'));
	}
	for (const [id, words] of Object.entries(asRecord(phaseNames))) {
		if (typeof words === 'string' && words) phases.set(id, words);
	}
	return { labels, phases };
}

export function wordsFor(names: StepNames, id: string): string {
	return names.phases.get(id) ?? names.labels.get(id) ?? '';
}

export interface ProgressModel {
	store: Writable<SetupProgress>;
	names: StepNames;
	onProgress(payload: unknown): void;
	onBanner(payload: unknown, defaultLevel?: BannerLevel): void;
}

export function createSetupProgress(linuxHost = true): ProgressModel {
	const store = writable(emptyProgress());
	const model: ProgressModel = {
		store,
		names: { labels: new Map(), phases: new Map() },
		onProgress(payload) {
			const ev = readProgressEvent(payload);
			if (!ev) return;
			const words = wordsFor(model.names, ev.stepId);
			store.update((p) => {
				const next = { ...p };
				const rerun = linuxHost && ev.stepId === p.stepId && p.failed !== '' && ev.status === 'running';
				if (ev.stepId !== p.stepId || rerun) {
					if (!words) console.log('[first-run] no words for step', ev.stepId);
					next.stepId = ev.stepId;
					next.stepLabel = model.names.labels.get(ev.stepId) ?? '';
					next.phase = model.names.phases.get(ev.stepId) ?? '';
					next.blockedOnUser = '';
					next.blockedKind = '';
					next.banner = '';
					next.bannerTitle = '';
					next.bannerActions = [];
					next.bannerLevel = 'info';
					next.bannerRetryLabel = '';
					next.bannerReport = true;
					next.failed = '';
					next.percent = null;
					next.detail = '';
				}
				const message = ev.message ?? '';
				if (ev.status === 'failed') next.failed = message || `${words || 'A setup step'} failed`;
				if (message) {
					const lines = [...next.lines, `[${ev.stepId}] ${message}`];
					next.lines = lines.length > MAX_LINES ? lines.slice(lines.length - MAX_LINES) : lines;
					if (ev.needsUser) {
						next.blockedOnUser = message;
						next.blockedKind = ev.needsUserKind;
					}
				}
				if (ev.card && message) next.detail = stripDecorations(message);
				if (ev.percent !== undefined) {
					next.percent = ev.percent < 0 ? null : Math.min(100, ev.percent);
					if (message) next.detail = stripKeepRightArrows(message);
				}
				return next;
			});
		},
		onBanner(payload, defaultLevel = 'info') {
			const rec: JsonRecord = asRecord(payload);
			store.update((p) => {
				if (rec.clear_blocked === true) {
					return { ...p, blockedOnUser: '', blockedKind: '', banner: '', bannerTitle: '', bannerActions: [] };
				}
				const message = str(rec, 'message');
				if (!message) return p;
				const open = optBool(rec, 'browser_open');
				return {
					...p,
					banner: message,
					bannerLevel: rec.level === undefined ? defaultLevel : readLevel(rec.level),
					bannerTitle: str(rec, 'title'),
					bannerActions: readActions(rec.actions),
					bannerRetryLabel: str(rec, 'retry_label'),
					bannerReport: rec.report !== false,
					browserOpen: open ?? p.browserOpen
				};
			});
		}
	};
	return model;
}

export interface PendingReport {
	title: string;
	note: string;
	at: number;
}

export const PENDING_REPORT_KEY = 'tessaren.setup.pendingReport';
export const PENDING_REPORT_MS = 6 * 60 * 60 * 1000;

export function loadPendingReport(now = Date.now()): PendingReport | null {
	try {
		const rec = asRecord(JSON.parse(localStorage.getItem(PENDING_REPORT_KEY) ?? 'null'));
		const at = typeof rec.at === 'number' ? rec.at : 0;
		if (!str(rec, 'title') || now - at > PENDING_REPORT_MS) return null;
		return { title: str(rec, 'title'), note: str(rec, 'note'), at };
	} catch {
		return null;
	}
}

export function savePendingReport(report: PendingReport | null): void {
	try {
		if (report) localStorage.setItem(PENDING_REPORT_KEY, JSON.stringify(report));
		else localStorage.removeItem(PENDING_REPORT_KEY);
	} catch {
		// storage is best effort
	}
}

export const EXAMPLE_REQUESTS = [
	'Search Mouser and DigiKey for STM32G474RET6',
	'Create a KiCad footprint from this QFN-32 datasheet',
	'Import my Fusion 360 design and render the board in 3D',
	'Generate a BOM and check JLCPCB stock',
	'Wire up a USB-C power-delivery front end',
	'Run DRC and fix the clearance violations'
];
