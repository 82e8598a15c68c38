// The AI accounts dialog's model: the agents the workspace offers, their sign-in loops and the
// first-run choice. Every sign-in runs in the workspace; the page only posts to the /agents
// routes. Keys and codes travel base64-encoded in request bodies only, never in a URL or a log;
// only http(s) sign-in links are handed to the browser opener.
import { get, writable, type Readable } from 'svelte/store';
import { asRecord, type JsonRecord } from '$lib/bridge/payload';
import { controlRequest } from '$lib/api/control';
import { initPorts } from '$lib/stores/portStore';

export interface Agent extends JsonRecord {
	key: string;
	display?: string;
	installed?: boolean | null;
	authed?: boolean;
	host_app?: boolean;
	coming_soon?: boolean;
	has_login?: boolean;
	has_apikey?: boolean;
	has_install?: boolean;
	shared_auth?: boolean;
	extension?: boolean;
	extension_id?: string | null;
	extension_signin_separate?: boolean;
	bridge_unreachable?: boolean;
	running?: boolean;
	detail?: string;
	shared_auth_note?: string;
}

export type Phase = 'idle' | 'starting' | 'waiting' | 'approve' | 'sent' | 'opening' | 'saving' | 'error';

export interface AgentUi {
	phase: Phase;
	message: string;
	tail: string;
	url: string;
	code: string;
	needsInput: boolean;
	pasteCode: boolean;
	installing: boolean;
	reloadHint: boolean;
	signOut: '' | 'confirm' | 'busy';
	signOutMessage: string;
	hostBusy: boolean;
	hostMessage: string;
}

const IDLE: AgentUi = { phase: 'idle', message: '', tail: '', url: '', code: '', needsInput: false, pasteCode: false, installing: false, reloadHint: false, signOut: '', signOutMessage: '', hostBusy: false, hostMessage: '' };

export const NAMES: Record<string, string> = { claude: 'Claude Code', codex: 'Codex', kimi: 'Kimi Code', antigravity: 'Antigravity', grok: 'Grok Bot' };
export const MAIN_KEYS = ['claude', 'codex'];
export const nameOf = (a: Agent) => NAMES[a.key] ?? String(a.display ?? a.key);
export const inFlight = (p: Phase) => p === 'opening' || p === 'starting' || p === 'waiting' || p === 'approve' || p === 'sent';

/** Bytes as "0 MB", whole megabytes, or gigabytes with two decimals from 1 GiB. */
export function formatSize(bytes: unknown): string {
	const b = typeof bytes === 'number' && Number.isFinite(bytes) ? bytes : 0;
	if (b <= 0) return '0 MB';
	if (b >= 1073741824) return `${(b / 1073741824).toFixed(2)} GB`;
	return `${Math.round(b / 1048576)} MB`;
}

/** Text as base64 of its UTF-8 bytes. */
export function toBase64(text: string): string {
	const bytes = new TextEncoder().encode(text);
	let bin = '';
	for (const b of bytes) bin += String.fromCharCode(b);
	return btoa(bin);
}

/** Only web links go to the browser opener. */
export function isWebLink(url: string): boolean {
	try {
		const u = new URL(url);
		return u.protocol === 'https:' || u.protocol === 'http:';
	} catch {
		return false;
	}
}

const reason = (e: unknown) => (e instanceof Error ? e.message : String(e));
const errText = (a: JsonRecord, fallback: string) => (typeof a.error === 'string' && a.error ? a.error : fallback);

export interface LoginRead {
	authed?: boolean;
	url?: string;
	code?: string;
	paste_code?: boolean;
	needs_input?: boolean;
	callback_port?: number;
	callback_reachable?: boolean;
	alive?: boolean;
	tail?: string;
	error?: string;
}

/** What one read of the sign-in link means for the loop. */
export type LoginStep =
	| { kind: 'signed-in' }
	| { kind: 'ended-early'; message: string }
	| { kind: 'ended-after-page' }
	| { kind: 'continue'; openUrl: string | null; code: string | null; message: string | null };

