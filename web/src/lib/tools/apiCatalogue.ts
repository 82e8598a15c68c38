// The API explorer's catalogue: the built-in lists of the control API, the Claude and AI-thread
// routes and the workspace layout API, merged with the live manifest and the live UI actions.
import { IS_LINUX_HOST } from '$lib/stores/settings';
import { shellQuote } from '$lib/layout/linkOpening';

export type Method = 'GET' | 'POST' | 'PUT' | 'PATCH' | 'DELETE';
export type Caller = 'frontend' | 'AI' | 'velk-cli' | 'container' | 'browser';
export type Danger = 'medium' | 'high' | 'critical';

export interface Endpoint {
	method: string;
	path: string;
	label?: string;
	description: string;
	/** A Linux wording of the description; null: the route does not exist on Linux. */
	linux?: string | null;
	port: 'control' | 'proxy';
	category: string;
	callers: Caller[];
	danger?: Danger;
	safety?: string;
	safety_note?: string;
	exampleBody?: string;
}

type Row = [method: Method, path: string, description: string, extra?: Partial<Endpoint>];

function list(port: 'control' | 'proxy', callers: Caller[], groups: [string, Row[]][]): Endpoint[] {
	return groups.flatMap(([category, rows]) =>
		rows.map(([method, path, description, extra]) => ({ method, path, description, port, category, callers, ...extra }))
	);
}

const NOT_LINUX = { linux: null };
const body = (exampleBody: string, extra: Partial<Endpoint> = {}) => ({ exampleBody, ...extra });

