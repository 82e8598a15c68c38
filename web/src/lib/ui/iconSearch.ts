// The icon picker's search of Material Design icons by name on the icon service the program names
// (the public Iconify service unless configured otherwise), and the pictures of the icons found
// there that this program does not draw itself. What the service answers is data only: names of
// one plain form, and SVG bodies that go through the icon sanitiser and are drawn as images.
import { get, writable } from 'svelte/store';
import { invoke, isInsideShell } from '$lib/bridge';
import { asRecord } from '$lib/bridge/payload';
import { safeIconUrl } from './iconSanitize';
import { iconShapes } from './icons';

export const ICON_SEARCH_LIMIT = 60;
export const ICON_SEARCH_PREFIX = 'mdi';
export const ICON_SEARCH_DELAY_MS = 300;
/** A service that does not answer within this long counts as failed. */
export const ICON_SEARCH_TIMEOUT_MS = 10_000;
const PUBLIC_SERVICE = 'https://api.iconify.design';
const NAME = /^mdi:[a-z0-9]+(?:-[a-z0-9]+)*$/;
const KEPT_KEY = 'td.iconPictures.v1';
const KEPT_MAX = 200;
const BODY_MAX = 20_000;

/** The icons the picker offers before anything is searched (the first ones are drawn here). */
export const POPULAR_ICONS: readonly string[] = [
	'mdi:home', 'mdi:web', 'mdi:folder', 'mdi:code-braces', 'mdi:console', 'mdi:database', 'mdi:chart-line', 'mdi:robot',
	'mdi:lightning-bolt', 'mdi:flask', 'mdi:star', 'mdi:heart', 'mdi:magnify', 'mdi:image', 'mdi:music', 'mdi:cog',
	'mdi:puzzle', 'mdi:book-open-variant', 'mdi:view-dashboard', 'mdi:family-tree', 'mdi:hand-wave', 'mdi:bell-outline',
	'mdi:microphone', 'mdi:account-circle', 'mdi:monitor-screenshot', 'mdi:web-box', 'mdi:check-decagram', 'mdi:open-in-new',
	'mdi:rocket-launch', 'mdi:github', 'mdi:git', 'mdi:bug', 'mdi:palette', 'mdi:calendar', 'mdi:clock-outline', 'mdi:email',
	'mdi:chat', 'mdi:lock', 'mdi:key', 'mdi:cloud', 'mdi:download', 'mdi:upload', 'mdi:pencil', 'mdi:file-document',
	'mdi:video', 'mdi:camera', 'mdi:map-marker', 'mdi:cart', 'mdi:earth', 'mdi:lightbulb'
];

/** Well-formed icon names, each once, at most the search's limit. */
export function plainIconNames(list: unknown): string[] {
	if (!Array.isArray(list)) return [];
	return [...new Set(list.filter((n): n is string => typeof n === 'string' && NAME.test(n)))].slice(0, ICON_SEARCH_LIMIT);
}

/** The popular icons whose names hold the text: the picker's answer when the service fails. */
export const popularMatching = (text: string) => POPULAR_ICONS.filter((n) => n.includes(text.trim().toLowerCase()));

function readKept(): Record<string, string> {
	try {
		const kept = asRecord(JSON.parse(localStorage.getItem(KEPT_KEY) ?? '{}'));
		const out: Record<string, string> = {};
		for (const [name, url] of Object.entries(kept)) {
			const safe = NAME.test(name) && typeof url === 'string' ? safeIconUrl(url) : null;
			if (safe) out[name] = safe;
		}
		return out;
	} catch {
		return {};
	}
}

/** Pictures of icons this program does not draw, by name (sanitised SVG data: URLs). */
export const iconPictures = writable<Record<string, string>>(readKept());

let baseLoad: Promise<string> | null = null;
/** The service's base address: the program's setting inside the shell ('' when the program cannot
 * say, so nothing is fetched), the public service outside it. */
