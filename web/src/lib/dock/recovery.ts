// Dock apps whose local server died are relaunched into their tab, at most once per app every
// three minutes; the watch runs for the life of the page.
import { get, writable } from 'svelte/store';
import { asRecord, type JsonRecord } from '$lib/bridge/payload';
import { proxyUrl } from '$lib/stores/portStore';
import { getUserSetting } from '$lib/stores/settings';
import { workspaceLayout } from '$lib/panels/workspaceLayout';
import { findTabWhere } from '$lib/panels/layoutTree';
import { RUNNING_KEY, dockApps, dockDisplays, dockRunning, readJson } from './stores';
import { launchApp, launchRecords, runningLaunches, tabNameOf, wsExec } from './launcher';
import { recipeRestartCommand, serverUpCommand } from './commands';

let memoryPressureAt = 0;
export const underMemoryPressure = (withinMs = 180000) => Date.now() - memoryPressureAt < withinMs;

function settingOff(key: string): boolean {
	try {
		return getUserSetting(key) === false;
	} catch {
		return false;
	}
}

export const recoveryOn = (key: string) => !settingOff('tessaren.recovery') && !settingOff(key);

/** The port of `<digits>.localhost`, or the explicit port of localhost and 127.0.0.1. */
export function localPortOf(url: string): number | null {
	try {
		const u = new URL(url);
		const sub = /^(\d{2,5})\.localhost$/.exec(u.hostname);
		if (sub) return Number(sub[1]);
		if ((u.hostname === 'localhost' || u.hostname === '127.0.0.1') && u.port) return Number(u.port);
	} catch {
		// not a URL
	}
	return null;
}

export const isLoopbackUrl = (url: string) => localPortOf(url) !== null;

export async function serverAnswers(url: string, timeoutMs = 5000): Promise<boolean> {
	try {
		await fetch(url, { mode: 'no-cors', signal: AbortSignal.timeout(timeoutMs) });
		return true;
	} catch {
		return false;
	}
}

// ---- the web servers behind web-view tabs ----

/** The record the local proxy keeps of the server behind a web-view port. */
export interface WebviewOrigin {
	port: number;
	url?: string;
	name?: string;
	aiThread?: string;
	reason?: string;
	restart?: string;
	cwd?: string;
	at?: number;
}

let origins: { at: number; map: Record<string, JsonRecord> } = { at: 0, map: {} };

/** The origin record of a web-view port: the proxy's map, asked at most every 5 s; a failed read keeps the last map. */
export async function webviewOrigin(port: number): Promise<WebviewOrigin | null> {
	if (Date.now() - origins.at >= 5000) {
		try {
			const r = await fetch(`${proxyUrl()}/api/webview-origins`, { signal: AbortSignal.timeout(4000) });
			if (!r.ok) throw new Error(`HTTP ${r.status}`);
			const map = asRecord(asRecord(await r.json()).origins);
			origins = { at: Date.now(), map: Object.fromEntries(Object.entries(map).map(([k, v]) => [k, asRecord(v)])) };
		} catch {
			// the stale map answers until the proxy does
		}
	}
	const rec = origins.map[String(port)];
	if (!rec) return null;
	const text = (v: unknown) => (typeof v === 'string' && v ? v : undefined);
	return {
		port,
		url: text(rec.url),
		name: text(rec.name),
		aiThread: text(rec.aiThread),
		reason: text(rec.reason),
		restart: text(rec.restart),
		cwd: text(rec.cwd),
		at: typeof rec.at === 'number' ? rec.at : undefined
	};
}

export function resetWebviewOriginsForTest(): void {
	origins = { at: 0, map: {} };
	restarting.clear();
	lastRestart.clear();
}

export interface RecipeTiming {
	checks: number;
	everyMs: number;
}
export const RECIPE_TIMING: RecipeTiming = { checks: 45, everyMs: 2000 };