export function loginStep(a: LoginRead, seen: { url: string; code: string; opened: boolean }): LoginStep {
	if (a.authed === true) return { kind: 'signed-in' };
	const url = typeof a.url === 'string' && a.url !== seen.url ? a.url : null;
	const willOpen = url !== null && !seen.opened;
	const opened = seen.opened || willOpen;
	if (a.alive === false) {
		if (!opened) return { kind: 'ended-early', message: [a.tail, a.error || 'The sign-in ended before printing a link.'].filter(Boolean).join('\n') };
		return { kind: 'ended-after-page' };
	}
	const code = typeof a.code === 'string' && a.code && a.code !== seen.code ? a.code : null;
	let message: string | null = null;
	if (opened) {
		if (a.paste_code) message = 'Sign in with Google in your browser. The last page shows a code: paste it below.';
		else if (a.callback_reachable === false && a.callback_port) message = `Approve the sign-in in your browser… (waiting for the sign-in callback on port ${a.callback_port})`;
		else message = 'Approve the sign-in in your browser. This finishes on its own.';
	}
	return { kind: 'continue', openUrl: willOpen ? url : null, code, message };
}

export interface DetailRow {
	label: string;
	text: string;
	warn?: boolean;
}

export interface AgentDetails {
	rows: DetailRow[];
	footer: string;
}

const text = (v: unknown) => (typeof v === 'string' ? v : v === undefined || v === null ? '' : String(v));

function cliRow(cli: JsonRecord | null, hasExt: boolean): DetailRow {
	const row = (t: string, warn = false): DetailRow => ({ label: 'CLI / TUI', text: t, ...(warn ? { warn } : {}) });
	if (!cli || (!cli.path && !cli.target && !cli.kind)) return row('not installed');
	const size = formatSize(cli.bytes);
	const path = text(cli.path);
	const target = text(cli.target);
	switch (cli.kind) {
		case 'wrapper':
			return cli.target_exists === false
				? row(`${path} runs the extension's own binary (no separate install, 0 MB extra); that binary is missing right now`, true)
				: row(`${path} runs the extension's own binary (no separate install, 0 MB extra)`);
		case 'npm':
			return hasExt ? row(`npm package, ${size} at ${target} (installed separately even though the extension ships this CLI)`, true) : row(`npm package, ${size} at ${target}`);
		case 'python': {
			const base = `pip package, ${size} at ${target} (${path} is a small launcher for it)`;
			return cli.legacy === true
				? row(`${base}. This is the legacy 1.x CLI: it answers 403 over a valid sign-in and its upgrade kills the TUI. Install from this dialog to get 2.x.`, true)
				: row(base);
		}
		case 'launcher':
			return row(`${path} launches ${target}, ${size}`);
	}
	if (cli.from_extension === true) return row(`${size} at ${target}, downloaded by the extension itself; the terminal command links to it (the only copy)`);
	return row(`standalone ${size} at ${target}${hasExt ? " (this AI's extension ships no CLI, so this is the only copy)" : ''}`);
}

