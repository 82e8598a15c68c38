// The settings dialog's reading of the tools probe and the settings record: each agent tool's
// status line, its sizes and the lifecycle hook's state.
import { asRecord, type JsonRecord } from '$lib/bridge/payload';

export const MONITORED = [
	{ kind: 'claude', name: 'Claude Code' },
	{ kind: 'codex', name: 'Codex (OpenAI)' },
	{ kind: 'kimi', name: 'Kimi (Moonshot)' }
] as const;

export function probeOf(tools: unknown, kind: string): JsonRecord | null {
	const list = asRecord(tools).tools;
	if (!Array.isArray(list)) return null;
	const hit = list.map(asRecord).find((t) => t.key === kind);
	return hit ?? null;
}

/** A tool's status: its version, "installed" or "not installed", from the probe when it has the tool, else from the settings. */
export function toolStatus(kind: string, settings: JsonRecord, tools: unknown): string {
	const p = probeOf(tools, kind);
	if (p) {
		const cli = asRecord(p.cli);
		if (cli.found !== true) return 'not installed';
		return typeof cli.version === 'string' && cli.version ? cli.version : 'installed';
	}
	const v = asRecord(settings.versions)[kind];
	if (typeof v === 'string' && v) return v;
	return asRecord(settings.installed)[kind] === true ? 'installed' : 'not installed';
}

/** A size in MB, or in GB with one decimal from 1024 MB. */
export function sizeText(mb: unknown): string {
	const n = typeof mb === 'number' && Number.isFinite(mb) ? mb : 0;
	return n >= 1024 ? `${(n / 1024).toFixed(1)} GB` : `${Math.round(n)} MB`;
}

export function hookStatusText(settings: JsonRecord): string {
	const h = asRecord(settings.hooks);
	if (h.status === 'active') return 'active';
	if (h.status === 'installed_no_recent_events') return 'installed, no recent events';
	return h.installed === true ? 'installed, no recent events' : 'not installed';
}

/** The sweep interval field's value, kept within 3 to 300 seconds; null when it is not a number. */
export function sweepSeconds(text: string): number | null {
	const n = Math.round(Number(text));
	if (!String(text).trim() || !Number.isFinite(n)) return null;
	return Math.max(3, Math.min(300, n));
}

export const HOOK_FILES = ['~/.claude/settings.json', '~/.codex/hooks.json', '~/.kimi/config.toml', '~/.gemini/config/hooks.json'];

export const HOOK_EVENTS: [string, string][] = [
	['SessionStart', 'attaches the session id to its row'],
	['UserPromptSubmit', 'lights the row busy'],
	['Stop', 'sets the row idle (done)'],
	['Notification', 'marks the row as needing your attention']
];