export const CONTROL_ENDPOINTS: Endpoint[] = list('control', ['frontend', 'AI', 'velk-cli'], [
	['Health & Build', [
		['GET', '/health', 'Says the control API is up and which service answers.'],
		['GET', '/buildinfo', 'The running build: version, commit and build time.'],
		['GET', '/ports', 'The live port set: control, proxy, code-server, DevTools and host name.'],
		['GET', '/ports/all', 'Every port in use, on the host and inside the workspace machine, with explanations.'],
		['GET', '/cdp-info', 'The DevTools protocol address of the main web view.', { linux: 'Not used on Linux: WebKitGTK has no DevTools port.' }],
		['GET', '/diagnostics/all', 'Runs every diagnostic check and returns their results.'],
		['POST', '/app/restart', 'Restarts the whole application.', body('{}', { danger: 'medium' })],
		['POST', '/app/relaunch-frontend', 'Reloads the main window\u2019s pages without restarting the program.', body('{}', { danger: 'medium' })]
	]],
	['UI Command Bus', [
		['GET', '/ui/actions', 'Lists the UI actions the main window has registered.'],
		['POST', '/ui/invoke', 'Runs one UI action of the main window by its id and returns its answer.', body('{"id": "ports.open"}')],
		['POST', '/window/foreground', 'Brings the main window to the front.', body('{}')],
		['POST', '/ui/toast', 'Shows a toast in the main window.', body('{"type": "info", "message": "Hello"}')]
	]],
	['Screen Recording', [
		['GET', '/recording/native/sources', 'Lists the screens and windows the native recorder can capture.', NOT_LINUX],
		['POST', '/recording/native/start', 'Starts a native screen recording.', body('{}', NOT_LINUX)],
		['POST', '/recording/native/stop', 'Stops the native screen recording.', body('{}', NOT_LINUX)],
		['GET', '/recording/native/status', 'Whether a native recording runs.', NOT_LINUX]
	]],
	['WSL2 Workspace', [
		['GET', '/wsl/status', 'The WSL distribution\u2019s state.'],
		['GET', '/workspace/health', 'The workspace machine\u2019s health: running, code-server, extensions.', { linux: 'The workspace machine\u2019s health: booted, code-server, extensions.' }],
		['POST', '/workspace/check-updates', 'Checks whether the workspace has updates waiting.', body('{}')],
		['POST', '/workspace/apply-updates', 'Applies the waiting workspace updates.', body('{}')],
		['POST', '/workspace/terminal-profile', 'Adds the workspace to the Windows Terminal profiles.', body('{}', NOT_LINUX)],
		['POST', '/workspace/terminal-profile/remove', 'Removes the workspace\u2019s Windows Terminal profile.', body('{}', NOT_LINUX)],
		['POST', '/wsl/unregister', 'Unregisters the WSL distribution and deletes its disk.', body('{}', { danger: 'high', ...NOT_LINUX })]
	]],
	['Setup Cascade', [
		['POST', '/setup/virgin-reset', 'Wipes the workspace and runs the set-up from the start.', body('{}', { danger: 'critical' })],
		['GET', '/virgin-reset-progress', 'Progress of a running virgin reset.'],
		['GET', '/setup/state', 'The set-up cascade\u2019s state and each step\u2019s status.'],
		['POST', '/setup/state', 'Sets the stored set-up state.', body('{"state": "never-run"}')],
		['POST', '/setup/run-all', 'Runs every set-up step that is not done.', body('{"force": false}', { danger: 'medium' })],
		['POST', '/setup/run-step', 'Runs one set-up step by its id.', body('{"step": "code-server"}', { danger: 'medium' })],
		['POST', '/setup/panel/show', 'Shows the set-up panel in the main window.', body('{}')],
		['GET', '/setup/screenshot-mode', 'Whether the set-up panel shows its screenshot samples.'],
		['POST', '/setup/screenshot-mode', 'Turns the set-up panel\u2019s screenshot samples on or off.', body('{"enabled": true}')]
	]],
	['Automation (AI)', [
		['POST', '/eval-in', 'Evaluates a script in one of the main window\u2019s frames and returns its value.', body('{"target": "shell", "js": "document.title"}')],
		['GET', '/targets', 'Lists the frames and web views a script can run in.'],
		['POST', '/cdp-eval', 'Evaluates a script over the DevTools protocol.', body('{"js": "1+1"}', { linux: 'Not available on Linux: there is no DevTools port; use /eval-in.' })],
		['POST', '/ai-cursor/move', 'Moves the AI\u2019s visible cursor to a point of the window.', body('{"x": 0.5, "y": 0.5}')],
		['POST', '/ai-cursor/click', 'Clicks with the AI\u2019s visible cursor at a point of the window.', body('{"x": 0.5, "y": 0.5}')],
		['POST', '/ai-cursor/hide', 'Hides the AI\u2019s cursor.', body('{}')],
		['POST', '/screenshot', 'Takes a screenshot of the main window.', body('{}')],
		['POST', '/container-exec', 'Runs a shell command in the workspace and returns its output.', body('{"command": "uname -a"}', { danger: 'medium' })],
		['POST', '/reload-vscode', 'Reloads the editor in the main window.', body('{}', { danger: 'medium' })]
	]],
	['Workspace Tabs', [
		['GET', '/workspace/tabs', 'The tabs of the main window\u2019s panes.'],
		['POST', '/workspace/tabs', 'Opens a tab in the main window\u2019s panes.', body('{"panelType": "webview", "url": "https://example.com"}')]
	]],
	['Browser', [
		['GET', '/browser-profiles', 'The browsers and profiles a link can open in.'],
		['POST', '/open-url', 'Opens a web address the way the user chose.', body('{"url": "https://example.com"}')],
		['POST', '/open-in-profile', 'Opens a web address in one browser profile.', body('{"url": "https://example.com", "profile": ""}')]
	]],
	['Auth & System', [
		['GET', '/auth-token', 'Whether a sign-in is held (never the token itself).'],
		['POST', '/auth/proxy', 'Sends a request to the cloud service with the user\u2019s sign-in.', body('{"path": "/user", "method": "GET"}')],
		['GET', '/system/nonce', 'A one-time value for a confirmed system action.'],
		['GET', '/system/reboot-state', 'Whether the computer waits for a restart.', NOT_LINUX],
		['POST', '/system/reboot', 'Restarts the computer.', body('{}', { danger: 'critical', ...NOT_LINUX })],
		['POST', '/system/cancel-reboot', 'Cancels a scheduled restart of the computer.', body('{}', NOT_LINUX)]
	]]
]);