/** The rows of an agent's details tooltip from the catalogue and the measured facts. */
export function agentDetails(a: Agent, facts: JsonRecord): AgentDetails {
	const name = nameOf(a);
	const factsError = typeof facts.error === 'string' && facts.error ? facts.error : '';
	const footer = factsError || 'Measured in your workspace';
	if (a.host_app === true) {
		const installed = a.bridge_unreachable === true || a.installed === null || a.installed === undefined ? 'unknown (Velk Bridge not answering)' : a.installed ? 'yes, on this desktop' : 'no';
		return {
			rows: [
				{ label: 'Where it runs', text: `${name} is a desktop app on this computer, not a VS Code extension or a CLI in your container. Tessaren reaches it through Velk Bridge.` },
				{ label: 'Installed', text: installed },
				{
					label: 'Connected',
					text: a.authed === true ? 'yes: the Velk Bridge webhook is bound, so Velk can talk to it' : 'not yet: Connect starts the app and binds its webhook; the account sign-in happens inside the app'
				},
				{ label: 'In your container', text: `only ${name}'s small bridge package (its dashboard and skills), a few MB` }
			],
			footer
		};
	}
	const byAgent = asRecord(facts.agents);
	const f = facts.agents !== undefined && typeof byAgent[a.key] === 'object' && byAgent[a.key] !== null ? asRecord(byAgent[a.key]) : null;
	const measured = f !== null && Object.keys(f).some((k) => k === 'ext' || k === 'cli' || k === 'total_bytes' || k === 'data' || k === 'dupes');
	if (!measured) {
		const why = Object.keys(facts).length === 0 ? 'measuring…' : factsError || 'not measured for this AI';
		return { rows: [{ label: 'Details', text: why }], footer };
	}
	const ext = f.ext && typeof f.ext === 'object' ? asRecord(f.ext) : null;
	const hasExt = ext !== null && !!ext.id;
	const rows: DetailRow[] = [];
	rows.push({
		label: 'VS Code extension',
		text: hasExt ? `${text(ext.id)} ${text(ext.version)}, ${formatSize(ext.bytes)}` : a.extension_id ? `not installed (${a.extension_id})` : 'none for this AI'
	});
	rows.push(cliRow(f.cli && typeof f.cli === 'object' ? asRecord(f.cli) : null, hasExt));
	const shared = a.shared_auth === true || f.shared_auth === true;
	const note = text(a.shared_auth_note);
	rows.push({
		label: 'Sign-in',
		text: shared ? (note ? `one sign-in covers the extension and the CLI. ${note}` : 'one sign-in covers the extension and the CLI (shared credentials)') : 'separate: the extension signs in inside its panel, the CLI signs in from a terminal'
	});
	for (const d of Array.isArray(f.dupes) ? f.dupes.map(asRecord) : []) rows.push({ label: 'Duplicate', text: `${text(d.what)}: ${text(d.path)}, ${formatSize(d.bytes)} that could be freed`, warn: true });
	const data = Array.isArray(f.data) ? f.data.map(asRecord) : [];
	if (data.length) rows.push({ label: 'Data & caches', text: data.map((d) => `${text(d.dir)} ${formatSize(d.bytes)}`).join(', ') });
	rows.push({ label: 'Total in your container', text: formatSize(f.total_bytes) });
	return { rows, footer };
}

/** Where the tooltip goes in its host: below the button, at most 400 px wide, 12 px inside. */
export function tooltipPlace(button: { left: number; bottom: number }, hostWidth: number, tipWidth: number): { left: number; top: number; maxWidth: number } {
	const maxWidth = Math.max(0, Math.min(400, hostWidth - 24));
	const width = Math.min(tipWidth, maxWidth);
	const left = Math.max(12, Math.min(button.left, hostWidth - 12 - width));
	return { left, top: button.bottom + 6, maxWidth };
}

export interface AccountsTiming {
	pollMs: number;
	retryMs: number;
	loginPollMs: number;
	loginGiveUpMs: number;
	endedWaitMs: number;
	countdownMs: number;
	/** Between catalogue reads while a desktop app connects (20 reads at most). */
	connectPollMs?: number;
}
export const DEFAULT_ACCOUNTS_TIMING: AccountsTiming = { pollMs: 4000, retryMs: 5000, loginPollMs: 2000, loginGiveUpMs: 60000, endedWaitMs: 1500, countdownMs: 1000, connectPollMs: 3000 };
export const CONNECT_READS = 20;

export interface AccountsState {
	loading: boolean;
	error: string;
	soft: boolean;
	agents: Agent[];
	facts: JsonRecord;
	ui: Record<string, AgentUi>;
	openAs: Record<string, string>;
	footerError: string;
	saving: boolean;
	reloading: boolean;
	countdown: { key: string; n: number } | null;
}

