// The Dock Bar's catalogue: the curated app list from the wiki and its periodic refresh, the
// user's added apps and pins, the display and launch-block caches, the settings and the reset.
import { get } from 'svelte/store';
import { asRecord, type JsonRecord } from '$lib/bridge/payload';
import { toastStore } from '$lib/stores/toastStore';
import { userSettings } from '$lib/stores/settings';
import { IS_LINUX_HOST } from '$lib/stores/settings';
import {
	COLLAPSED_KEY,
	DEFAULT_DOCK_SETTINGS,
	DISPLAY_CACHE_KEY,
	FIRST_SESSION_KEY,
	LAST_SYNC_KEY,
	MANIFEST_PATHS_KEY,
	MIGRATED_KEY,
	PINS_KEY,
	RAIL_PCT_KEY,
	REVEAL_KEY,
	SETTINGS_KEY,
	USER_APPS_KEY,
	dockApps,
	dockDisplays,
	dockDraftActive,
	dockGroups,
	dockLastSync,
	dockPins,
	dockResetSeq,
	dockSettings,
	dockWiki,
	loadDockWiki,
	readJson,
	writeJson,
	writeText,
	type DockApp,
	type DockBlock,
	type DockDisplay,
	type DockGroup,
	type DockSettings
} from './stores';

export const MANIFEST_NAMES = ['dockbar.json'];
export const MAX_MANIFEST_DEPTH = 2;
export const DISPLAY_TTL_MS = 30 * 60 * 1000;
const FOUND_PATH_TTL_MS = 24 * 3600 * 1000;
const MISSING_PATH_TTL_MS = 10 * 60 * 1000;

export const DEFAULT_GROUPS: readonly DockGroup[] = [
	{ id: 'eda', label: 'EDA tools', order: 10 },
	{ id: 'browsers', label: 'Browsers', order: 20 },
	{ id: 'ai', label: 'AI tools', order: 30 },
	{ id: 'other', label: 'Other', order: 90 }
];

export const curatedListUrl = () => `${dockWiki()}/blob/bootstrap/tessaren-bootstrap/dock/apps.json`;
const pagesApi = (repo: string) => `${dockWiki()}/api/v1/pages/${repo}`;

const isObj = (v: unknown): v is JsonRecord => v !== null && typeof v === 'object' && !Array.isArray(v);
const nonEmpty = (v: unknown): v is string => typeof v === 'string' && v.trim() !== '';

// ---- pure parts ----

/** The groups of a curated list: declared ones with id and label, else the defaults; "other" always. */
export function parseGroups(value: unknown): DockGroup[] {
	const declared = Array.isArray(value)
		? value
				.filter((g): g is JsonRecord => isObj(g) && nonEmpty(g.id) && nonEmpty(g.label))
				.map((g) => ({ id: String(g.id), label: String(g.label), order: typeof g.order === 'number' ? g.order : 0 }))
		: [];
	const groups = declared.length ? declared : DEFAULT_GROUPS.map((g) => ({ ...g }));
	if (!groups.some((g) => g.id === 'other')) groups.push({ id: 'other', label: 'Other', order: 9999 });
	return groups.sort((a, b) => a.order - b.order);
}

/** Curated apps (with id and wiki repo) first, then the user's apps neither of whose id or repo is curated. */
export function mergeApps(curated: unknown, userApps: DockApp[]): DockApp[] {
	const list = (Array.isArray(curated) ? curated : []).filter(
		(a): a is DockApp => isObj(a) && nonEmpty(a.id) && nonEmpty(a.wiki_repo)
	);
	const ids = new Set(list.map((a) => a.id));
	const repos = new Set(list.map((a) => a.wiki_repo));
	const mine = userApps.filter((a) => !ids.has(a.id) && !repos.has(a.wiki_repo)).map((a) => ({ ...a, userAdded: true }));
	return [...list, ...mine];
}