const WS = '/api/workspaces/editor/{owner}/{repo}/current';
export const WORKSPACE_ENDPOINTS: Endpoint[] = list('proxy', ['frontend', 'AI', 'velk-cli', 'container'], [
	['Workspace State', [
		['GET', WS, 'The editor layout of a repository\u2019s workspace.'],
		['PUT', WS, 'Replaces the whole layout.', body('{}')],
		['GET', `${WS}/probe`, 'Whether a main window holds this workspace.']
	]],
	['Tabs', [
		['POST', `${WS}/tabs`, 'Opens a tab.', body('{"panelType": "webview"}')],
		['DELETE', `${WS}/tabs`, 'Closes a tab.', body('{"id": ""}')],
		['PATCH', `${WS}/tabs`, 'Changes a tab\u2019s state.', body('{"id": ""}')],
		['GET', `${WS}/tabs/find?name=...`, 'Finds tabs by name.'],
		['POST', `${WS}/tabs/alert`, 'Marks a tab for attention.', body('{"id": ""}')]
	]],
	['Layout', [
		['POST', `${WS}/splits`, 'Splits a pane.', body('{}')],
		['PATCH', `${WS}/splits/{id}`, 'Resizes a split.', body('{"sizes": [50, 50]}')],
		['POST', `${WS}/moves`, 'Moves a tab to another pane.', body('{}')],
		['POST', `${WS}/swaps`, 'Swaps two panes.', body('{}')],
		['DELETE', `${WS}/panels/{id}`, 'Closes a pane.']
	]],
	['Window Mode', [
		['GET', `${WS}/window-mode`, 'The main window\u2019s mode.'],
		['PUT', `${WS}/window-mode`, 'Sets the main window\u2019s mode.', body('{"mode": "normal"}')]
	]],
	['Real-Time Events', [['GET', `${WS}/events`, 'The stream of layout events.']]],
	['Broadcast Events', [
		['POST', `${WS}/caption`, 'Shows a caption over the window.', body('{"text": "Hello"}')],
		['DELETE', `${WS}/caption`, 'Removes the caption.'],
		['POST', `${WS}/nav`, 'Navigates a web-view tab.', body('{"url": ""}')],
		['POST', `${WS}/notification`, 'Shows a notification in the window.', body('{"message": ""}')],
		['POST', `${WS}/screenshot`, 'Asks the window for a screenshot.', body('{}')],
		['POST', `${WS}/audio`, 'Plays a sound in the window.', body('{}')],
		['POST', `${WS}/recording`, 'Starts or stops a recording of the window.', body('{}')],
		['POST', `${WS}/reload`, 'Reloads the window\u2019s pages.', body('{}')]
	]],
	['Workspace Proxy', [['GET', '/proxy/{port}/{path...}', 'A port inside the workspace machine, through the reverse proxy.']]],
	['Workspace Discovery', [['GET', '/containers/{slug}', 'A workspace container by its slug.']]]
]);