export interface CloseResult {
	skipped: boolean;
	manage: boolean;
	signedIn: string[];
}

export function createAccounts(manage: boolean, onclose: (r: CloseResult) => void, timing: AccountsTiming = DEFAULT_ACCOUNTS_TIMING) {
	const state = writable<AccountsState>({ loading: true, error: '', soft: false, agents: [], facts: {}, ui: {}, openAs: {}, footerError: '', saving: false, reloading: false, countdown: null });
	const patch = (p: Partial<AccountsState>) => state.update((s) => ({ ...s, ...p }));
	const ui = (key: string): AgentUi => get(state).ui[key] ?? IDLE;
	const setUi = (key: string, p: Partial<AgentUi>) => state.update((s) => ({ ...s, ui: { ...s.ui, [key]: { ...(s.ui[key] ?? IDLE), ...p } } }));
	let alive = true;
	let firstSignedIn: Set<string> | null = null;
	let factsLoaded = false;
	const generation: Record<string, number> = {};
	const timers = new Set<ReturnType<typeof setTimeout>>();
	const sleep = (ms: number) =>
		new Promise<void>((r) => {
			const t = setTimeout(() => (timers.delete(t), r()), ms);
			timers.add(t);
		});
	let poll: ReturnType<typeof setInterval> | undefined;

	const signedInHere = () => get(state).agents.filter((a) => a.authed === true && !firstSignedIn?.has(a.key)).map((a) => a.key);

	async function loadFacts(): Promise<void> {
		try {
			const f = asRecord(await controlRequest('/agents/facts', undefined, 'GET'));
			patch({ facts: f });
		} catch (e) {
			patch({ facts: { ok: false, error: reason(e) } });
		}
	}

	async function readCatalog(): Promise<void> {
		try {
			const c = asRecord(await controlRequest('/agents/catalog', undefined, 'GET'));
			const agents = (Array.isArray(c.agents) ? c.agents.map(asRecord) : []).filter((a) => typeof a.key === 'string') as Agent[];
			if (agents.length === 0) {
				patch({ loading: false, error: errText(c, 'the workspace returned no AIs'), soft: c.retryable === true });
				if (c.retryable === true) {
					await sleep(timing.retryMs);
					if (alive) void readCatalog();
				}
				return;
			}
			if (!firstSignedIn) firstSignedIn = new Set(agents.filter((a) => a.authed === true).map((a) => a.key));
			// A catalogue that lists the AIs but could not check them (no workspace yet) says why.
			if (c.ok === false && typeof c.error === 'string' && c.error) {
				patch({ agents, loading: false, error: c.error, soft: c.retryable === true });
				if (c.retryable === true) {
					await sleep(timing.retryMs);
					if (alive) void readCatalog();
				}
				return;
			}
			patch({ agents, loading: false, error: '', soft: false });
			// A panel that is opening keeps its countdown: that agent may well be signed in already.
			for (const a of agents) if (a.authed === true && ui(a.key).phase !== 'idle' && ui(a.key).phase !== 'opening') setUi(a.key, { phase: 'idle', message: '' });
			if (!factsLoaded) {
				factsLoaded = true;
				void loadFacts();
			}
		} catch (e) {
			patch({ loading: false, error: `couldn't reach the workspace: ${reason(e)}`, soft: false });
		}
	}

	async function start(): Promise<void> {
		await initPorts();
		if (!alive) return;
		try {
			const s = asRecord(await controlRequest('/ai-threads/settings', undefined, 'GET'));
			const openAs = asRecord(s.open_as ?? asRecord(s.settings).open_as);
			patch({ openAs: Object.fromEntries(Object.entries(openAs).map(([k, v]) => [k, String(v)])) });
		} catch {
			// the editor-tab default stays
		}
		await readCatalog();
		poll = setInterval(() => {
			if (alive && document.visibilityState !== 'hidden') void readCatalog();
		}, timing.pollMs);
	}

	async function openUrl(url: string): Promise<void> {
		if (!isWebLink(url)) return;
		await controlRequest('/open-url', { url, signin: true }).catch(() => {});
	}

	async function signIn(key: string): Promise<void> {
		const gen = (generation[key] = (generation[key] ?? 0) + 1);
		const live = () => alive && generation[key] === gen;
		setUi(key, { phase: 'starting', message: 'Starting sign-in…', tail: '', url: '', code: '', needsInput: false, pasteCode: false });
		try {
			const a = asRecord(await controlRequest('/agents/login', { key }));
			if (!live()) return;
			if (a.ok !== true) return setUi(key, { phase: 'error', message: errText(a, 'could not start the sign-in') });
		} catch (e) {
			if (live()) setUi(key, { phase: 'error', message: `couldn't start the sign-in: ${reason(e)}` });
			return;
		}
		setUi(key, { phase: 'waiting', message: 'Waiting for the sign-in link…' });
		const seen = { url: '', code: '', opened: false };
		const startedAt = Date.now();
		while (live()) {
			await sleep(timing.loginPollMs);
			if (!live()) return;
			let read: LoginRead;
			try {
				read = asRecord(await controlRequest(`/agents/login-url?key=${encodeURIComponent(key)}`, undefined, 'GET')) as LoginRead;
			} catch {
				continue;
			}
			if (!live()) return;
			const step = loginStep(read, seen);
			if (step.kind === 'signed-in') {
				const a = get(state).agents.find((x) => x.key === key);
				setUi(key, { phase: 'idle', message: '', reloadHint: a?.extension_signin_separate === true && a.shared_auth === true && a.extension === true });
				await readCatalog();
				return;
			}
			if (step.kind === 'ended-early') return setUi(key, { phase: 'error', message: step.message, tail: read.tail ?? '' });
			if (step.kind === 'ended-after-page') {
				await sleep(timing.endedWaitMs);
				if (!live()) return;
				await readCatalog();
				const now = get(state).agents.find((x) => x.key === key);
				return setUi(key, now?.authed === true ? { phase: 'idle', message: '' } : { phase: 'error', message: 'The sign-in ended without a credential. Try again.' });
			}
			if (typeof read.url === 'string' && read.url) seen.url = read.url;
			if (step.openUrl) {
				seen.opened = true;
				await openUrl(step.openUrl);
				setUi(key, { phase: 'approve', message: 'Approve the sign-in in your browser…', url: seen.url });
			}
			if (step.code) {
				seen.code = step.code;
				setUi(key, { code: step.code });
			}
			if (step.message && ui(key).phase === 'approve') setUi(key, { message: step.message, needsInput: read.needs_input === true || read.paste_code === true, pasteCode: read.paste_code === true });
			if (!seen.opened && Date.now() - startedAt >= timing.loginGiveUpMs) {
				generation[key] += 1;
				await controlRequest('/agents/login-stop', { key }).catch(() => {});
				return setUi(key, { phase: 'error', message: "No sign-in link appeared after a minute. Try again, or run this AI's login in a workspace terminal." });
			}
		}
	}

	function cancel(key: string): void {
		generation[key] = (generation[key] ?? 0) + 1;
		setUi(key, { phase: 'idle', message: '' });
		void controlRequest('/agents/login-stop', { key }).catch(() => {});
	}

	async function sendCode(key: string, code: string): Promise<void> {
		if (!code) return;
		try {
			const a = asRecord(await controlRequest('/agents/login-input', { key, value: toBase64(code) }));
			if (a.ok === true) setUi(key, { phase: 'sent', message: 'Code sent, finishing the sign-in…' });
			else setUi(key, { message: errText(a, 'could not deliver the code') });
		} catch (e) {
			setUi(key, { message: `couldn't send the code: ${reason(e)}` });
		}
	}

	/** Saves a typed API key; true when the row may close. */
	async function saveKey(key: string, value: string): Promise<boolean> {
		if (!value) {
			setUi(key, { phase: 'error', message: 'Paste your API key first.' });
			return false;
		}
		setUi(key, { phase: 'saving', message: 'Saving the key…' });
		try {
			const a = asRecord(await controlRequest('/agents/apikey', { key, value: toBase64(value) }));
			if (a.ok === true && a.authed === true) {
				setUi(key, { phase: 'idle', message: '' });
				await readCatalog();
				return true;
			}
			setUi(key, { phase: 'error', message: errText(a, 'The key was saved but did not validate.') });
		} catch (e) {
			setUi(key, { phase: 'error', message: `couldn't save the key: ${reason(e)}` });
		}
		return false;
	}

	async function install(key: string): Promise<void> {
		const a0 = get(state).agents.find((x) => x.key === key);
		setUi(key, { installing: true });
		try {
			const a = asRecord(await controlRequest('/agents/install', { key }));
			if (a.ok !== true) setUi(key, { message: errText(a, `could not install ${a0 ? nameOf(a0) : key}`) });
			await readCatalog();
		} catch (e) {
			setUi(key, { message: `couldn't install: ${reason(e)}` });
		}
		setUi(key, { installing: false });
	}

	async function openPanel(key: string): Promise<void> {
		const a0 = get(state).agents.find((x) => x.key === key);
		const name = a0 ? nameOf(a0) : key;
		setUi(key, { phase: 'opening', message: `Opening the ${name} panel in VS Code…` });
		try {
			const a = asRecord(await controlRequest('/agents/open-panel', { key }));
			if (a.ok !== true) return setUi(key, { phase: 'error', message: errText(a, 'could not open the panel') });
		} catch (e) {
			return setUi(key, { phase: 'error', message: `couldn't open the panel: ${reason(e)}` });
		}
		for (let n = 3; n > 0; n--) {
			if (!alive || ui(key).phase !== 'opening') return patch({ countdown: null });
			patch({ countdown: { key, n } });
			setUi(key, { message: `Opening the ${name} panel in VS Code. Sign in there; closing this dialog in ${n}…` });
			await sleep(timing.countdownMs);
		}
		patch({ countdown: null });
		if (alive && ui(key).phase === 'opening') onclose({ skipped: false, manage, signedIn: [] });
	}

	/** Starts a desktop app through the bridge and waits for its webhook to bind. */
	async function connect(key: string): Promise<void> {
		const a0 = get(state).agents.find((x) => x.key === key);
		const name = a0 ? nameOf(a0) : key;
		setUi(key, { hostBusy: true, hostMessage: `Opening ${name}…` });
		let bound = false;
		try {
			const a = asRecord(await controlRequest('/agents/login', { key }));
			if (!alive) return;
			const text = a.ok === true ? (typeof a.detail === 'string' && a.detail ? a.detail : 'Opened.') : errText(a, 'Could not reach Velk Bridge.');
			setUi(key, { hostMessage: text });
			bound = a.bound === true;
		} catch (e) {
			return setUi(key, { hostBusy: false, hostMessage: `Could not connect: ${reason(e)}` });
		}
		setUi(key, { hostBusy: false });
		if (bound) return void (await readCatalog());
		for (let i = 0; i < CONNECT_READS && alive; i++) {
			await sleep(timing.connectPollMs ?? 3000);
			if (!alive) return;
			await readCatalog();
			if (get(state).agents.find((x) => x.key === key)?.authed === true) return setUi(key, { hostMessage: '' });
		}
	}

	/** Opens a desktop app's dashboard from the dock, in a tab of this window. */
	async function openDashboard(key: string): Promise<void> {
		setUi(key, { hostMessage: 'Opening the dashboard in a Tessaren tab…' });
		try {
			const a = asRecord(await controlRequest('/dock/launch', { id: key }));
			if (a.ok === false) return setUi(key, { hostMessage: `Could not open the dashboard: ${errText(a, 'the dock refused it')}` });
			setUi(key, { hostMessage: '' });
		} catch (e) {
			setUi(key, { hostMessage: `Could not open the dashboard: ${reason(e)}` });
		}
	}

	async function signOut(key: string): Promise<void> {
		if (ui(key).signOut !== 'confirm') return setUi(key, { signOut: 'confirm', signOutMessage: '' });
		setUi(key, { signOut: 'busy' });
		try {
			const a = asRecord(await controlRequest('/agents/logout', { key }));
			if (a.ok !== true) setUi(key, { signOutMessage: errText(a, 'sign-out failed') });
			else if (a.authed === true) setUi(key, { signOutMessage: `Still signed in: ${typeof a.detail === 'string' && a.detail ? a.detail : 'the sign-out command did not clear the session'}.` });
			await readCatalog();
		} catch (e) {
			setUi(key, { signOutMessage: `Couldn't sign out: ${reason(e)}` });
		}
		setUi(key, { signOut: '' });
	}

	async function setOpenAs(key: string, choice: 'editor' | 'terminal'): Promise<void> {
		const before = get(state).openAs;
		const next = { ...before, [key]: choice };
		patch({ openAs: next });
		try {
			const a = asRecord(await controlRequest('/ai-threads/settings', { open_as: next }));
			const got = asRecord(a.open_as ?? asRecord(a.settings).open_as);
			if (Object.keys(got).length) patch({ openAs: Object.fromEntries(Object.entries(got).map(([k, v]) => [k, String(v)])) });
		} catch {
			patch({ openAs: before });
		}
	}

	function stopAll(): void {
		for (const [key, a] of Object.entries(get(state).ui)) {
			if (inFlight(a.phase)) {
				generation[key] = (generation[key] ?? 0) + 1;
				void controlRequest('/agents/login-stop', { key }).catch(() => {});
			}
		}
	}

	async function finish(skipped: boolean): Promise<void> {
		stopAll();
		const here = signedInHere();
		const agents = skipped ? [] : get(state).agents.filter((a) => a.authed === true).map((a) => a.key);
		patch({ saving: true, footerError: '' });
		try {
			const a = asRecord(await controlRequest('/agents/setup-done', { skipped, agents }));
			if (a.ok === false) return patch({ saving: false, footerError: 'could not record your choice' });
		} catch (e) {
			return patch({ saving: false, footerError: `could not record your choice: ${reason(e)}` });
		}
		patch({ saving: false });
		onclose({ skipped, manage: false, signedIn: skipped ? [] : here });
	}

	function closeManage(): void {
		stopAll();
		onclose({ skipped: false, manage: true, signedIn: signedInHere() });
	}

	function destroy(): void {
		alive = false;
		clearInterval(poll);
		for (const t of timers) clearTimeout(t);
		timers.clear();
		for (const k of Object.keys(generation)) generation[k] += 1;
	}

	return {
		state: { subscribe: state.subscribe } as Readable<AccountsState>,
		start,
		retry: readCatalog,
		signIn,
		cancel,
		sendCode,
		reopen: (key: string) => void openUrl(ui(key).url),
		saveKey,
		install,
		openPanel,
		connect,
		openDashboard,
		signOut,
		cancelSignOut: (key: string) => setUi(key, { signOut: '' }),
		setOpenAs,
		reload: async () => {
			if (get(state).reloading) return;
			patch({ reloading: true });
			await controlRequest('/reload-vscode?confirm=1', {}).catch(() => {});
			state.update((s) => ({ ...s, reloading: false, ui: Object.fromEntries(Object.entries(s.ui).map(([k, u]) => [k, { ...u, reloadHint: false }])) }));
		},
		finish,
		closeManage,
		signedInHere,
		destroy
	};
}

export type Accounts = ReturnType<typeof createAccounts>;