const KNOWN_GROUPS: Record<string, string> = {
	kicad: 'eda',
	fusion: 'eda',
	fusion360: 'eda',
	altium: 'eda',
	'altium-bridge': 'eda',
	'fusion-bridge': 'eda',
	'velk-parts': 'eda',
	'velk-chip': 'eda',
	vrix: 'browsers',
	'velk-browser': 'browsers',
	grok: 'ai',
	codex: 'ai',
	antigravity: 'ai',
	claude: 'ai',
	kimi: 'ai'
};

/** The group an app shows under: its own, a known id's, else by words of its repo name. */
export function inferGroup(app: Pick<DockApp, 'id' | 'wiki_repo' | 'group'>): string {
	if (nonEmpty(app.group)) return app.group;
	const known = KNOWN_GROUPS[String(app.id ?? '').toLowerCase()];
	if (known) return known;
	const name = String(app.wiki_repo ?? '').toLowerCase();
	if (/kicad|fusion|altium|parts|chip|eagle|eda|velkpcb/.test(name)) return 'eda';
	if (/vrix|browser|webcell/.test(name)) return 'browsers';
	if (/codex|grok|antigravity|claude|kimi|gemini|gpt/.test(name)) return 'ai';
	return 'other';
}

/** The platforms an app's desktop side runs on, or null when it runs here. */
export function appPlatforms(app: Pick<DockApp, 'id' | 'wiki_repo' | 'platforms'>): string[] | null {
	if (Array.isArray(app.platforms) && app.platforms.length) return app.platforms.map((p) => String(p).toLowerCase());
	const ends = (...suffixes: string[]) =>
		[app.id, app.wiki_repo].some((s) => suffixes.some((x) => String(s ?? '').toLowerCase().endsWith(x)));
	if (ends('altium', 'altium-bridge')) return ['windows'];
	if (ends('fusion', 'fusion360', 'fusion-bridge')) return ['windows', 'macos'];
	return null;
}

const PLATFORM_NAMES: Record<string, string> = { windows: 'Windows', macos: 'macOS', linux: 'Linux' };
const platformNames = (list: string[]) => list.map((p) => PLATFORM_NAMES[p] ?? p).join(' or ');

/** "runs on Windows or macOS" for an app whose desktop side does not run on this Linux host. */
export function linuxRunsBadge(app: Pick<DockApp, 'id' | 'wiki_repo' | 'platforms'>, linux = IS_LINUX_HOST): string {
	const list = appPlatforms(app);
	if (!linux || !list || list.includes('linux')) return '';
	return `runs on ${platformNames(list)}`;
}

export function linuxRunsElsewhereNote(app: Pick<DockApp, 'id' | 'wiki_repo' | 'platforms'>, linux = IS_LINUX_HOST): string {
	const badge = linuxRunsBadge(app, linux);
	if (!badge) return '';
	return `The desktop app ${badge}. Its dashboard opens here; start it on one of your ${platformNames(appPlatforms(app) ?? [])} machines from there.`;
}

/** The launch block of one manifest file, or null when it is not one. */
export function parseDockBlock(value: unknown): DockBlock | null {
	if (!isObj(value) || (!isObj(value.launch) && !isObj(value.webview))) return null;
	const block: DockBlock = {};
	if (isObj(value.webview)) block.webview = value.webview as DockBlock['webview'];
	if (isObj(value.launch)) block.launch = value.launch as DockBlock['launch'];
	if (typeof value.dock_manifest === 'string') block.dock_manifest = value.dock_manifest;
	if (isObj(value.health)) block.health = value.health as DockBlock['health'];
	const say = sayList(value.say);
	if (say.length) block.say = say;
	if (nonEmpty(value.hero)) block.hero = value.hero.trim();
	if (isObj(value.context)) block.context = value.context as DockBlock['context'];
	if (isObj(value.requires)) block.requires = value.requires;
	if (Array.isArray(value.platforms)) {
		block.platforms = value.platforms.filter((p): p is string => typeof p === 'string').map((p) => p.toLowerCase());
	}
	return block;
}