const c = (rows: Row[]) => rows;
export const CLAUDE_ENDPOINTS: Endpoint[] = list('control', ['frontend', 'AI', 'velk-cli'], [
	['Status & Auth', c([
		['GET', '/claude/status', 'The Claude Code extension, command-line tool, sign-in and session state.'],
		['GET', '/claude/auth-check', 'Whether Claude Code is signed in.'],
		['GET', '/claude/auth-page-state', 'What the Claude sign-in page shows now.'],
		['GET', '/claude/detect-auth-failure', 'Whether the Claude panel shows a sign-in failure.'],
		['POST', '/claude/find-auth-button', 'Finds the sign-in button in the Claude panel.', body('{}')],
		['POST', '/claude/start-auth', 'Starts the Claude sign-in flow.', body('{}')],
		['POST', '/claude/authorize-in-browser', 'Opens the Claude authorisation page in a browser.', body('{}')],
		['POST', '/claude/inject-creds', 'Installs Claude credentials in the workspace.', body('{}')],
		['POST', '/claude/wipe-creds', 'Deletes the Claude credentials from the workspace.', body('{}', { danger: 'high' })]
	])],
	['Panel & Chat', c([
		['POST', '/claude/open', 'Opens a Claude Code panel in the editor.', body('{}')],
		['POST', '/claude/ensure-open', 'Opens the Claude panel unless one is open.', body('{}')],
		['POST', '/claude/new-conversation', 'Starts a new Claude conversation.', body('{}')],
		['POST', '/claude/inject', 'Puts a prompt into the active Claude tab, typed or pasted.', body('{"text": "hello", "typed": false, "submit": true}')],
		['POST', '/claude/type-and-submit', 'Types a prompt into the Claude panel and submits it.', body('{"text": "hello"}')],
		['POST', '/claude/new-chat-and-send', 'Opens a new Claude chat and sends a prompt.', body('{"message": "hello"}')],
		['POST', '/claude/remote-control', 'Turns Claude\u2019s remote control on or off.', body('{}')]
	])],
	['Conversations & Tabs', c([
		['GET', '/claude/sessions', 'Claude\u2019s sessions in the workspace.'],
		['GET', '/claude/conversations', 'Claude\u2019s stored conversations.'],
		['GET', '/claude/contexts', 'The contexts of the open Claude tabs.'],
		['GET', '/claude/tabs', 'The open Claude tabs.'],
		['POST', '/claude/tabs/close-all', 'Closes every Claude tab.', body('{}')],
		['POST', '/claude/tabs/activate', 'Activates one Claude tab.', body('{"id": ""}')],
		['POST', '/claude/tabs/close-empty-groups', 'Closes editor groups left empty by Claude tabs.', body('{}')],
		['POST', '/claude/cross-eval', 'Evaluates a script in a Claude panel.', body('{"js": "document.title"}')]
	])],
	['AI Threads: Tree & Sync', c([
		['GET', '/ai-threads', 'The tree of AI threads.'],
		['GET', '/ai-threads/wait', 'Waits for the thread tree to change.'],
		['POST', '/ai-threads/walk', 'Walks every AI tab and reports what it finds.', body('{}')],
		['GET', '/ai-threads/walk-report', 'The report of the last walk.']
	])],
	['AI Threads: Conversations', c([
		['GET', '/ai-threads/history', 'Stored conversations that can be resumed.'],
		['POST', '/ai-threads/resume', 'Resumes a stored conversation.', body('{"id": ""}')],
		['POST', '/ai-threads/new', 'Opens a new AI thread.', body('{"agent": "claude"}')],
		['POST', '/ai-threads/close', 'Closes an AI thread.', body('{"id": ""}', { danger: 'medium' })],
		['POST', '/ai-threads/rename', 'Renames an AI thread.', body('{"id": "", "name": ""}')],
		['GET', '/ai-threads/names', 'The names of the AI threads.']
	])],
	['AI Threads: Driving a Thread', c([
		['POST', '/ai-threads/focus', 'Focuses an AI thread.', body('{"id": ""}')],
		['POST', '/ai-threads/inject', 'Puts a prompt into an AI thread.', body('{"id": "", "text": ""}')],
		['POST', '/ai-threads/run-prompt', 'Runs a prompt in an AI thread and follows its delivery.', body('{"id": "", "prompt": ""}')],
		['POST', '/ai-threads/inspect', 'Inspects an AI thread\u2019s tab.', body('{"id": ""}')]
	])],
	['AI Threads: Settings & Library', c([
		['GET', '/ai-threads/settings', 'The AI threads\u2019 settings.'],
		['POST', '/ai-threads/settings', 'Changes the AI threads\u2019 settings.', body('{}')],
		['GET', '/ai-threads/prompts', 'The prompt library.'],
		['GET', '/ai-threads/tools', 'The installed agent tools.'],
		['POST', '/ai-threads/install', 'Installs an agent tool.', body('{"tool": ""}')],
		['POST', '/ai-threads/uninstall', 'Removes an agent tool.', body('{"tool": ""}', { danger: 'medium' })],
		['GET', '/ai-threads/install/log', 'The log of the last tool install.']
	])],
	['AI Threads: Internals', c([
		['POST', '/ai-threads/dom-event', 'Records an event of an in-page listener.', body('{}')],
		['GET', '/ai-threads/dom-events', 'The recorded in-page events.'],
		['GET', '/ai-threads/dom-debug', 'Debugging state of the in-page listeners.'],
		['POST', '/ai-threads/hook-event', 'Records an agent lifecycle hook event.', body('{}')]
	])]
]);

