// Launching Dock Bar apps into the editor layout: the placeholder tab and its messages, the app's
// steps in the workspace, the wait for its address, and the hand-over of the tab to the app.
import { get } from 'svelte/store';
import { asRecord, type JsonRecord } from '$lib/bridge/payload';
import { controlUrl, appPageOrigin, proxyUrl, readableUrl } from '$lib/stores/portStore';
import { toastStore } from '$lib/stores/toastStore';
import { showConfirm } from '$lib/ui/confirm';
import { workspaceLayout } from '$lib/panels/workspaceLayout';
import { leavesOf, findTabWhere } from '$lib/panels/layoutTree';
import { WEBVIEW_PANEL_TYPE, VSCODE_BARE_ID } from '$lib/panels/ids';
import type { PanelTab } from '$lib/panels/types';
import {
	RUNNING_KEY,
	dockApps,
	dockDisplays,
	dockHealthReadings,
	dockLaunching,
	dockRunning,
	dockWiki,
	readJson,
	writeJson,
	type DockApp,
	type DockDisplay,
	type DockHealthReading
} from './stores';
import { findDockApp, linuxRunsBadge } from './catalogue';
import { runAiThread as runAppThread } from './aiThread';
import { installedCheckCommand, isWebUrl, readinessCommand, skipCommand, stepCommand, stopAppCommand, updateCommand } from './commands';

// ---- workspace exec ----

export interface ExecAnswer {
	ok: boolean;
	exitCode: number | null;
	stdout: string;
	stderr: string;
	route?: string;
}

/** Runs one shell command in the workspace through the control API. */
export async function wsExec(command: string, timeoutSec = 60): Promise<ExecAnswer> {
	try {
		const r = await fetch(`${controlUrl()}/workspace/exec`, {
			method: 'POST',
			headers: { 'Content-Type': 'application/json' },
			body: JSON.stringify({ command, timeoutSec }),
			signal: AbortSignal.timeout((timeoutSec + 15) * 1000)
		});
		const a = asRecord(await r.json());
		const exitCode = typeof a.exitCode === 'number' ? a.exitCode : null;
		const stderr = typeof a.stderr === 'string' ? a.stderr : typeof a.error === 'string' ? a.error : '';
		return {
			ok: a.ok === true && (exitCode === 0 || exitCode === null),
			exitCode,
			stdout: typeof a.stdout === 'string' ? a.stdout : '',
			stderr,
			route: typeof a.route === 'string' ? a.route : undefined
		};
	} catch (e) {
		return { ok: false, exitCode: null, stdout: '', stderr: `workspace exec did not answer: ${(e as Error).message}` };
	}
}

// ---- launch records ----

export interface DockLaunchRecord {
	id: string;
	startedAt: number;
	console: string[];
	status: string;
	slug: string;
	endedAt?: number;
	ok?: boolean;
	url?: string;
	reason?: string;
}

export const launchRecords = new Map<string, DockLaunchRecord>();
export const runningLaunches = new Map<string, { slugKey: string; readyUrl: string }>();
const slugRecords = new Map<string, DockLaunchRecord>();
const liveSlugs = new Set<string>();
const adopting = new Set<string>();

function endRecord(rec: DockLaunchRecord, ok: boolean, reason: string, url?: string): void {
	rec.endedAt = Date.now();
	rec.ok = ok;
	rec.reason = reason;
	if (url) rec.url = url;
	if (ok) rec.status = 'up';
	liveSlugs.delete(rec.slug);
	dockLaunching.update((l) => l.filter((x) => x !== rec.id));
}

// ---- placeholder messages ----

const queues = new Map<string, unknown[]>();
const flushing = new Set<string>();

function frameOf(slug: string): HTMLIFrameElement | null {
	for (const f of document.querySelectorAll('iframe')) {
		if (f.src.includes(slug)) return f as HTMLIFrameElement;
	}
	return null;
}

/** The origin of a frame's page; placeholder messages go there and nowhere else. */
function originOf(frame: HTMLIFrameElement): string | null {
	try {
		return new URL(frame.src).origin;
	} catch {
		return null;
	}
}

function flush(slug: string, attempt = 0): void {
	// Without a document (a page or a test environment torn down) nothing can take the messages.
	if (typeof document === 'undefined') {
		queues.delete(slug);
		flushing.delete(slug);
		return;
	}
	const frame = frameOf(slug);
	const queue = queues.get(slug) ?? [];
	const origin = frame && originOf(frame);
	if (frame?.contentWindow && origin && origin !== 'null') {
		for (const m of queue.splice(0)) frame.contentWindow.postMessage({ tdDock: m }, origin);
		flushing.delete(slug);
		return;
	}
	if (attempt >= 80) {
		queues.delete(slug);
		flushing.delete(slug);
		return;
	}
	setTimeout(() => flush(slug, attempt + 1), attempt < 20 ? 100 : 350);
}