export function sayList(value: unknown): string[] {
	return Array.isArray(value)
		? value
				.filter((s): s is string => typeof s === 'string')
				.map((s) => s.trim())
				.filter(Boolean)
				.slice(0, 6)
		: [];
}

/** The app with a resolved block merged in; for user apps the block's web-view fields win. */
export function mergeBlock(app: DockApp, block: DockBlock): DockApp {
	const webview = app.userAdded ? { ...app.webview, ...block.webview } : { ...block.webview, ...app.webview };
	return {
		...app,
		launch: block.launch ?? app.launch,
		platforms: block.platforms ?? app.platforms,
		dock_manifest: block.dock_manifest ?? app.dock_manifest,
		health: block.health ?? app.health,
		say: block.say ?? app.say,
		hero: block.hero ?? app.hero,
		context: block.context ?? app.context,
		webview
	};
}

export type FileLister = (folder: string) => Promise<{ path: string; type: string }[] | null>;

/**
 * Where an app's manifest lies: "dockbar.json" at the root, else every one at the shallowest
 * folder level (up to two down) that has any, walking folders breadth first in name order and
 * skipping hidden folders and node_modules.
 */
export async function findManifestCandidates(list: FileLister, maxDepth = MAX_MANIFEST_DEPTH): Promise<string[]> {
	let level = [''];
	for (let depth = 0; depth <= maxDepth && level.length; depth++) {
		const found: string[] = [];
		const next: string[] = [];
		for (const folder of level) {
			const entries = (await list(folder)) ?? [];
			const sorted = [...entries].sort((a, b) => a.path.localeCompare(b.path));
			for (const e of sorted) {
				const name = e.path.split('/').pop() ?? '';
				if (e.type === 'blob' && MANIFEST_NAMES.includes(name)) found.push(e.path);
				else if (e.type === 'tree' && !name.startsWith('.') && name !== 'node_modules') next.push(e.path);
			}
		}
		if (found.length) return found;
		level = next;
	}
	return [];
}

/** The dock settings from the user settings (numbers and booleans only) and the draft URL. */
export function settingsFrom(settings: JsonRecord, manifestUrl: string): DockSettings {
	const pick = <T extends boolean | number>(key: string, fallback: T): T => {
		const v = settings[key];
		return typeof v === typeof fallback && (typeof v !== 'number' || Number.isFinite(v)) ? (v as T) : fallback;
	};
	const d = DEFAULT_DOCK_SETTINGS;
	return {
		groups: pick('dock.groups.enabled', d.groups),
		armDelay: pick('dock.hover.arm_delay', d.armDelay),
		altPin: pick('dock.hover.alt_pin', d.altPin),
		launchReveal: pick('dock.visibility.reveal_at_launch', d.launchReveal),
		startCollapsed: pick('dock.visibility.start_collapsed', d.startCollapsed),
		collapseOnLaunch: pick('dock.visibility.collapse_on_launch', d.collapseOnLaunch),
		aiThreads: pick('dock.ai.open_thread_on_launch', d.aiThreads),
		manifestUrl
	};
}

export const SETTING_KEYS: Record<Exclude<keyof DockSettings, 'manifestUrl'>, string> = {
	groups: 'dock.groups.enabled',
	armDelay: 'dock.hover.arm_delay',
	altPin: 'dock.hover.alt_pin',
	launchReveal: 'dock.visibility.reveal_at_launch',
	startCollapsed: 'dock.visibility.start_collapsed',
	collapseOnLaunch: 'dock.visibility.collapse_on_launch',
	aiThreads: 'dock.ai.open_thread_on_launch'
};

/** A dock reference typed by the user, as `owner/slug`, or null. */
export function normaliseRef(ref: string): string | null {
	const r = ref.trim().replace(/^\/+|\/+$/g, '');
	return /^[\w.-]+\/[\w.-]+$/.test(r) ? r : null;
}