export const DIAGNOSTIC_CHECKS = [
	'machine_present', 'machine_running', 'code_server', 'code_server_port', 'api_key', 'extensions',
	'extension_api', 'claude_cli', 'claude_auth', 'relay', 'control_port', 'proxy_port', 'ports_json',
	'workspace_identity', 'disk_space', 'network'
] as const;

// ---- the host filter ----

const LINUX_CATEGORIES: Record<string, string> = { 'WSL2 Workspace': 'Workspace Machine', 'UI & Windows': 'UI & Panels' };
const hostCategory = (category: string, linux: boolean) => (linux ? (LINUX_CATEGORIES[category] ?? category) : category);

export function forHost(entries: Endpoint[], linux = IS_LINUX_HOST): Endpoint[] {
	if (!linux) return entries;
	return entries
		.filter((e) => e.linux !== null)
		.map((e) => ({ ...e, description: e.linux ?? e.description, category: hostCategory(e.category, true) }))
		.filter((e) => !e.path.startsWith('/wsl/') && !/^\s*not (used|available) on linux/i.test(e.description));
}

// ---- the live manifest and the UI actions ----

const LINUX_HIDDEN_PREFIXES = [
	'/recording/native/', '/system/reboot', '/system/cancel-reboot', '/workspace/terminal-profile', '/wsl/gui', '/wsl/wedge',
	'/wsl/unregister', '/setup/wslconfig-consent', '/claude/uia-', '/test/click-uia', '/test/probe-dialogs', '/test/window-tree'
];

export function inferCategory(path: string, linux = IS_LINUX_HOST): string {
	const rules: [string[], string][] = [
		[['/editor/'], 'Editor State Machine (ESM)'],
		[['/tbw/'], 'tbw Mini-Browser'],
		[['/setup/', '/virgin-reset', '/wsl/'], 'Setup & Workspace'],
		[['/browser-picker', '/open-'], 'Browser Picker & Open'],
		[['/ai-cursor', '/eval', '/cdp', '/targets', '/query', '/click'], 'Eval & Automation'],
		[['/ai-threads'], 'AI Threads: Tree & Sync'],
		[['/claude'], 'Claude'],
		[['/ui/', '/window/'], 'UI Command Bus'],
		[['/recording'], 'Screen Recording']
	];
	for (const [needles, category] of rules) if (needles.some((n) => path.includes(n))) return hostCategory(category, linux);
	return 'More endpoints (live /_manifest)';
}

const asObj = (v: unknown): Record<string, unknown> => (v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : {});
const str = (v: unknown) => (typeof v === 'string' ? v : '');
const key = (e: { method: string; path: string }) => `${e.method} ${e.path}`;

function exampleFromArgs(args: Record<string, unknown>): string {
	const out: Record<string, unknown> = {};
	for (const [name, spec] of Object.entries(args)) {
		const type = str(asObj(spec).type);
		out[name] = type === 'number' ? 0 : type === 'boolean' ? false : type === 'object' ? {} : '';
	}
	return Object.keys(out).length ? JSON.stringify(out) : '{}';
}

/**
 * Merges the manifest into the built-in list: duplicates only lend their safety to the built-in
 * card; the rest are added once, sorted by category and path. Returns the shown built-in list
 * (with safety) and the additions.
 */
