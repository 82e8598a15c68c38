// The Virgin Reset menu's texts and records: which parts of the installation a wipe can remove,
// how each is shown, the confirmation it asks for and how its result lines are styled.
import { asRecord, optBool, str, strList } from '$lib/bridge/payload';
import { IS_LINUX_HOST } from '$lib/stores/settings';

export type WipeKey =
	| 'container'
	| 'tarball'
	| 'velk_token'
	| 'claude_token'
	| 'install_state'
	| 'webview_storage'
	| 'vscode_state';

export type WipeOptions = Record<WipeKey, boolean>;

/** Option order: the confirmation lists ticked options in it. */
export const WIPE_KEYS: readonly WipeKey[] = [
	'container',
	'tarball',
	'velk_token',
	'claude_token',
	'install_state',
	'webview_storage',
	'vscode_state'
];

/** Only a Windows host has these; on Linux they have no row and stay set. */
export const WINDOWS_ONLY: readonly WipeKey[] = ['webview_storage', 'vscode_state'];

export function defaultWipeOptions(): WipeOptions {
	return Object.fromEntries(WIPE_KEYS.map((k) => [k, true])) as WipeOptions;
}

/** Merges the known boolean members of an outside object into the options. */
export function mergeWipeOptions(options: WipeOptions, value: unknown): WipeOptions {
	const rec = asRecord(value);
	const next = { ...options };
	for (const key of WIPE_KEYS) {
		const v = optBool(rec, key);
		if (v !== undefined) next[key] = v;
	}
	return next;
}

export type ProbeKey = 'install_state' | 'container' | 'tarball' | 'velk_token' | 'claude_token';
export type Probe = Partial<Record<ProbeKey, boolean>>;

export function readProbe(value: unknown): Probe {
	const rec = asRecord(value);
	const out: Probe = {};
	for (const key of ['install_state', 'container', 'tarball', 'velk_token', 'claude_token'] as const) {
		const v = optBool(rec, key);
		if (v !== undefined) out[key] = v;
	}
	return out;
}

export interface MenuRow {
	key: ProbeKey;
	name: string;
	hint: string;
	/** Badge when present, absent, unknown. */
	badges: [string, string, string];
	tooltip: string;
	dangerous?: boolean;
}

export const MENU_ROWS: readonly MenuRow[] = [
	{
		key: 'install_state',
		name: 'Install step state',
		hint: 'Resets all steps to pending',
		badges: ['exists', 'clean', 'unknown'],
		tooltip:
			'Deletes ~/.config/tessaren-desktop/install-steps.json and setup-state.txt. The setup panel forgets which steps ran successfully; everything will appear pending on next launch. SAFE: no workspace or filesystem damage. Setup will re-run idempotently.'
	},
	{
		key: 'container',
		name: 'Workspace machine',
		hint: 'Velk-Workspace machine',
		badges: ['present', 'gone', 'unknown'],
		dangerous: true,
		tooltip:
			"DESTRUCTIVE: runs 'machinectl remove Velk-Workspace'. Deletes the entire Ubuntu workspace machine AND everything inside it (/home/velk/project, installed tools, code-server). The next setup run re-imports it from the golden image and re-runs all setup steps. Files on this computer outside the workspace are untouched. Type-to-confirm before Wipe."
	},
	{
		key: 'tarball',
		name: 'Golden workspace image cache',
		hint: 'velk-golden.tar.gz (~585 MB)',
		badges: ['cached', 'not cached', 'unknown'],
		tooltip:
			'Deletes the cached golden image (velk-golden.tar.gz, ~585 MB, in ~/.local/share/Velk/TessarenDesktop/cache) Tessaren builds the workspace machine from. The next setup run re-downloads it from the wiki. SAFE: does not touch a running workspace; just forces a fresh image fetch.'
	},
	{
		key: 'velk_token',
		name: 'Velk session token',
		hint: 'tessaren-session.txt',
		badges: ['exists', 'clean', 'unknown'],
		tooltip:
			'Deletes ~/.config/tessaren-desktop/tessaren-session.txt and replay-session.txt. Tessaren will require you to log in to Velk again on next launch. Your Velk account itself is untouched; only this machine\'s saved login is cleared.'
	},
	{
		key: 'claude_token',
		name: 'Claude credentials',
		hint: 'replay-claude-credentials.json',
		badges: ['exists', 'clean', 'unknown'],
		tooltip:
			'Deletes ~/.config/tessaren-desktop/replay-claude-credentials.json. The Claude Code extension will need to authenticate again (OAuth flow opens in a browser) on next setup run. Your Anthropic account is untouched.'
	}
];