export function findIn(list: DockApp[], ref: string): DockApp | undefined {
	return list.find((a) => a.id === ref) ?? list.find((a) => a.wiki_repo === ref) ?? list.find((a) => a.wiki_repo.endsWith(`/${ref}`));
}

export const findDockApp = (ref: string) => findIn(get(dockApps), ref);

// ---- the wiki ----

async function fetchText(url: string, timeoutMs = 15000): Promise<string> {
	try {
		const r = await fetch(url, { cache: 'no-store', signal: AbortSignal.timeout(timeoutMs) });
		return r.ok ? await r.text() : '';
	} catch {
		return '';
	}
}

async function fetchJson(url: string, timeoutMs = 15000): Promise<unknown> {
	const text = await fetchText(url, timeoutMs);
	if (!text) return null;
	try {
		return JSON.parse(text);
	} catch {
		return null;
	}
}

function buildDisplay(repo: string, recordIn: unknown, stars: number, now: number): DockDisplay {
	const wrapper = asRecord(recordIn);
	const page = isObj(wrapper.page) ? wrapper.page : wrapper;
	const slug = repo.split('/').pop() ?? repo;
	const base = `${dockWiki()}/blob/${nonEmpty(page.type) ? page.type : 'app'}/${slug}`;
	const hero = nonEmpty(page.hero_path) ? `${base}/${page.hero_path}?v=${now}` : null;
	const org = asRecord(page.org);
	return {
		name: nonEmpty(page.title) ? page.title : slug,
		brief: nonEmpty(page.brief) ? page.brief : '',
		heroUrl: hero,
		repoBase: base,
		owner: nonEmpty(page.owner) ? page.owner : nonEmpty(org.name) ? String(org.name) : repo.split('/')[0],
		version: nonEmpty(page.version) ? page.version : '',
		visibility: nonEmpty(page.visibility) ? page.visibility : 'public',
		stars,
		fetchedAt: now
	};
}

export async function resolveDisplay(repo: string): Promise<DockDisplay | null> {
	const cache = readJson<Record<string, DockDisplay>>(DISPLAY_CACHE_KEY, {});
	const cached = cache[repo] ?? get(dockDisplays)[repo];
	if (cached && Date.now() - cached.fetchedAt < DISPLAY_TTL_MS) {
		dockDisplays.update((m) => ({ ...m, [repo]: cached }));
		return cached;
	}
	const record = await fetchJson(pagesApi(repo));
	if (!isObj(record)) return cached ?? null;
	const stars = asRecord(await fetchJson(`${pagesApi(repo)}/stars`)).count;
	const display = buildDisplay(repo, record, typeof stars === 'number' ? stars : 0, Date.now());
	dockDisplays.update((m) => ({ ...m, [repo]: display }));
	writeJson(DISPLAY_CACHE_KEY, { ...readJson<Record<string, DockDisplay>>(DISPLAY_CACHE_KEY, {}), [repo]: display });
	return display;
}

/** The built-in picture of an app whose own picture is missing or does not load. */
export const HERO_PLACEHOLDER =
	'data:image/svg+xml,' +
	encodeURIComponent(
		'<svg xmlns="http://www.w3.org/2000/svg" width="320" height="200"><rect width="320" height="200" rx="12" fill="#161b22"/><text x="160" y="108" fill="#8b949e" font-family="sans-serif" font-size="22" text-anchor="middle">wiki app</text></svg>'
	);

