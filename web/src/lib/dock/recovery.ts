// Dock apps whose local server died are relaunched into their tab, at most once per app every
// three minutes; the watch runs for the life of the page.
import { get } from 'svelte/store';
import { getUserSetting } from '$lib/stores/settings';
import { workspaceLayout } from '$lib/panels/workspaceLayout';
import { findTabWhere } from '$lib/panels/layoutTree';
import { RUNNING_KEY, dockApps, dockDisplays, dockRunning, readJson } from './stores';
import { launchApp, launchRecords, runningLaunches, tabNameOf } from './launcher';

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