export function badgeText(row: MenuRow, probe: Probe): string {
	const v = probe[row.key];
	return v === true ? row.badges[0] : v === false ? row.badges[1] : row.badges[2];
}

const CONFIRM_LINES: Partial<Record<WipeKey, string>> = {
	container: '• Workspace machine: machinectl remove Velk-Workspace, the whole machine + /home/velk/project GONE FOREVER',
	tarball: '• Golden workspace image cache (velk-golden.tar.gz, ~585 MB: re-downloads next setup)',
	velk_token: '• Velk session token, you will need to log in to Velk again',
	claude_token: '• Claude credentials: you will need to re-authenticate Claude',
	install_state: '• install state: all setup steps revert to pending'
};

export const PERMANENT_NOTE =
	'⚠ THIS IS PERMANENT. Everything inside the workspace machine at /home/velk/project will be gone, git commits not pushed, untracked files, everything. Files on this computer outside the workspace are safe.';

export function confirmationMessage(options: WipeOptions, linux = IS_LINUX_HOST): string {
	const lines = ['Virgin Reset will WIPE the following:', ''];
	for (const key of WIPE_KEYS) {
		if (!options[key]) continue;
		if (linux && WINDOWS_ONLY.includes(key)) continue;
		lines.push(CONFIRM_LINES[key] ?? `• ${key}`);
	}
	if (options.container) lines.push('', PERMANENT_NOTE);
	return lines.join('\n');
}

export function tickedKeys(options: WipeOptions): string {
	const keys = WIPE_KEYS.filter((k) => options[k]);
	return keys.length ? keys.join(', ') : '(none)';
}

export interface WipeResult {
	results: string[];
	rebootRequired: boolean;
	rebootMessage: string;
}

export function readWipeResult(value: unknown): WipeResult {
	const rec = asRecord(value);
	const results = strList(rec, 'results');
	return {
		results: Array.isArray(rec.results) ? results : ['Done'],
		rebootRequired: rec.reboot_required === true,
		rebootMessage: str(rec, 'reboot_message')
	};
}

export type ResultStyle = 'ok' | 'fail' | 'warn' | 'skip' | 'heading' | 'plain';

export function resultStyle(line: string): ResultStyle {
	if (line.includes('OK:') || line.includes('VERIFIED:')) return 'ok';
	if (line.includes('FAIL:')) return 'fail';
	if (line.includes('WARN:')) return 'warn';
	if (line.includes('SKIP:')) return 'skip';
	if (line.startsWith('[') || line.startsWith('===')) return 'heading';
	return 'plain';
}

export const ROLLBACK_ALL_LINES = [
	'  • Stop and remove the workspace machine (Velk-Workspace)',
	'  • Delete the cached golden workspace image',
	'  • Uninstall the Claude Code + Velk VS Code extensions',
	'  • Uninstall the Velk Bridge CLI',
	'  • Clear install-steps.json (all steps revert to pending)'
];

export function rollbackAllMessage(doneCount: number): string {
	return [
		`Rollback All will reverse ALL ${doneCount} completed setup steps:`,
		'',
		...ROLLBACK_ALL_LINES,
		'',
		"Files on this computer outside the workspace survive. Everything inside the workspace gets wiped. You'll need to re-run setup to use Velk Tessaren again."
	].join('\n');
}
