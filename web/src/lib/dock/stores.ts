// The Dock Bar's page-wide state: the app list, groups, displays, pins, run and health state and
// the settings, shared by the rail, the launcher and the dock command wire.
import { writable } from 'svelte/store';
import type { JsonRecord } from '$lib/bridge/payload';
import { setConfiguredWikiBase, wikiBaseUrl } from '$lib/panels/defaults';
import { invoke, isInsideShell } from '$lib/bridge';

export interface DockLaunchStep {
	label?: string;
	run?: string;
	timeout_seconds?: number;
	skip_if?: string;
	await?: string;
	url_pattern?: string;
}

export interface DockLaunch {
	mode?: string;
	steps?: DockLaunchStep[];
	stop?: string;
	console?: string;
	on_ready?: string;
	ai?: JsonRecord;
	ai_prompt?: string;
}

export interface DockWebview {
	title?: string;
	url?: string;
	favicon?: string;
}

export interface DockHealth {
	url?: string;
	command?: string;
	poll_seconds?: number;
	timeout_ms?: number;
}

export interface DockBlock {
	webview?: DockWebview;
	launch?: DockLaunch;
	dock_manifest?: string;
	health?: DockHealth;
	say?: string[];
	hero?: string;
	context?: { env?: Record<string, unknown>; query?: Record<string, unknown> };
	requires?: JsonRecord;
	platforms?: string[];
}

export interface DockApp extends DockBlock {
	id: string;
	wiki_repo: string;
	order?: number;
	featured?: boolean;
	group?: string;
	userAdded?: boolean;
}

export interface DockDisplay {
	name: string;
	brief: string;
	heroUrl: string | null;
	repoBase: string;
	owner: string;
	version: string;
	visibility: string;
	stars: number;
	fetchedAt: number;
}

export interface DockGroup {
	id: string;
	label: string;
	order: number;
}

export interface DockHealthReading {
	state: 'starting' | 'unknown' | 'healthy' | 'degraded' | 'failed';
	detail: string;
	leds: { label: string; state: string; detail: string }[];
	at: number;
}

export interface DockSettings {
	groups: boolean;
	armDelay: number;
	altPin: boolean;
	launchReveal: boolean;
	startCollapsed: boolean;
	collapseOnLaunch: boolean;
	aiThreads: boolean;
	manifestUrl: string;
}

export const DEFAULT_DOCK_SETTINGS: Readonly<DockSettings> = Object.freeze({
	groups: true,
	armDelay: 1800,
	altPin: true,
	launchReveal: true,
	startCollapsed: false,
	collapseOnLaunch: true,
	aiThreads: false,
	manifestUrl: ''
});

export const dockApps = writable<DockApp[]>([]);
export const dockGroups = writable<DockGroup[]>([]);
export const dockDisplays = writable<Record<string, DockDisplay>>({});
export const dockPins = writable<string[]>([]);
export const dockRunning = writable<string[]>([]);
export const dockLaunching = writable<string[]>([]);
export const dockHealthReadings = writable<Record<string, DockHealthReading>>({});
export const dockRailOpen = writable(true);
export const dockLastSync = writable(0);
export const dockDraftActive = writable('');
export const dockSettings = writable<DockSettings>({ ...DEFAULT_DOCK_SETTINGS });
export const dockResetSeq = writable(0);

// Browser storage keys.
export const PINS_KEY = 'tessaren-dock-pins';
export const USER_APPS_KEY = 'tessaren-dock-user-apps';
export const SETTINGS_KEY = 'tessaren-dock-settings';
export const MIGRATED_KEY = 'tessaren-dock-settings-migrated-v1';
export const DISPLAY_CACHE_KEY = 'tessaren-dock-display-cache-v3';
export const MANIFEST_PATHS_KEY = 'tessaren-dock-manifest-paths-v2';
export const LAST_SYNC_KEY = 'tessaren-dock-last-sync';
export const RUNNING_KEY = 'tessaren-dock-running-v1';
export const RAIL_PCT_KEY = 'td.railPct';
export const COLLAPSED_KEY = 'td.dockCollapsed';
export const REVEAL_KEY = 'td.dockReveal';
export const FIRST_SESSION_KEY = 'td.dockFirstSessionDone';

/** A JSON value of browser storage, or the fallback when it is missing or unreadable. */
export function readJson<T>(key: string, fallback: T): T {
	try {
		const raw = localStorage.getItem(key);
		if (raw === null) return fallback;
		const v = JSON.parse(raw) as unknown;
		return v === null || v === undefined ? fallback : (v as T);
	} catch {
		return fallback;
	}
}

export function writeJson(key: string, value: unknown): void {
	try {
		localStorage.setItem(key, JSON.stringify(value));
	} catch {
		// storage is best effort
	}
}

export function readText(key: string): string | null {
	try {
		return localStorage.getItem(key);
	} catch {
		return null;
	}
}

export function writeText(key: string, value: string): void {
	try {
		localStorage.setItem(key, value);
	} catch {
		// storage is best effort
	}
}

// The wiki's base address: the program hands its configured one to the page (`loadDockWiki`);
// until then, and outside the shell, the build's default. Every wiki link of the page reads it.
export const dockWiki = wikiBaseUrl;
export const setDockWiki = setConfiguredWikiBase;

let wikiLoad: Promise<string> | null = null;

/** Asks the program once for the wiki it is configured with; a refused call keeps the default. */
export function loadDockWiki(): Promise<string> {
	wikiLoad ??= (async () => {
		if (isInsideShell()) {
			try {
				const base = await invoke<unknown>('get_wiki_base');
				if (typeof base === 'string') setDockWiki(base);
			} catch {
				// an older program without the command: the build's default stays
			}
		}
		return dockWiki();
	})();
	return wikiLoad;
}

export function resetDockWikiForTest(): void {
	setConfiguredWikiBase('');
	wikiLoad = null;
}