export function mergeManifest(manifest: unknown, builtIn: Endpoint[] = CONTROL_ENDPOINTS, linux = IS_LINUX_HOST) {
	const m = asObj(manifest);
	const rows: unknown[] = Array.isArray(manifest) ? manifest : Array.isArray(m.endpoints) ? m.endpoints : Array.isArray(m.paths) ? m.paths : [];
	const known = new Map(builtIn.map((e) => [key(e), { ...e }]));
	const added = new Map<string, Endpoint>();
	for (const row of rows) {
		const r = asObj(row);
		const method = (str(r.method) || 'GET').toUpperCase();
		const path = str(r.path);
		if (!path) continue;
		const safety = str(r.safety) || undefined;
		const safety_note = str(r.safety_note) || undefined;
		const builtInEntry = known.get(`${method} ${path}`);
		if (builtInEntry) {
			if (safety) Object.assign(builtInEntry, { safety, safety_note });
			continue;
		}
		const description = str(r.description);
		if (linux && (LINUX_HIDDEN_PREFIXES.some((p) => path.startsWith(p)) || forHost([{ method, path, description, port: 'control', category: '', callers: [] }], true).length === 0)) continue;
		if (added.has(`${method} ${path}`)) continue;
		const args = asObj(r.args);
		added.set(`${method} ${path}`, {
			method,
			path,
			description,
			port: 'control',
			category: str(r.category) ? hostCategory(str(r.category), linux) : inferCategory(path, linux),
			callers: ['AI', 'frontend'],
			...(safety ? { safety, safety_note } : {}),
			...(method !== 'GET' && r.args !== undefined ? { exampleBody: exampleFromArgs(args) } : {})
		});
	}
	const additions = [...added.values()].sort((a, b) => (a.category === b.category ? (a.path < b.path ? -1 : a.path > b.path ? 1 : 0) : a.category < b.category ? -1 : 1));
	return { builtIn: forHost([...known.values()], linux), additions };
}

const GROUP_WORDS: Record<string, string> = { menu: 'menu', dialog: 'dialog', panel: 'panel', window: 'window', nav: 'navigation', container: 'workspace' };

/** One POST /ui/invoke entry per UI action of the main window. */
export function menuActionEndpoints(answer: unknown): Endpoint[] {
	const a = asObj(answer);
	const actions: unknown[] = Array.isArray(a.actions) ? a.actions : Array.isArray(asObj(a.body).actions) ? (asObj(a.body).actions as unknown[]) : [];
	return actions.flatMap((raw) => {
		const act = asObj(raw);
		const id = str(act.id);
		if (!id) return [];
		const group = str(act.group);
		const word = group ? (GROUP_WORDS[group] ?? group) : 'action';
		const idJson = JSON.stringify({ id });
		return [{
			method: 'POST',
			path: '/ui/invoke',
			label: str(act.label) || id,
			category: 'Velk Menu',
			callers: ['AI', 'frontend'] as Caller[],
			port: 'control' as const,
			exampleBody: JSON.stringify({ id }),
			description: `${str(act.description) || str(act.label) || id} (Velk-menu ${word} action, id: ${id}). Drives POST /ui/invoke ${idJson}: the same code path the real menu item runs, so you never have to screen-click Tessaren's own UI.`
		}];
	});
}

// ---- tabs and search ----

export const DOMAIN_TABS: { id: string; label: string; categories: string[] }[] = [
	{ id: 'system', label: 'System', categories: ['Health & Build', 'System', 'Auth & System', 'Test & Dev'] },
	{ id: 'setup', label: 'Setup', categories: ['Setup Cascade', 'Workspace & Updates', 'WSL2 Workspace', 'Workspace Machine'] },
	{ id: 'editor', label: 'Editor', categories: ['Editor State Machine (ESM)', 'Workspace Tabs', '/workspace/tabs/'] },
	{ id: 'browser', label: 'Browser', categories: ['Browser & Open', 'tbw Mini-Browser', 'UI & Windows', 'UI & Panels', 'Browser', 'Window Mode', '/browser-picker/prefs'] },
	{ id: 'menu', label: 'Velk Menu', categories: ['Velk Menu'] },
	{ id: 'automation', label: 'Automation', categories: ['Eval & Automation', 'Automation (AI)', 'UI Command Bus'] },
	{ id: 'aithreads', label: 'AI Threads', categories: ['AI Threads', 'AI Threads: Tree & Sync', 'AI Threads: Conversations', 'AI Threads: Driving a Thread', 'AI Threads: Settings & Library', 'AI Threads: Internals'] },
	{ id: 'capture', label: 'Capture', categories: ['Screenshots & Recording', 'Screen Recording'] },
	{ id: 'vdbridge', label: 'Velk Bridge', categories: ['Velk Bridge'] }
];
const MAPPED = new Set([...DOMAIN_TABS.flatMap((t) => t.categories), 'Claude']);