export function iconSearchBase(): Promise<string> {
	baseLoad ??= (async () => {
		if (!isInsideShell()) return PUBLIC_SERVICE;
		try {
			const base = await invoke<unknown>('get_icon_search_base');
			return typeof base === 'string' && /^https?:\/\/[^\s"'\\?#@]+$/i.test(base) ? base.replace(/\/+$/, '') : '';
		} catch {
			return '';
		}
	})();
	return baseLoad;
}

async function getJson(url: string): Promise<Record<string, unknown>> {
	const stop = new AbortController();
	const timer = setTimeout(() => stop.abort(), ICON_SEARCH_TIMEOUT_MS);
	try {
		const res = await fetch(url, { signal: stop.signal, credentials: 'omit', referrerPolicy: 'no-referrer' });
		if (!res.ok) throw new Error(`HTTP ${res.status}`);
		return asRecord(await res.json());
	} finally {
		clearTimeout(timer);
	}
}

/** The names the service finds for the text; throws when it cannot be asked or fails. */
export async function searchIcons(text: string): Promise<string[]> {
	const base = await iconSearchBase();
	if (!base) throw new Error('no icon service');
	const query = new URLSearchParams({ query: text, limit: String(ICON_SEARCH_LIMIT), prefix: ICON_SEARCH_PREFIX });
	const answer = await getJson(`${base}/search?${query}`);
	if (!Array.isArray(answer.icons)) throw new Error('the icon service sent no list');
	return plainIconNames(answer.icons);
}

const asked = new Set<string>();
const size = (v: unknown, fallback: number) => (typeof v === 'number' && Number.isFinite(v) && v > 0 && v <= 1024 ? v : fallback);

/** Fetches, in one request, the pictures of those icons that are neither drawn here nor known yet. */
export async function loadIconPictures(names: readonly string[]): Promise<void> {
	const known = get(iconPictures);
	const wanted = names.filter((n) => NAME.test(n) && !iconShapes(n) && !known[n] && !asked.has(n));
	if (!wanted.length) return;
	const base = await iconSearchBase();
	if (!base) return;
	for (const n of wanted) asked.add(n);
	try {
		const answer = await getJson(`${base}/${ICON_SEARCH_PREFIX}.json?icons=${wanted.map((n) => n.slice(ICON_SEARCH_PREFIX.length + 1)).join(',')}`);
		const icons = asRecord(answer.icons);
		const found: Record<string, string> = {};
		for (const n of wanted) {
			const icon = asRecord(icons[n.slice(ICON_SEARCH_PREFIX.length + 1)]);
			if (typeof icon.body !== 'string' || icon.body.length > BODY_MAX) continue;
			const w = size(icon.width, size(answer.width, 24));
			const h = size(icon.height, size(answer.height, 24));
			const url = safeIconUrl(`<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 ${w} ${h}">${icon.body}</svg>`);
			if (url) found[n] = url;
		}
		iconPictures.update((m) => ({ ...m, ...found }));
	} catch {
		// the icons show their letter; a later picker asks again
	} finally {
		for (const n of wanted) asked.delete(n);
	}
}

/** Keeps the picture of a chosen icon in this browser's storage, so that the tab shows it after
 * a reload without asking the service again. */
export function keepIconPicture(name: string): void {
	const url = get(iconPictures)[name];
	if (!url) return;
	try {
		const kept = asRecord(JSON.parse(localStorage.getItem(KEPT_KEY) ?? '{}'));
		delete kept[name];
		const names = [...Object.keys(kept), name].slice(-KEPT_MAX);
		localStorage.setItem(KEPT_KEY, JSON.stringify(Object.fromEntries(names.map((n) => [n, n === name ? url : kept[n]]))));
	} catch {
		// storage full or off: the picture lasts for this page's life
	}
}

export function resetIconSearchForTest(): void {
	baseLoad = null;
	asked.clear();
	iconPictures.set(readKept());
}