const restarting = new Set<number>();
const lastRestart = new Map<number, number>();

/**
 * Runs the restart command the server's starter left, then waits for the port to answer. One
 * run per port at a time and one per port every 5 minutes, so a server that dies at once after
 * each start is not restarted in a loop.
 */
export async function restartFromRecipe(origin: WebviewOrigin | null): Promise<boolean> {
	if (!origin?.restart?.trim()) return false;
	const port = origin.port;
	if (restarting.has(port) || Date.now() - (lastRestart.get(port) ?? -Infinity) < 300000) return false;
	const start = recipeRestartCommand(port, origin.restart, origin.cwd);
	const probe = serverUpCommand(port);
	if (!start.ok || !probe.ok) return false;
	restarting.add(port);
	lastRestart.set(port, Date.now());
	try {
		if (!(await wsExec(start.command, 30)).stdout.includes('started')) return false;
		for (let i = 0; i < RECIPE_TIMING.checks; i++) {
			if ((await wsExec(probe.command, 6)).stdout.includes('up')) return true;
			await new Promise((r) => setTimeout(r, RECIPE_TIMING.everyMs));
		}
		return false;
	} finally {
		restarting.delete(port);
	}
}

/** The note a web-view tab shows while its server is gone, by tab id. */
export const serverGoneTabs = writable<Record<string, string>>({});

export function markServerGone(tabId: string, note: string | null): void {
	serverGoneTabs.update((m) => {
		const next = { ...m };
		if (note === null) delete next[tabId];
		else next[tabId] = note;
		return next;
	});
}

const lastRelaunch = new Map<string, number>();

export async function relaunchDeadDockApps(): Promise<void> {
	if (!recoveryOn('tessaren.wake_feat_dock_apps')) return;
	const memos = readJson<Record<string, { readyUrl?: string; name?: string; slugKey?: string }>>(RUNNING_KEY, {});
	const root = workspaceLayout.get().root;
	const tabNamed = (name: string) => findTabWhere(root, (t) => t.panelState.displayName === name);
	for (const [id, memo] of Object.entries(memos)) {
		if (memo?.name && memo.readyUrl && memo.slugKey && tabNamed(memo.name) && !runningLaunches.has(id)) {
			runningLaunches.set(id, { slugKey: memo.slugKey, readyUrl: memo.readyUrl });
			dockRunning.update((l) => (l.includes(id) ? l : [...l, id]));
		}
	}
	for (const app of get(dockApps)) {
		if (app.launch?.mode !== 'container_command') continue;
		const name = tabNameOf(app, get(dockDisplays)[app.wiki_repo]);
		const place = tabNamed(name) ?? (memos[app.id]?.name ? tabNamed(String(memos[app.id].name)) : null);
		if (!place) continue;
		const url = runningLaunches.get(app.id)?.readyUrl || memos[app.id]?.readyUrl || String(place.leaf.tabs[place.index].panelState.url ?? '');
		if (!url || !isLoopbackUrl(url)) continue;
		if (launchRecords.get(app.id)?.endedAt === undefined && launchRecords.has(app.id)) continue;
		if (await serverAnswers(url, underMemoryPressure() ? 20000 : 6000)) continue;
		if (Date.now() - (lastRelaunch.get(app.id) ?? 0) < 180000) continue;
		lastRelaunch.set(app.id, Date.now());
		void launchApp(app, { quiet: true, paneId: place.leaf.id });
	}
}

let watching = false;

export function startDeadDockAppWatch(): void {
	if (watching) return;
	watching = true;
	const check = () => {
		if (document.hidden || underMemoryPressure()) return;
		void relaunchDeadDockApps();
	};
	setInterval(check, 90000);
	setTimeout(check, 20000);
	setTimeout(check, 60000);
	window.addEventListener('td-webview-tab-shown', check);
	window.addEventListener('td-memory-pressure', () => (memoryPressureAt = Date.now()));
}