export interface Tab {
	id: string;
	label: string;
	count: number;
	entries: Endpoint[];
}

/** The tab bar: domain tabs with entries, "Other", then Claude, Workspace and Diagnostics. */
export function buildTabs(merged: Endpoint[], claude: Endpoint[], claudeExtra: Endpoint[], workspace: Endpoint[]): Tab[] {
	const tabs: Tab[] = [];
	for (const t of DOMAIN_TABS) {
		const entries = merged.filter((e) => t.categories.includes(e.category));
		if (entries.length) tabs.push({ id: t.id, label: t.label, count: entries.length, entries });
	}
	const other = merged.filter((e) => !MAPPED.has(e.category));
	if (other.length) tabs.push({ id: 'other', label: 'Other', count: other.length, entries: other });
	tabs.push({ id: 'claude', label: 'Claude', count: claude.length + claudeExtra.length, entries: claude });
	tabs.push({ id: 'workspace', label: 'Workspace', count: workspace.length, entries: workspace });
	tabs.push({ id: 'diagnostics', label: 'Diagnostics', count: DIAGNOSTIC_CHECKS.length, entries: [] });
	return tabs;
}

/** Entries of category "Claude" that the Claude list does not hold already. */
export const claudeApiExtra = (merged: Endpoint[], claude: Endpoint[]) =>
	merged.filter((e) => e.category === 'Claude' && !claude.some((x) => x.method === e.method && x.path === e.path));

/** Every piece of the query must occur in the method, path, description, category or safety. */
export function searchEndpoints(query: string, lists: Endpoint[][]): Endpoint[] {
	const pieces = query.toLowerCase().split(/\s+/).filter(Boolean);
	if (pieces.length === 0) return [];
	const seen = new Set<string>();
	const out: Endpoint[] = [];
	for (const e of lists.flat()) {
		const id = `${e.method} ${e.path} ${e.port} ${e.exampleBody ?? ''}`;
		if (seen.has(id)) continue;
		seen.add(id);
		const hay = [e.method, e.path, e.description, e.category, e.safety ?? ''].join(' ').toLowerCase();
		if (pieces.every((p) => hay.includes(p))) out.push(e);
	}
	return out;
}

/** Entries grouped by category, in order of first appearance. */
export function groupByCategory(entries: Endpoint[]): [string, Endpoint[]][] {
	const groups = new Map<string, Endpoint[]>();
	for (const e of entries) groups.set(e.category, [...(groups.get(e.category) ?? []), e]);
	return [...groups.entries()];
}

// ---- one card ----

export const METHOD_COLOURS: Record<string, string> = { GET: '#238636', POST: '#1f6feb', DELETE: '#da3633', PATCH: '#8957e5', PUT: '#d29922' };
export const CALLER_COLOURS: Record<string, string> = { container: '#388bfd', frontend: '#00B8B1', 'velk-cli': '#d29922', AI: '#8957e5', browser: '#3fb950' };
const SAFETY_DANGER: Record<string, Danger> = { catastrophic: 'critical', destructive: 'high', disruptive: 'medium' };

export const effectiveDanger = (e: Endpoint): Danger | undefined => e.danger ?? (e.safety ? SAFETY_DANGER[e.safety] : undefined);

export function dangerBadge(e: Endpoint): { text: string; tip: string } | null {
	const danger = effectiveDanger(e);
	if (!danger) return null;
	const text = e.safety ? e.safety.toUpperCase() : danger === 'critical' ? '!!!' : danger === 'high' ? '!!' : '!';
	const tip = e.safety ? `${e.safety.toUpperCase()}: ${e.safety_note ?? ''}` : `danger: ${danger}`;
	return { text, tip };
}

/** Paths are written as they stand; only characters a shell treats specially are quoted (and the
 * body always is), so a manifest path or an edited body never changes the command the AI runs. */
