// The dock's start and the page's side of the dock command wire: the native side raises
// "dock-command" {requestId, action, args}; the page runs it and posts {requestId, result} to
// /dock/result on the control API.
import { get } from 'svelte/store';
import { isInsideShell, listen } from '$lib/bridge';
import { asRecord, type JsonRecord } from '$lib/bridge/payload';
import { controlFetch } from '$lib/api/control';
import { persistLocalSetting, setUserSetting } from '$lib/stores/settings';
import { workspaceLayout } from '$lib/panels/workspaceLayout';
import {
	dockApps,
	dockDisplays,
	dockGroups,
	dockHealthReadings,
	dockLaunching,
	dockRunning,
	dockSettings
} from './stores';
import { inferGroup, loadCatalogueState, refreshDockManifest, refreshForApi, resetDockToDefaults } from './catalogue';
import {
	adoptOrphan,
	closeDockApp,
	healthSweep,
	isTabOpen,
	launchDockAppForApi,
	launchRecords,
	orphanListener,
	runningLaunches,
	scheduleHealth,
	setAiThreadsSource,
	setDraftSource
} from './launcher';

export function dockAppsForApi(): JsonRecord[] {
	const running = get(dockRunning);
	const launching = get(dockLaunching);
	const health = get(dockHealthReadings);
	const displays = get(dockDisplays);
	return get(dockApps).map((a) => {
		const rec = launchRecords.get(a.id);
		return {
			id: a.id,
			wiki_repo: a.wiki_repo,
			name: a.webview?.title || displays[a.wiki_repo]?.name || a.id,
			order: a.order ?? null,
			group: inferGroup(a),
			mode: a.launch?.mode || 'webview',
			running: running.includes(a.id),
			launching: launching.includes(a.id),
			tab_open: isTabOpen(a),
			url: runningLaunches.get(a.id)?.readyUrl ?? rec?.url ?? null,
			health: health[a.id] ?? null,
			last_launch: rec
				? { ok: rec.ok ?? null, started_at: rec.startedAt, ended_at: rec.endedAt ?? null, status: rec.status, reason: rec.reason ?? null, lines: rec.console.length }
				: null
		};
	});
}

export type ChannelHandler = (args: JsonRecord) => Promise<JsonRecord>;
const channels = new Map<string, ChannelHandler>();

/** The widgets and project-workspaces stores answer their own channel of the wire. */
export function setDockChannel(name: 'widgets' | 'workspaces', handler: ChannelHandler): void {
	channels.set(name, handler);
}

export async function runDockCommand(action: string, argsIn: unknown): Promise<JsonRecord> {
	const args = asRecord(argsIn);
	const ref = typeof args.id === 'string' ? args.id : typeof args.app === 'string' ? args.app : '';
	switch (action) {
		case 'list':
			return { ok: true, groups: get(dockGroups), apps: dockAppsForApi() };
		case 'launch': {
			const seconds = Math.min(900, Math.max(5, typeof args.timeoutSec === 'number' ? args.timeoutSec : 240));
			return launchDockAppForApi(ref, args.relaunch !== false, seconds * 1000);
		}
		case 'close':
			return closeDockApp(ref);
		case 'reset':
			return resetDockToDefaults();
		case 'refresh':
			await refreshForApi(args.full === true);
			return {
				ok: true,
				apps: get(dockApps).map((a) => ({ id: a.id, wiki_repo: a.wiki_repo, order: a.order ?? null, mode: a.launch?.mode || 'webview' }))
			};
		case 'widgets':
		case 'workspaces': {
			const handler = channels.get(action);
			if (handler) return handler(args);
			return { ok: false, error: `${action === 'widgets' ? 'title-bar widgets are' : 'project workspaces are'} not loaded in this window yet` };
		}
		default:
			return { ok: false, error: `unknown dock action '${action}'` };
	}
}

async function answer(payload: unknown): Promise<void> {
	const p = asRecord(payload);
	const start = Date.now();
	let result: JsonRecord;
	try {
		result = await runDockCommand(String(p.action ?? ''), p.args);
	} catch (e) {
		result = { ok: false, error: (e as Error).message };
	}
	result = { ...result, elapsed_ms: Date.now() - start };
	try {
		await controlFetch('/dock/result', { requestId: p.requestId, result });
	} catch {
		console.warn('[dock-api] could not post the result back');
	}
}

/** The user-settings write the catalogue's one-time move of older settings uses. */
function writeSetting(key: string, value: boolean | number): void {
	try {
		setUserSetting(key as never, value);
	} catch {
		persistLocalSetting(key, value);
	}
}

let booted = false;

/** Starts the catalogue once per page: the wire, the stored state, the list, then health. */
export function bootDock(): void {
	if (booted) return;
	booted = true;
	setDraftSource(() => get(dockSettings).manifestUrl.trim());
	setAiThreadsSource(() => get(dockSettings).aiThreads);
	if (isInsideShell()) {
		void listen('dock-command', (ev) => void answer(ev.payload)).catch(() =>
			console.warn('[dock-api] listen failed (not inside the application shell?)')
		);
	}
	window.addEventListener('message', orphanListener((app, slug) => void adoptOrphan(app, slug)));
	loadCatalogueState(writeSetting);
	void refreshDockManifest().then(() => healthSweep());
	let swept = false;
	const stop = workspaceLayout.subscribe((l) => {
		if (swept || !l.root) return;
		swept = true;
		queueMicrotask(() => stop?.());
		void healthSweep();
	});
}

/** After the machine wakes: the list again, health, and the poll re-armed. */
export async function resumeDock(): Promise<void> {
	await refreshDockManifest();
	await healthSweep();
	scheduleHealth();
}