export function heroFor(app: DockApp, display: DockDisplay | null | undefined): string | null {
	if (nonEmpty(app.hero) && /^https?:\/\//i.test(app.hero)) return app.hero;
	if (nonEmpty(app.hero) && display?.repoBase) return `${display.repoBase}/${app.hero.replace(/^\/+/, '')}?v=${display.fetchedAt}`;
	return display?.heroUrl ?? null;
}

type PathMemo = Record<string, { path: string | null; at: number }>;

async function readBlock(repo: string, path: string): Promise<DockBlock | null> {
	return parseDockBlock(await fetchJson(`${pagesApi(repo)}/files/${path}`));
}

export async function resolveDockBlock(repo: string): Promise<DockBlock | null> {
	const memo = readJson<PathMemo>(MANIFEST_PATHS_KEY, {});
	const remember = (path: string | null) =>
		writeJson(MANIFEST_PATHS_KEY, { ...readJson<PathMemo>(MANIFEST_PATHS_KEY, {}), [repo]: { path, at: Date.now() } });
	const forget = () => {
		const m = readJson<PathMemo>(MANIFEST_PATHS_KEY, {});
		delete m[repo];
		writeJson(MANIFEST_PATHS_KEY, m);
	};
	const known = memo[repo];
	const fresh = known && Date.now() - known.at < (known.path === null ? MISSING_PATH_TTL_MS : FOUND_PATH_TTL_MS);
	let searched = false;
	if (fresh && known.path) {
		const hit = await readBlock(repo, known.path);
		if (hit) return hit;
		forget();
	}
	if (fresh && known.path === null) searched = true;
	if (!searched) {
		const root = await readBlock(repo, MANIFEST_NAMES[0]);
		if (root) {
			remember(MANIFEST_NAMES[0]);
			return root;
		}
		const lister: FileLister = async (folder) => {
			const v = await fetchJson(`${pagesApi(repo)}/files${folder ? `?path=${encodeURIComponent(folder)}` : ''}`);
			const entries = Array.isArray(v) ? v : asRecord(v).files ?? asRecord(v).entries;
			return Array.isArray(entries)
				? entries.filter(isObj).map((e) => ({ path: String(e.path ?? ''), type: String(e.type ?? '') }))
				: null;
		};
		for (const path of await findManifestCandidates(lister)) {
			const block = await readBlock(repo, path);
			if (block) {
				remember(path);
				return block;
			}
		}
		remember(null);
	}
	const pkg = asRecord(await fetchJson(`${pagesApi(repo)}/files/package.json`));
	const dock = asRecord(pkg.dock);
	if (isObj(dock.launch) || isObj(dock.webview)) {
		return parseDockBlock({ launch: dock.launch, webview: dock.webview });
	}
	return null;
}

// ---- the curated list and its refresh ----

let pollSeconds = 21600;
let cooldownSeconds = 60;
let failures = 0;
let timer: ReturnType<typeof setTimeout> | undefined;
let manualRunning = false;

const userApps = () => readJson<DockApp[]>(USER_APPS_KEY, []).filter((a) => isObj(a) && nonEmpty(a.id) && nonEmpty(a.wiki_repo));

function mergeResolved(app: DockApp, block: DockBlock | null): void {
	if (!block) return;
	dockApps.update((list) => list.map((a) => (a.id === app.id ? mergeBlock(a, block) : a)));
}

/** Resolves and merges the block of every app still without one; resolves when all are done. */
function resolveBlocks(apps: DockApp[], all: boolean): Promise<void>[] {
	return apps
		.filter((a) => all || a.userAdded || !a.launch)
		.map((a) => resolveDockBlock(a.wiki_repo).then((b) => mergeResolved(a, b), () => undefined));
}

/**
 * A draft list may carry commands that run in the workspace, so it is read only over https (or
 * from this computer's loopback, where a publisher serves a draft under test).
 */
export function draftAllowed(url: string): boolean {
	try {
		const u = new URL(url);
		return u.protocol === 'https:' || (u.protocol === 'http:' && (u.hostname === '127.0.0.1' || u.hostname === 'localhost'));
	} catch {
		return false;
	}
}

export async function refreshDockManifest(): Promise<boolean> {
	let draft = get(dockSettings).manifestUrl.trim();
	if (draft && !draftAllowed(draft)) {
		console.warn('[dock] draft manifest ignored: only https addresses are read');
		draft = '';
	}
	dockDraftActive.set(draft);
	await loadDockWiki();
	const text = await fetchText(draft || curatedListUrl());
	let parsed: JsonRecord | null = null;
	try {
		const v = text ? JSON.parse(text) : null;
		parsed = isObj(v) ? v : null;
	} catch {
		parsed = null;
	}
	clearTimeout(timer);
	if (!parsed) {
		failures += 1;
		if (!get(dockApps).length) dockApps.set(userApps().map((a) => ({ ...a, userAdded: true })));
		const delay = Math.min(1800, 30 * 2 ** (failures - 1)) * (0.8 + Math.random() * 0.4);
		timer = setTimeout(() => void refreshDockManifest(), delay * 1000);
		return false;
	}
	failures = 0;
	if (typeof parsed.poll_seconds === 'number' && parsed.poll_seconds > 0) pollSeconds = parsed.poll_seconds;
	if (typeof parsed.manual_refresh_cooldown_seconds === 'number') cooldownSeconds = parsed.manual_refresh_cooldown_seconds;
	dockGroups.set(parseGroups(parsed.groups));
	const apps = mergeApps(parsed.apps, userApps());
	dockApps.set(apps);
	for (const a of apps) void resolveDisplay(a.wiki_repo);
	void Promise.all(resolveBlocks(apps, false));
	const now = Date.now();
	dockLastSync.set(now);
	writeText(LAST_SYNC_KEY, String(now));
	timer = setTimeout(() => void refreshDockManifest(), pollSeconds * 1000);
	return true;
}

export async function manualRefresh(): Promise<boolean> {
	if (manualRunning) return false;
	const since = (Date.now() - get(dockLastSync)) / 1000;
	if (get(dockLastSync) && since < cooldownSeconds) {
		toastStore.addToast('info', `Just checked a moment ago, try again in ${Math.ceil(cooldownSeconds - since)}s`, 3000);
		return false;
	}
	manualRunning = true;
	try {
		toastStore.addToast('info', 'Reloading everything from the wiki…', 3000);
		dockApps.set([]);
		dockDisplays.set({});
		writeJson(DISPLAY_CACHE_KEY, {});
		writeJson(MANIFEST_PATHS_KEY, {});
		const ok = await refreshDockManifest();
		if (ok) toastStore.addToast('success', `Reloaded from scratch (${get(dockApps).length} apps, fresh manifests and heroes)`, 4000);
		else toastStore.addToast('error', 'Could not reach the wiki manifest', 5000);
		return ok;
	} finally {
		manualRunning = false;
	}
}

export async function refreshForApi(full: boolean): Promise<void> {
	if (full) await manualRefresh();
	else await refreshDockManifest();
	await Promise.all(resolveBlocks(get(dockApps).filter((a) => !a.launch), true));
}

// ---- the user's apps, pins, settings and reset ----

export async function addUserApp(refIn: string): Promise<{ ok: boolean; message: string }> {
	const repo = normaliseRef(refIn);
	if (!repo) return { ok: false, message: 'Use owner/slug, e.g. velk/kestrel-app' };
	const display = await resolveDisplay(repo);
	if (!display) return { ok: false, message: `Could not resolve ${repo} (page missing or private?)` };
	const block = await resolveDockBlock(repo);
	const url = `${dockWiki()}/${repo}`;
	const app: DockApp = {
		id: repo.replace('/', '-'),
		wiki_repo: repo,
		userAdded: true,
		launch: block?.launch ?? { mode: 'webview' },
		webview: block?.webview ? { url, ...block.webview } : { title: display.name, url }
	};
	const full = block ? mergeBlock(app, block) : app;
	writeJson(USER_APPS_KEY, [...userApps().filter((a) => a.wiki_repo !== repo), full]);
	dockApps.update((list) => [...list.filter((a) => a.wiki_repo !== repo), full]);
	return { ok: true, message: `${display.name} added to the dock` };
}

export function togglePin(id: string): void {
	dockPins.update((pins) => (pins.includes(id) ? pins.filter((p) => p !== id) : [...pins, id]));
	writeJson(PINS_KEY, get(dockPins));
}

export async function resetDockToDefaults(): Promise<{ ok: boolean; cleared: string[]; apps: number }> {
	const keys: [string, string][] = [
		[USER_APPS_KEY, 'locally added apps'],
		[PINS_KEY, 'pins'],
		[SETTINGS_KEY, 'draft manifest URL'],
		[RAIL_PCT_KEY, 'rail width'],
		[COLLAPSED_KEY, 'collapsed state'],
		[REVEAL_KEY, 'reveal flags'],
		[FIRST_SESSION_KEY, 'first-session flag'],
		[DISPLAY_CACHE_KEY, 'display cache'],
		[MANIFEST_PATHS_KEY, 'manifest cache']
	];
	const cleared: string[] = [];
	for (const [key, label] of keys) {
		try {
			if (localStorage.getItem(key) !== null) {
				localStorage.removeItem(key);
				cleared.push(label);
			}
		} catch {
			// storage is best effort
		}
	}
	dockPins.set([]);
	dockSettings.update((s) => ({ ...s, manifestUrl: '' }));
	dockDraftActive.set('');
	dockResetSeq.update((n) => n + 1);
	dockApps.set([]);
	dockDisplays.set({});
	const ok = await refreshDockManifest();
	const apps = get(dockApps).length;
	if (ok) toastStore.addToast('success', `Dock Bar reset to defaults: ${apps} curated apps, what every Velk user sees`, 5000);
	else toastStore.addToast('warning', 'Dock Bar reset locally, but the curated list could not be fetched from the wiki; it will retry', 6000);
	return { ok, cleared, apps };
}

/** The rail's own panel: applies at once and stores only the draft URL. */
export function saveDockSettings(settings: DockSettings): void {
	dockSettings.set({ ...settings });
	writeJson(SETTINGS_KEY, { manifestUrl: settings.manifestUrl });
}

const storedDraft = () => {
	const v = asRecord(readJson<unknown>(SETTINGS_KEY, {})).manifestUrl;
	return typeof v === 'string' ? v : '';
};

/** Moves the settings older builds kept in browser storage into the user settings, once. */
function migrateOldSettings(write: (key: string, value: boolean | number) => void): number {
	if (readJson<boolean>(MIGRATED_KEY, false) === true) return 0;
	const old = asRecord(readJson<unknown>(SETTINGS_KEY, {}));
	const current = get(userSettings);
	let moved = 0;
	for (const [field, key] of Object.entries(SETTING_KEYS)) {
		const v = old[field];
		if ((typeof v === 'boolean' || typeof v === 'number') && (current[key] === undefined || current[key] === null)) {
			write(key, v);
			moved += 1;
		}
	}
	writeJson(MIGRATED_KEY, true);
	if (moved) console.info(`[dock] moved ${moved} older dock settings into the user settings`);
	return moved;
}

/** Loads pins, settings, the last sync and the display cache; keeps the settings in step. */
export function loadCatalogueState(write: (key: string, value: boolean | number) => void): () => void {
	dockPins.set(readJson<unknown>(PINS_KEY, []) instanceof Array ? readJson<string[]>(PINS_KEY, []).filter((p) => typeof p === 'string') : []);
	migrateOldSettings(write);
	const unsubscribe = userSettings.subscribe((s) => dockSettings.set(settingsFrom(s, storedDraft())));
	const last = Number(readJson<unknown>(LAST_SYNC_KEY, 0));
	if (Number.isFinite(last) && last > 0) dockLastSync.set(last);
	dockDisplays.set(readJson<Record<string, DockDisplay>>(DISPLAY_CACHE_KEY, {}));
	return unsubscribe;
}

export function stopCatalogueTimer(): void {
	clearTimeout(timer);
}