const SAFE_PATH = /^[A-Za-z0-9/_.?=&{}\-:,]*$/;
const quotedUrl = (base: string, path: string) => (SAFE_PATH.test(path) ? `"${base}${path}"` : `"${base}"${shellQuote(path)}`);

/** A prompt for an AI in the workspace: what the route does and the curl command that runs it. */
export function buildClaudePrompt(e: Endpoint, bodyText = ''): string {
	const sentence = e.description.replace(/\s+/g, ' ').trim().replace(/\.$/, '');
	const intent = sentence ? sentence[0].toLowerCase() + sentence.slice(1) : `call ${e.path}`;
	const trimmed = bodyText.trim();
	const bodyArg = trimmed && trimmed !== '{}' ? ` -H 'Content-Type: application/json' -d ${shellQuote(trimmed)}` : '';
	if (e.port === 'proxy') {
		const path = e.path.replace('{owner}/{repo}', '<owner>/<repo>');
		const command = `curl -s -X ${e.method} ${quotedUrl('$VELK_TESSAREN_URL', path)}${bodyArg}`;
		return `Using the Tessaren workspace API, ${intent} (${e.method} ${path}). Use the velk-cli tessaren commands, or run this with the current repo's owner/repo filled in:\n\n${command}`;
	}
	const url = quotedUrl('$CTRL', e.path);
	const command = `CTRL=$(cat ~/.velk/td-control-url); curl -s ${e.method === 'GET' ? url : `-X ${e.method} ${url}`}${bodyArg}`;
	return `Using the Tessaren control API, ${intent}. Run this in the terminal and show me the result:\n\n${command}`;
}

export const hasBody = (e: Endpoint) => ['POST', 'PUT', 'PATCH'].includes(e.method) && e.exampleBody !== undefined;
/** Try on an entry of high or critical danger asks before it sends anything: the control API's
 * confirmation gate lets our own page through, so one click would otherwise wipe the workspace. */
export const needsConfirm = (e: Endpoint) => {
	const d = effectiveDanger(e);
	return d === 'high' || d === 'critical';
};

export interface TryResult {
	status: number;
	ms: number;
	body: string;
}

/** Calls the route now; a failed request is status 0 with the error text. */
export async function tryEndpoint(url: string, e: Endpoint, bodyText: string, fetcher: typeof fetch = fetch, now = () => performance.now()): Promise<TryResult> {
	const started = now();
	const init: RequestInit = { method: e.method };
	if (['POST', 'PUT', 'PATCH'].includes(e.method) && bodyText.trim()) {
		init.body = bodyText;
		init.headers = { 'Content-Type': 'application/json' };
	}
	try {
		const res = await fetcher(url, init);
		let text: string;
		try {
			text = await res.text();
		} catch {
			text = '(empty response)';
		}
		let shown = text;
		try {
			shown = JSON.stringify(JSON.parse(text), null, 2);
		} catch {
			// not JSON: shown as it came
		}
		return { status: res.status, ms: Math.round(now() - started), body: shown };
	} catch (err) {
		return { status: 0, ms: Math.round(now() - started), body: `Error: ${err instanceof Error && err.message ? err.message : 'Network error'}` };
	}
}

export interface DiagRow {
	check: string;
	ok: boolean;
	message: string;
	error?: string;
	fix?: string;
	duration_ms: number;
}
export interface DiagSummary {
	passed: number;
	failed: number;
	total: number;
	duration_ms: number;
}

export function diagnosticsReport(rows: DiagRow[], summary: DiagSummary, at: Date): string {
	const lines = ['# Tessaren Diagnostic Report', '', `Date: ${at.toISOString()}`, ''];
	for (const r of rows) {
		lines.push(`${r.ok ? 'PASS' : 'FAIL'} ${r.check}: ${r.message} (${r.duration_ms}ms)`);
		if (r.error) lines.push(`  Error: ${r.error}`);
		if (r.fix) lines.push(`  Fix: ${r.fix}`);
	}
	lines.push('', `Summary: ${summary.passed}/${summary.total} passed in ${summary.duration_ms}ms`);
	return lines.join('\n');
}
