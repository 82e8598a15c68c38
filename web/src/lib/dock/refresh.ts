// A hard refresh of one app: its tab, run state and caches dropped, then a forced relaunch.
import { get } from 'svelte/store';
import { toastStore } from '$lib/stores/toastStore';
import { workspaceLayout } from '$lib/panels/workspaceLayout';
import { findTabWhere } from '$lib/panels/layoutTree';
import {
	DISPLAY_CACHE_KEY,
	MANIFEST_PATHS_KEY,
	RUNNING_KEY,
	dockApps,
	dockDisplays,
	dockHealthReadings,
	dockRunning,
	readJson,
	writeJson,
	type DockApp
} from './stores';
import { mergeBlock, resolveDisplay, resolveDockBlock } from './catalogue';
import { launchApp, runningLaunches, tabNameOf } from './launcher';

function dropKey(storageKey: string, key: string): void {
	const m = readJson<Record<string, unknown>>(storageKey, {});
	delete m[key];
	writeJson(storageKey, m);
}

export async function hardRefreshOpen(app: DockApp): Promise<void> {
	const name = tabNameOf(app, get(dockDisplays)[app.wiki_repo]);
	const place = findTabWhere(workspaceLayout.get().root, (t) => t.panelState.displayName === name);
	if (place) {
		if (place.leaf.tabs.length > 1) workspaceLayout.removeTab(place.leaf.id, place.index);
		else workspaceLayout.closePanel(place.leaf.id);
	}
	runningLaunches.delete(app.id);
	dockRunning.update((l) => l.filter((x) => x !== app.id));
	dockHealthReadings.update((m) => {
		const next = { ...m };
		delete next[app.id];
		return next;
	});
	dropKey(RUNNING_KEY, app.id);
	dropKey(MANIFEST_PATHS_KEY, app.wiki_repo);
	dropKey(DISPLAY_CACHE_KEY, app.wiki_repo);
	dockDisplays.update((m) => {
		const next = { ...m };
		delete next[app.wiki_repo];
		return next;
	});
	toastStore.addToast('info', `${name}: hard refresh, updating and relaunching from scratch…`, 4000);
	await resolveDisplay(app.wiki_repo);
	const block = await resolveDockBlock(app.wiki_repo);
	const fresh = block ? mergeBlock({ ...app, userAdded: true }, { ...block, webview: { ...block.webview, ...app.webview } }) : app;
	const merged = { ...fresh, userAdded: app.userAdded };
	dockApps.update((list) => list.map((a) => (a.id === app.id ? merged : a)));
	await launchApp(merged, { forceUpdate: true });
}