export function postToPlaceholder(slug: string, message: JsonRecord): void {
	const q = queues.get(slug) ?? [];
	q.push(message);
	queues.set(slug, q);
	if (flushing.has(slug)) return;
	flushing.add(slug);
	flush(slug);
}

export function placeholderStatus(slug: string, text: string, budget?: number): void {
	postToPlaceholder(slug, budget ? { status: text, budget } : { status: text });
	const rec = slugRecords.get(slug);
	if (rec) rec.status = text;
}

export function placeholderLog(slug: string, line: string): void {
	postToPlaceholder(slug, { log: line });
	const rec = slugRecords.get(slug);
	if (rec) {
		rec.console.push(line);
		if (rec.console.length > 400) rec.console.splice(0, rec.console.length - 400);
	}
}

export function placeholderFailed(slug: string, reason: string): void {
	postToPlaceholder(slug, { failed: reason });
	const rec = slugRecords.get(slug);
	if (rec && rec.endedAt === undefined) endRecord(rec, false, reason);
}

/** Hands the placeholder its app; only web addresses are handed over. */
export function navigatePlaceholder(slug: string, url: string): void {
	if (!isWebUrl(url)) return;
	postToPlaceholder(slug, { navigate: url });
	const place = findTabWhere(workspaceLayout.get().root, (t) => String(t.panelState.url ?? '').includes(slug));
	if (place) workspaceLayout.updateTabState(place.leaf.tabs[place.index].id, { url });
}

export function navigateFrameNow(slug: string, url: string): void {
	const frame = frameOf(slug);
	if (frame && isWebUrl(url)) frame.src = url;
}

// ---- URLs ----

/** A workspace port reached through a proxy form becomes the direct loopback address. */
export function normalizeUrl(found: string): { url: string; note: string | null } {
	const proxied = /^https?:\/\/(?:localhost:7380|127\.0\.0\.1:7380|[^/\s]+)\/proxy\/(\d{2,5})(\/[^\s]*)?$/i.exec(found);
	if (proxied) {
		const direct = `http://127.0.0.1:${proxied[1]}${proxied[2] ?? '/'}`;
		return {
			url: direct,
			note: `  ${found} → ${direct} (shared localhost: a workspace port IS a local port; publishers should print the direct URL)`
		};
	}
	return { url: found.replace(/^http:\/\/localhost:/i, 'http://127.0.0.1:'), note: null };
}

export function withContextQuery(url: string, query: Record<string, unknown> | undefined): string {
	if (!query) return url;
	try {
		const u = new URL(url);
		for (const [k, v] of Object.entries(query)) if (!u.searchParams.has(k)) u.searchParams.set(k, String(v));
		return u.href;
	} catch {
		return url;
	}
}

