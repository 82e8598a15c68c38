// The AI picker's choices: the rows of the offered agents, the remembered choice per calling app
// and the row the dialog highlights first.
import { asRecord } from '$lib/bridge/payload';
import type { AiPickRequest } from '$lib/layout/aiPick';

export const AI_PICKER_PREFS_KEY = 'td-ai-picker-prefs';
/** Moves smaller than this are jitter and never stop the countdown. */
export const ARM_DISTANCE_PX = 8;
export const HEARTBEAT_MS = 2000;

export interface AgentRow {
	kind: string;
	label: string;
	line: string;
	icon: string;
}

const AGENTS: Record<string, Omit<AgentRow, 'kind'>> = {
	claude: { label: 'Claude Code', line: 'Anthropic · opens in the Claude Code tab', icon: 'claude' },
	codex: { label: 'Codex', line: 'OpenAI · opens in the Codex agent tab', icon: 'codex' },
	kimi: { label: 'Kimi Code', line: 'Moonshot · opens in the Kimi Code tab', icon: 'kimi' },
	antigravity: { label: 'Antigravity', line: 'Google · opens in an Antigravity tab', icon: 'antigravity' }
};

export const agentRow = (kind: string): AgentRow => ({ kind, ...(AGENTS[kind] ?? { label: kind, line: '', icon: '?' }) });

export function readRemembered(storage: Pick<Storage, 'getItem'> | null, app: string): string | undefined {
	if (!app || !storage) return undefined;
	try {
		const kind = asRecord(asRecord(JSON.parse(storage.getItem(AI_PICKER_PREFS_KEY) ?? '{}')).apps)[app];
		return typeof kind === 'string' ? kind : undefined;
	} catch {
		return undefined;
	}
}

export function storeRemembered(storage: Pick<Storage, 'getItem' | 'setItem'> | null, app: string, kind: string): void {
	if (!app || !storage) return;
	try {
		let prefs: Record<string, unknown> = {};
		try {
			prefs = asRecord(JSON.parse(storage.getItem(AI_PICKER_PREFS_KEY) ?? '{}'));
		} catch {
			prefs = {};
		}
		storage.setItem(AI_PICKER_PREFS_KEY, JSON.stringify({ ...prefs, apps: { ...asRecord(prefs.apps), [app]: kind } }));
	} catch {
		// an unwritable store saves nothing
	}
}

export interface Opening {
	defaultKind: string | undefined;
	remembered: string | undefined;
	delayMs: number;
	countdown: boolean;
	noneSignedIn: boolean;
}

/** What one opening of the dialog starts with. */
export function openingOf(req: AiPickRequest, remembered: string | undefined): Opening {
	const offered = (k: string | undefined) => !!k && req.options.includes(k);
	const signedIn = (k: string | undefined) => !!k && (req.signedIn === undefined || req.signedIn.includes(k));
	const defaultKind =
		req.forced && offered(req.default)
			? req.default
			: offered(remembered) && signedIn(remembered)
				? remembered
				: offered(req.default)
					? req.default
					: req.options[0];
	const seconds = req.countdownSec > 0 ? Math.max(2, req.countdownSec) : 5;
	const countdown = req.autopick && signedIn(defaultKind);
	// Only a default that is not signed in says so: with autopick off the agents may well be signed in.
	return { defaultKind, remembered, delayMs: seconds * 1000, countdown, noneSignedIn: !signedIn(defaultKind) };
}