/** The first web address in a step's output (or the first run that holds the pattern). */
export function findUrl(output: string, pattern?: string): string | null {
	const runs = output.match(/https?:\/\/[^\s'"<>]+/g) ?? [];
	const hit = pattern ? runs.find((r) => r.includes(pattern)) : runs[0];
	return hit ?? null;
}

export function placeholderUrl(
	origin: string,
	o: { slug: string; bg: string; name: string; brief: string; favicon?: string; say?: string[] }
): string {
	const q = new URLSearchParams({ slug: o.slug, bg: o.bg, name: o.name, brief: o.brief.slice(0, 220) });
	if (o.favicon) q.set('favicon', o.favicon);
	if (o.say?.length) q.set('say', JSON.stringify(o.say));
	return `${origin}/dock-launch.html?${q.toString().replace(/\+/g, '%20')}`;
}

// ---- tabs ----

const isVsCodePane = (tabs: PanelTab[]) => tabs.some((t) => t.panelType.endsWith(VSCODE_BARE_ID));
const tabName = (t: PanelTab) => String(t.panelState.displayName ?? '');

export function tabNameOf(app: DockApp, display?: DockDisplay | null): string {
	return app.webview?.title || display?.name || app.id;
}

function findTabNamed(name: string) {
	return findTabWhere(workspaceLayout.get().root, (t) => tabName(t) === name);
}

function choosePane(): string {
	try {
		const leaves = leavesOf(workspaceLayout.get().root).filter((l) => !isVsCodePane(l.tabs));
		const titles = new Set(get(dockApps).map((a) => a.webview?.title).filter(Boolean));
		const byApp = leaves.find((l) => l.tabs.some((t) => titles.has(tabName(t))));
		if (byApp) return byApp.id;
		const wiki = leaves.find((l) => l.tabs.some((t) => tabName(t) === 'Wiki'));
		if (wiki) return wiki.id;
		if (leaves.some((l) => l.id === 'desktop-pane-right')) return 'desktop-pane-right';
		const most = [...leaves].sort((a, b) => b.tabs.length - a.tabs.length)[0];
		return most?.id ?? 'desktop-pane-right';
	} catch {
		return 'desktop-pane-right';
	}
}

function chromeBg(): string {
	const v = getComputedStyle(document.documentElement).getPropertyValue('--bg').trim();
	return /^#[0-9a-fA-F]{3,8}$/.test(v) ? v : '#0d1117';
}

/** Opens the placeholder tab; the control API's tab route first, else straight in the layout. */
async function openPlaceholderTab(app: DockApp, display: DockDisplay | null, slug: string, paneId?: string): Promise<boolean> {
	const name = tabNameOf(app, display);
	let favicon = app.webview?.favicon;
	if (favicon && !/^https?:\/\//i.test(favicon)) favicon = display?.repoBase ? `${display.repoBase}/${favicon.replace(/^\/+/, '')}` : undefined;
	const url = placeholderUrl(appPageOrigin(), { slug, bg: chromeBg(), name, brief: display?.brief ?? '', favicon, say: app.say });
	const pane = paneId && !isVsCodePane(leavesOf(workspaceLayout.get().root).find((l) => l.id === paneId)?.tabs ?? []) ? paneId : choosePane();
	const post = async (withPane: boolean) => {
		try {
			const r = await fetch(`${controlUrl()}/workspace/tabs`, {
				method: 'POST',
				headers: { 'Content-Type': 'application/json' },
				body: JSON.stringify({ panelType: WEBVIEW_PANEL_TYPE, displayName: name, ...(withPane ? { panelId: pane } : {}), initialState: { url } })
			});
			// Only the status counts: the route answers the new tab's id and name, no `ok` member
			// (reading one made every launch retry without the pane and open a second tab).
			return r.ok;
		} catch {
			return false;
		}
	};
	if ((await post(true)) || (await post(false))) {
		// The tab reaches this page's layout through the layout stream, a moment after the answer;
		// it exists either way, so a late one is not added a second time.
		for (let i = 0; i < 50 && !findTabNamed(name); i++) await sleep(100);
		return true;
	}
	// The tab route is not there: this page owns the layout, so the tab goes in directly.
	const id = workspaceLayout.addTab(pane, WEBVIEW_PANEL_TYPE, { displayName: name, initialState: { url } });
	return id !== null;
}

// ---- launch consoles ----

/** The pane a console opens in: a Wiki pane without the editor, else the right pane, else the fullest. */
function consolePane(): string {
	const leaves = leavesOf(workspaceLayout.get().root).filter((l) => !isVsCodePane(l.tabs));
	const wiki = leaves.find((l) => l.tabs.some((t) => tabName(t) === 'Wiki'));
	if (wiki) return wiki.id;
	if (leaves.some((l) => l.id === 'desktop-pane-right')) return 'desktop-pane-right';
	return [...leaves].sort((a, b) => b.tabs.length - a.tabs.length)[0]?.id ?? 'desktop-pane-right';
}

export const consoleId = (title: string) => `console-${title.toLowerCase().replace(/[^a-z0-9]+/g, '-')}`;

/**
 * Opens a placeholder tab that shows a long job's transcript (a project workspace's set-up);
 * the slug, or null when no tab could be opened.
 */
export async function openLaunchConsole(title: string, brief: string, icon?: string): Promise<string | null> {
	const app: DockApp = { id: consoleId(title), wiki_repo: '', webview: { title, ...(icon ? { favicon: icon } : {}) } };
	const slug = `dock-${app.id}-${Date.now()}`;
	const display: DockDisplay = { name: title, brief, heroUrl: null, repoBase: '', owner: '', version: '', visibility: '', stars: 0, fetchedAt: 0 };
	if (!(await openPlaceholderTab(app, display, slug, consolePane()))) return null;
	const rec: DockLaunchRecord = { id: app.id, startedAt: Date.now(), console: [], status: 'starting', slug };
	launchRecords.set(app.id, rec);
	slugRecords.set(slug, rec);
	liveSlugs.add(slug);
	setTimeout(() => liveSlugs.delete(slug), 900000);
	return slug;
}

export const launchConsoleLog = (slug: string, line: string) => placeholderLog(slug, line);
export const launchConsoleStatus = (slug: string, text: string, budget?: number) => placeholderStatus(slug, text, budget);
export const launchConsoleFailed = (slug: string, reason: string) => placeholderFailed(slug, reason);

/** Takes a console's tab away: through the layout API, else straight from this page's layout. */
export async function closeLaunchConsole(slug: string): Promise<void> {
	liveSlugs.delete(slug);
	const place = findTabWhere(workspaceLayout.get().root, (t) => String(t.panelState.url ?? '').includes(slug));
	if (!place) return;
	const tab = place.leaf.tabs[place.index];
	try {
		const r = await fetch(`${proxyUrl()}/api/workspaces/editor/local/workspace/current/tabs`, {
			method: 'DELETE',
			headers: { 'Content-Type': 'application/json' },
			body: JSON.stringify({ panelId: place.leaf.id, tabId: tab.id })
		});
		if (r.ok) return;
	} catch {
		// the layout API is not there: the tab goes from this page's layout below
	}
	const again = findTabWhere(workspaceLayout.get().root, (t) => t.id === tab.id);
	if (again) {
		if (again.leaf.tabs.length > 1) workspaceLayout.removeTab(again.leaf.id, again.index);
		else workspaceLayout.closePanel(again.leaf.id);
	}
	workspaceLayout.ensureVsCodePanel();
}

// ---- downloaded commands ----

const CONFIRMED_KEY = 'tessaren-dock-confirmed-commands';

async function hashOf(text: string): Promise<string> {
	try {
		const bytes = new Uint8Array(await crypto.subtle.digest('SHA-256', new TextEncoder().encode(text)));
		return [...bytes].map((b) => b.toString(16).padStart(2, '0')).join('');
	} catch {
		let h = 0;
		for (let i = 0; i < text.length; i++) h = (h * 31 + text.charCodeAt(i)) | 0;
		return `s${h}`;
	}
}

/** Apps whose commands came from somewhere other than the curated list. */
export const needsConfirm = (app: DockApp, draft: string) => app.userAdded === true || draft !== '';

/**
 * Asks once, per app and set of commands, before commands from a user-added app or a draft
 * list run in the workspace; a changed command asks again.
 */
export async function confirmCommands(app: DockApp, commands: string[], draft: string): Promise<boolean> {
	if (!needsConfirm(app, draft) || !commands.length) return true;
	const hash = await hashOf(JSON.stringify([app.id, commands]));
	const seen = readJson<Record<string, string>>(CONFIRMED_KEY, {});
	if (seen[app.id] === hash) return true;
	const esc = (s: string) => s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
	const answer = await showConfirm(
		`<b>${esc(app.id)}</b> runs these commands in your workspace:<br>${commands.map((c) => `<code>${esc(c)}</code>`).join('<br>')}`,
		'Run this app’s commands?',
		'Run them',
		'Cancel'
	);
	if (!answer.confirmed) return false;
	writeJson(CONFIRMED_KEY, { ...readJson<Record<string, string>>(CONFIRMED_KEY, {}), [app.id]: hash });
	return true;
}

export function manifestCommands(app: DockApp): string[] {
	const out: string[] = [];
	for (const s of app.launch?.steps ?? []) {
		if (typeof s.skip_if === 'string' && s.skip_if) out.push(s.skip_if);
		if (typeof s.run === 'string' && s.run) out.push(s.run);
	}
	if (typeof app.launch?.stop === 'string' && app.launch.stop) out.push(app.launch.stop);
	return out;
}

// ---- launching ----

export interface LaunchOptions {
	forceUpdate?: boolean;
	adoptSlug?: string;
	reveal?: boolean;
	quiet?: boolean;
	paneId?: string;
}

function setHealth(id: string, state: DockHealthReading['state'], detail = ''): void {
	dockHealthReadings.update((m) => ({ ...m, [id]: { state, detail, leds: [], at: Date.now() } }));
}

function markRunning(app: DockApp, name: string, slug: string, url: string): void {
	runningLaunches.set(app.id, { slugKey: slug, readyUrl: url });
	dockRunning.update((l) => (l.includes(app.id) ? l : [...l, app.id]));
	writeJson(RUNNING_KEY, { ...readJson<JsonRecord>(RUNNING_KEY, {}), [app.id]: { readyUrl: url, name, slugKey: slug } });
}

function forgetRunning(id: string): void {
	runningLaunches.delete(id);
	dockRunning.update((l) => l.filter((x) => x !== id));
	const memo = readJson<JsonRecord>(RUNNING_KEY, {});
	delete memo[id];
	writeJson(RUNNING_KEY, memo);
}

async function loggedExec(slug: string, command: string, timeoutSec: number, quiet: boolean): Promise<ExecAnswer> {
	if (!quiet) placeholderLog(slug, `$ ${command}`);
	const a = await wsExec(command, timeoutSec);
	if (!quiet) {
		if (a.route === 'wsl') placeholderLog(slug, '  (ran through the workspace helper: the editor exec route was not up)');
		if (a.stdout.trim()) placeholderLog(slug, a.stdout.slice(-4000).trimEnd());
		if (a.stderr.trim()) placeholderLog(slug, `stderr: ${a.stderr.slice(-2000).trimEnd()}`);
	}
	if (!a.ok) placeholderLog(slug, `✗ exit=${a.exitCode ?? '?'}${!a.stdout && !a.stderr ? ' (no output)' : ''}`);
	return a;
}

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));
let draftOf: () => string = () => '';
export function setDraftSource(read: () => string): void {
	draftOf = read;
}

export async function launchApp(app: DockApp, options: LaunchOptions = {}): Promise<void> {
	const display = get(dockDisplays)[app.wiki_repo] ?? null;
	const name = tabNameOf(app, display);
	const mode = app.launch?.mode || 'webview';
	const quiet = options.quiet === true;
	const toast = (type: 'info' | 'success' | 'warning' | 'error', text: string, ms = 4000) => {
		if (!quiet) toastStore.addToast(type, text, ms);
	};
	const rec: DockLaunchRecord = { id: app.id, startedAt: Date.now(), console: [], status: 'starting', slug: '' };
	launchRecords.set(app.id, rec);

	let slug = options.adoptSlug ?? '';
	if (!options.forceUpdate && !slug) {
		const place = findTabNamed(name);
		if (place && options.reveal) {
			workspaceLayout.setActiveTab(place.leaf.id, place.index);
			workspaceLayout.focusPanel(place.leaf.id);
			endRecord(rec, true, 'revealed');
			return;
		}
		if (place && mode !== 'ai_thread') {
			const tab = place.leaf.tabs[place.index];
			if (tab.panelType === WEBVIEW_PANEL_TYPE && !isVsCodePane(place.leaf.tabs)) {
				slug = `dock-${app.id}-${Date.now()}`;
				const url = placeholderUrl(appPageOrigin(), { slug, bg: chromeBg(), name, brief: display?.brief ?? '', say: app.say });
				workspaceLayout.updateTabState(tab.id, { url, navToken: (Number(tab.panelState.navToken) || 0) + 1, keepNameOnce: true });
				if (!quiet) {
					workspaceLayout.setActiveTab(place.leaf.id, place.index);
					workspaceLayout.focusPanel(place.leaf.id);
				}
			} else {
				workspaceLayout.removeTab(place.leaf.id, place.index);
			}
			toast('info', `${name}: relaunching`);
		}
	}
	forgetRunning(app.id);
	dockLaunching.update((l) => (l.includes(app.id) ? l : [...l, app.id]));
	if (app.health) setHealth(app.id, 'starting');

	if (mode === 'ai_thread') {
		dockLaunching.update((l) => l.filter((x) => x !== app.id));
		toast('info', `${name}: opening an AI thread…`);
		const ok = await runAiThread(app, `The user clicked ${name} in the Tessaren dock.`, () => {});
		toast(ok ? 'success' : 'error', ok ? `${name}: AI thread ready` : `${name}: could not open the AI thread`);
		endRecord(rec, ok, ok ? 'AI thread' : 'could not open the AI thread');
		return;
	}

	if (!slug) {
		slug = `dock-${app.id}-${Date.now()}`;
		if (!(await openPlaceholderTab(app, display, slug, options.paneId))) {
			toast('error', `${name}: could not open a tab in the workspace`);
			if (app.health) setHealth(app.id, 'failed', 'no tab');
			rec.slug = slug;
			endRecord(rec, false, 'no webview tab could be opened');
			return;
		}
	}
	rec.slug = slug;
	slugRecords.set(slug, rec);
	liveSlugs.add(slug);
	setTimeout(() => liveSlugs.delete(slug), 600000);

	const finish = (url: string, message: string) => {
		endRecord(rec, true, message, url);
		markRunning(app, name, slug, url);
		toast('success', message);
		if (app.health) void healthSweep();
	};
	const fail = (text: string, placeholder: string, health: string) => {
		toast('error', text, 6000);
		if (app.health) setHealth(app.id, 'failed', health);
		placeholderFailed(slug, placeholder);
	};

	if (mode === 'webview') {
		const target = withContextQuery(app.webview?.url || `${dockWiki()}/${app.wiki_repo}`, app.context?.query);
		await sleep(900);
		if (!isWebUrl(target)) {
			fail(`${name}: its address is not a web address`, 'Failed: the app’s address is not a web address', 'no URL');
			return;
		}
		navigatePlaceholder(slug, target);
		finish(target, `${name} is running`);
		return;
	}
	if (mode !== 'container_command') {
		toast('error', `${name}: unknown launch mode "${mode}"`);
		dockLaunching.update((l) => l.filter((x) => x !== app.id));
		return;
	}

	const hide = app.launch?.console === 'hide';
	const log = (line: string) => {
		if (!hide || line.startsWith('✗')) placeholderLog(slug, line);
	};
	const steps = [...(app.launch?.steps ?? [])];
	if (options.forceUpdate) {
		const u = updateCommand(app.wiki_repo);
		if (u.ok) steps.unshift({ label: `Updating ${name} to the latest`, run: u.command, timeout_seconds: 300 });
	}
	if (!(await confirmCommands(app, manifestCommands(app), draftOf()))) {
		fail(`${name}: its commands were not confirmed`, 'Stopped: the app’s commands were not confirmed', 'not confirmed');
		return;
	}
	placeholderStatus(slug, 'Connecting to your workspace', 10);

	// A step that only updates an installed package runs after the launch, in the background.
	const deferred: typeof steps = [];
	if (!options.forceUpdate && /^[\w.-]+\/[\w.-]+$/.test(app.wiki_repo)) {
		const index = steps.findIndex(
			(s) => !s.await && typeof s.run === 'string' && s.run.includes(`velk-wiki pkg update ${app.wiki_repo}`) && s.run.includes('pkg install')
		);
		const check = installedCheckCommand(app.wiki_repo);
		if (index >= 0 && check.ok && (await wsExec(check.command, 15)).stdout.includes('INSTALLED')) {
			const [step] = steps.splice(index, 1);
			deferred.push(step);
			log(`↷ ${step.label ?? 'update'}: already installed, updating in the background after launch`);
		}
	}

	let readyUrl: string | null = null;
	let readyBudget = 60;
	for (const step of steps) {
		const label = step.label || 'step';
		const budget = Math.max(10, Number(step.timeout_seconds) || 120);
		const built = stepCommand(name, app.wiki_repo, app.context?.env, String(step.run ?? 'true'));
		if (!built.ok) {
			fail(`${name} failed: ${label} (${built.error})`, `Failed: ${label} (${built.error})`, label);
			return;
		}
		if (step.skip_if) {
			const s = await wsExec(skipCommand(step.skip_if), 30);
			if (s.stdout.includes('SKIP')) {
				log(`↷ skipped: ${label}`);
				continue;
			}
		}
		toast('info', `${name}: ${label}…`, 3000);
		placeholderStatus(slug, label, budget);
		const a = await loggedExec(slug, built.command, budget, hide);
		if (step.await === 'url') {
			const found = findUrl(a.stdout, step.url_pattern);
			if (!found) {
				fail(`${name} failed: ${label} (no URL within ${budget}s)`, `Failed: ${label} (no URL within ${budget}s)`, `${label}: no URL`);
				return;
			}
			const n = normalizeUrl(found);
			if (n.note) log(n.note);
			readyUrl = n.url;
			readyBudget = budget;
		} else if (!a.ok) {
			fail(`${name} failed: ${label}`, `Failed: ${label}`, label);
			return;
		}
	}
	const runDeferred = () => {
		for (const step of deferred) {
			const built = stepCommand(name, app.wiki_repo, app.context?.env, String(step.run ?? 'true'));
			if (!built.ok) continue;
			void wsExec(built.command, Math.max(10, Number(step.timeout_seconds) || 120)).then((a) => {
				if (!a.ok) toastStore.addToast('warning', `${name}: background update failed (${step.label ?? 'update'})`, 5000);
				else if (/installed|updated/i.test(a.stdout) && !/already|up to date|0 package/i.test(a.stdout)) {
					toastStore.addToast('info', `${name}: updated in the background; the new version runs on the next launch`, 5000);
				}
			});
		}
	};
	if (app.launch?.on_ready === 'hand_to_ai') {
		placeholderStatus(slug, 'Opening an AI thread for this app');
		const ok = await runAiThread(
			app,
			`I just launched ${name} from the Tessaren dock. There is a webview tab named "${name}" showing a loading screen: take it over and show something useful for this app.`,
			log
		);
		log(ok ? '✓ AI thread opened: it will take this webview over' : '✗ AI thread open failed');
		placeholderStatus(slug, 'Your AI is building this view');
		finish(readyUrl ?? '', `${name} is up: your AI is on it`);
		runDeferred();
		return;
	}
	if (!readyUrl) {
		fail(`${name}: launch steps produced no URL`, 'Failed: the launch steps produced no URL', 'no URL');
		return;
	}
	placeholderStatus(slug, `Waiting for ${name} to answer`, readyBudget);
	const probe = readinessCommand(readyUrl);
	let up = false;
	const deadline = Date.now() + readyBudget * 1000;
	while (probe.ok && Date.now() < deadline) {
		if ((await wsExec(probe.command, 10)).stdout.includes('UP')) {
			up = true;
			break;
		}
		await sleep(1000);
	}
	if (!up) {
		log(`✗ ${readyUrl} never answered within ${readyBudget}s`);
		fail(`${name}: started, but ${readyUrl} never answered`, `${name} did not answer within ${readyBudget}s`, 'never answered');
		return;
	}
	const target = withContextQuery(readyUrl, app.context?.query);
	navigatePlaceholder(slug, target);
	finish(target, `${name} is up`);
	runDeferred();
	if (app.launch?.ai) {
		const badge = linuxRunsBadge(app);
		if (badge) log(`${name}: dashboard only on this Linux computer (the desktop app ${badge})`);
		else {
			const ok = await runAiThread(app, `The user just opened ${name} from the Tessaren dock.`, log);
			log(ok ? `✓ AI thread ready for ${name}` : `✗ could not open an AI thread for ${name}`);
		}
	}
}

// ---- AI threads ----

let aiThreadsOn: () => boolean = () => false;
export function setAiThreadsSource(read: () => boolean): void {
	aiThreadsOn = read;
}

const runAiThread = (app: DockApp, defaultPrompt: string, log: (line: string) => void) =>
	runAppThread(app, tabNameOf(app, get(dockDisplays)[app.wiki_repo]), defaultPrompt, aiThreadsOn(), log);

// ---- health ----

const STATE_WORDS: Record<string, DockHealthReading['state']> = {
	ok: 'healthy',
	healthy: 'healthy',
	up: 'healthy',
	green: 'healthy',
	warn: 'degraded',
	warning: 'degraded',
	degraded: 'degraded',
	yellow: 'degraded',
	fail: 'failed',
	failed: 'failed',
	error: 'failed',
	down: 'failed',
	red: 'failed'
};
export const healthState = (word: unknown): DockHealthReading['state'] => STATE_WORDS[String(word ?? '').toLowerCase()] ?? 'unknown';

export async function probeHealth(app: DockApp, base: string | undefined): Promise<DockHealthReading> {
	const at = Date.now();
	const h = app.health;
	if (!h?.url || !base) return { state: 'unknown', detail: '', leds: [], at };
	let target: string;
	try {
		target = new URL(h.url, base.endsWith('/') ? base : `${base}/`).href;
	} catch {
		return { state: 'unknown', detail: '', leds: [], at };
	}
	if (!isWebUrl(target)) return { state: 'unknown', detail: '', leds: [], at };
	const limit = Math.max(250, Number(h.timeout_ms) || 2000);
	try {
		let r: Response;
		try {
			r = await fetch(target, { signal: AbortSignal.timeout(limit), cache: 'no-store' });
		} catch (e) {
			if ((e as Error).name === 'TimeoutError') throw e;
			r = await fetch(readableUrl(target), { signal: AbortSignal.timeout(limit) });
		}
		if (!r.ok) return { state: 'failed', detail: `HTTP ${r.status}`, leds: [], at };
		const body = asRecord(await r.json().catch(() => ({})));
		const leds = Object.values(asRecord(body.leds)).map((l) => {
			const x = asRecord(l);
			return { label: String(x.label ?? ''), state: healthState(x.state), detail: String(x.detail ?? '') };
		});
		const rank = ['unknown', 'healthy', 'degraded', 'failed'];
		let state = body.state !== undefined ? healthState(body.state) : 'healthy';
		for (const l of leds) if (rank.indexOf(l.state) > rank.indexOf(state)) state = l.state;
		const bad = leds.find((l) => l.state !== 'healthy');
		const detail = typeof body.detail === 'string' ? body.detail : bad ? `${bad.label}: ${bad.detail || bad.state}` : '';
		return { state, detail, leds, at };
	} catch (e) {
		return (e as Error).name === 'TimeoutError'
			? { state: 'unknown', detail: 'health probe timed out', leds: [], at }
			: { state: 'failed', detail: 'not answering', leds: [], at };
	}
}

export async function healthSweep(): Promise<void> {
	for (const app of get(dockApps)) {
		const run = runningLaunches.get(app.id);
		if (!app.health || !run) continue;
		const reading = await probeHealth(app, run.readyUrl);
		dockHealthReadings.update((m) => ({ ...m, [app.id]: reading }));
	}
}

let healthTimer: ReturnType<typeof setTimeout> | undefined;
let railOpen = false;

export function scheduleHealth(): void {
	clearTimeout(healthTimer);
	if (!railOpen) return;
	const intervals = get(dockApps)
		.filter((a) => a.health && runningLaunches.has(a.id))
		.map((a) => (a.health?.command && !a.health.url ? Math.max(60, a.health.poll_seconds || 60) : Math.max(5, a.health?.poll_seconds || 15)));
	if (!intervals.length) return;
	healthTimer = setTimeout(() => void healthSweep().then(scheduleHealth), Math.min(3600, Math.min(...intervals)) * 1000);
}

export function setDockRailOpen(open: boolean): void {
	railOpen = open;
	if (open) void healthSweep().then(scheduleHealth);
	else clearTimeout(healthTimer);
}

// ---- orphans, closing and the API side ----

/** Placeholders whose launch is gone ask to be adopted; only our own placeholder pages are heard. */
export function orphanListener(relaunch: (app: DockApp, slug: string) => void) {
	return (event: MessageEvent) => {
		const orphan = asRecord(asRecord(event.data).tdDockOrphan);
		const slug = typeof orphan.slug === 'string' ? orphan.slug : '';
		if (!slug || event.origin !== appPageOrigin()) return;
		const m = /^dock-(.+)-(\d+)$/.exec(slug);
		if (!m || liveSlugs.has(slug) || adopting.has(slug)) return;
		const frame = frameOf(slug);
		if (!frame || frame.contentWindow !== event.source) return;
		const app = findDockApp(m[1]);
		if (!app) {
			postToPlaceholder(slug, { status: 'This launch is no longer active. Relaunch the app from the dock.' });
			return;
		}
		adopting.add(slug);
		postToPlaceholder(slug, { status: 'Restarting after a workspace restart', budget: 30 });
		relaunch(app, slug);
	};
}

export async function adoptOrphan(app: DockApp, slug: string): Promise<void> {
	try {
		await launchApp(app, { adoptSlug: slug, quiet: true });
	} finally {
		adopting.delete(slug);
	}
}

export async function closeDockApp(ref: string): Promise<JsonRecord> {
	const app = findDockApp(ref);
	if (!app) return { ok: false, closed: false, error: `no dock app matches '${ref}'` };
	const name = tabNameOf(app, get(dockDisplays)[app.wiki_repo]);
	const place = findTabNamed(name);
	if (place) {
		if (place.leaf.tabs.length > 1) workspaceLayout.removeTab(place.leaf.id, place.index);
		else workspaceLayout.closePanel(place.leaf.id);
	}
	const stop = app.launch?.stop;
	if (stop && (await confirmCommands(app, manifestCommands(app), draftOf()))) void wsExec(stopAppCommand(app.wiki_repo, stop), 60);
	forgetRunning(app.id);
	return { ok: true, id: app.id, name, closed: !findTabNamed(name) };
}

export async function launchDockAppForApi(ref: string, relaunch: boolean, timeoutMs = 240000): Promise<JsonRecord> {
	const app = findDockApp(ref);
	if (!app) return { ok: false, error: `no dock app matches '${ref}'`, known: get(dockApps).map((a) => a.id) };
	const name = tabNameOf(app, get(dockDisplays)[app.wiki_repo]);
	if (!relaunch && findTabNamed(name)) {
		await launchApp(app, { reveal: true });
		return { ok: true, id: app.id, name, revealed: true, url: runningLaunches.get(app.id)?.readyUrl ?? null };
	}
	const started = Date.now();
	void launchApp(app);
	while (Date.now() - started < timeoutMs) {
		const rec = launchRecords.get(app.id);
		if (rec && rec.startedAt >= started && rec.endedAt !== undefined) break;
		await sleep(200);
	}
	const rec = launchRecords.get(app.id);
	return {
		ok: rec?.ok === true,
		id: app.id,
		name,
		url: rec?.url ?? null,
		reason: rec?.reason ?? 'timed out',
		status: rec?.status ?? '',
		elapsed_ms: Date.now() - started,
		tab_open: !!findTabNamed(name),
		console: rec?.console ?? []
	};
}

export const isTabOpen = (app: DockApp) => !!findTabNamed(tabNameOf(app, get(dockDisplays)[app.wiki_repo]));
