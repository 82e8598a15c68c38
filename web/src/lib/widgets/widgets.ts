// Title-bar widgets: small web programs in the workspace shown in narrow slots of the title bar.
// This store lists them (curated on the wiki plus the checkout's manifests), starts and stops
// their programs, watches them, and answers the dock command wire's "widgets" channel.
import { get, writable } from 'svelte/store';
import { asRecord, type JsonRecord } from '$lib/bridge/payload';
import { controlUrl, portStore } from '$lib/stores/portStore';
import { toastStore } from '$lib/stores/toastStore';
import { getUserSetting, setUserSetting } from '$lib/stores/settings';
import { dockWiki, loadDockWiki } from '$lib/dock/stores';
import { navigateFrameNow, postToPlaceholder, wsExec } from '$lib/dock/launcher';
import { fingerprintCommand, isPort, programOf, safeKey, widgetInstallCommand, widgetProbeCommand, widgetStartCommand, widgetStopCommand, isWebUrl } from '$lib/dock/commands';
import { shellQuote } from '$lib/layout/linkOpening';
import scanScript from './scripts/widget_scan.py?raw';
import freePortScript from './scripts/free_port.py?raw';

export interface Widget {
	id: string;
	name: string;
	icon?: string;
	brief?: string;
	about?: string;
	refresh?: string;
	width: number;
	width_tall?: number;
	install?: string;
	launch: { command: string; port: number; stop?: string };
	health?: { url?: string; timeout_seconds?: number };
	docs?: string;
	wiki_repo: string;
	source: 'curated' | 'checkout';
	order: number;
	dir?: string;
}

export type WidgetStatus = 'closed' | 'installing' | 'starting' | 'waiting' | 'live' | 'failed';

export interface WidgetState {
	status: WidgetStatus;
	detail: string;
	url?: string;
	since: number;
	transient?: boolean;
	widthPx?: number;
}

export const widgets = writable<Widget[]>([]);
export const widgetsLoading = writable(false);
export const widgetsError = writable<string | null>(null);
export const openWidgetIds = writable<string[]>([]);
export const widgetStates = writable<Record<string, WidgetState>>({});
export const widgetMenuOpen = writable(false);
export const widgetCard = writable<{ id: string; pinned: boolean } | null>(null);
export const checkoutScan = writable<{ files: number; duplicates: number; unreadable: string[]; error: string | null }>({
	files: 0,
	duplicates: 0,
	unreadable: [],
	error: null
});

const OPEN_SETTING = 'tessaren.widgets_open';
const clampWidth = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? Math.min(320, Math.max(48, Math.round(v))) : 120);

export const widgetKey = (w: Pick<Widget, 'id' | 'wiki_repo' | 'source'>) => (w.source === 'checkout' ? `${w.wiki_repo}#${w.id}` : w.id);
export const slotKey = (key: string) => `twidget-${key.replace(/[^A-Za-z0-9._-]/g, '_')}`;

export function docsUrl(w: Widget): string {
	if (w.docs && /^https?:\/\//i.test(w.docs)) return w.docs;
	if (w.docs) return `${dockWiki()}/${w.wiki_repo}/files/${w.docs}`;
	if (w.wiki_repo.startsWith('local/')) return `${dockWiki()}/velk/tessaren/files/widgets/README.md`;
	return `${dockWiki()}/${w.wiki_repo}/files/widgets/README.md`;
}

/** The widgets of one manifest file (one manifest or {widgets: [...]}); incomplete entries are left out. */
export function parseManifest(value: unknown, repo: string, source: Widget['source'], order: number, dir?: string): Widget[] {
	const rec = asRecord(value);
	const list = Array.isArray(rec.widgets) ? rec.widgets : [rec];
	const out: Widget[] = [];
	for (const item of list) {
		const m = asRecord(item);
		const launch = asRecord(m.launch);
		if (typeof m.id !== 'string' || !m.id || typeof launch.command !== 'string' || !launch.command || typeof launch.port !== 'number') continue;
		out.push({
			id: m.id,
			name: typeof m.name === 'string' && m.name ? m.name : m.id,
			icon: typeof m.icon === 'string' ? m.icon : undefined,
			brief: typeof m.brief === 'string' ? m.brief : undefined,
			about: typeof m.about === 'string' ? m.about : undefined,
			refresh: typeof m.refresh === 'string' ? m.refresh : undefined,
			width: clampWidth(m.width),
			width_tall: typeof m.width_tall === 'number' ? clampWidth(m.width_tall) : undefined,
			install: typeof m.install === 'string' ? m.install : undefined,
			launch: { command: launch.command, port: launch.port, stop: typeof launch.stop === 'string' ? launch.stop : undefined },
			health: asRecord(m.health) as Widget['health'],
			docs: typeof m.docs === 'string' ? m.docs : undefined,
			wiki_repo: repo,
			source,
			order,
			dir
		});
	}
	return out;
}

/** {width, height, path?} a widget asks its card to take, or null when the request is not one. */
export function normalizeWidgetExpansion(value: unknown): { width: number; height: number; path?: string } | null {
	const v = asRecord(value);
	if (typeof v.width !== 'number' || !Number.isFinite(v.width) || typeof v.height !== 'number' || !Number.isFinite(v.height)) return null;
	const out: { width: number; height: number; path?: string } = {
		width: Math.round(Math.min(720, Math.max(280, v.width))),
		height: Math.round(Math.min(600, Math.max(120, v.height)))
	};
	if (typeof v.path === 'string' && v.path.startsWith('/') && !v.path.startsWith('//') && v.path.length <= 512) out.path = v.path;
	return out;
}

// ---- the wiki's session token: memory only, five minutes, sent only as Bearer to the wiki ----

let token: { value: string; at: number } | null = null;

async function wikiToken(): Promise<string> {
	if (token && Date.now() - token.at < 5 * 60 * 1000) return token.value;
	try {
		const a = asRecord(await (await fetch(`${controlUrl()}/auth-token`)).json());
		const value = typeof a.token === 'string' ? a.token : typeof a.session_token === 'string' ? a.session_token : '';
		if (value) token = { value, at: Date.now() };
	} catch {
		// a failed read reuses the last one
	}
	return token?.value ?? '';
}

async function wikiJson(path: string): Promise<unknown> {
	await loadDockWiki();
	// The session goes along only inside TLS: a plain loopback wiki under test gets none.
	const t = dockWiki().startsWith('https://') ? await wikiToken() : '';
	try {
		const r = await fetch(`${dockWiki()}/api/v1/pages/${path}`, {
			headers: t ? { Authorization: `Bearer ${t}` } : undefined,
			cache: 'no-store',
			credentials: 'omit'
		});
		return r.ok ? await r.json() : null;
	} catch {
		return null;
	}
}

// ---- listing ----

export function base64(text: string): string {
	return btoa(String.fromCharCode(...new TextEncoder().encode(text)));
}

export async function refreshWidgets(): Promise<void> {
	widgetsLoading.set(true);
	try {
		const list: Widget[] = [];
		const curated = asRecord(await wikiJson('velk/tessaren-bootstrap/files/widgets/widgets.json')).widgets;
		for (const entry of Array.isArray(curated) ? curated : []) {
			const e = asRecord(entry);
			if (typeof e.wiki_repo !== 'string' || typeof e.id !== 'string' || !/^[\w.-]+\/[\w.-]+$/.test(e.wiki_repo)) continue;
			const manifest = await wikiJson(`${e.wiki_repo}/files/tessaren-widget.json`);
			const found = parseManifest(manifest, e.wiki_repo, 'curated', typeof e.order === 'number' ? e.order : 100).find((w) => w.id === e.id);
			if (found) list.push(found);
		}
		const scan = await wsExec(`echo ${base64(scanScript)} | base64 -d | python3 -`, 30);
		let error: string | null = null;
		let parsed: JsonRecord | null = null;
		if (!scan.ok) error = `checkout scan failed: ${(scan.stderr || `exit ${scan.exitCode ?? '?'}`).slice(0, 300)}`;
		else {
			try {
				parsed = asRecord(JSON.parse(scan.stdout));
			} catch {
				error = `checkout scan output did not parse (${scan.stdout.length} chars, route ${scan.route ?? '?'}); it may have been cut off`;
			}
		}
		for (const row of Array.isArray(parsed?.rows) ? parsed.rows : []) {
			const r = asRecord(row);
			const repo = typeof r.repo === 'string' ? r.repo : '';
			for (const w of parseManifest(r.manifest, repo, 'checkout', 500, typeof r.dir === 'string' ? r.dir : undefined)) {
				if (!list.some((x) => x.id === w.id && x.wiki_repo === w.wiki_repo)) list.push(w);
			}
		}
		checkoutScan.set({
			files: Number(parsed?.files) || 0,
			duplicates: Number(parsed?.duplicates) || 0,
			unreadable: Array.isArray(parsed?.unreadable) ? (parsed.unreadable as string[]) : [],
			error
		});
		list.sort((a, b) => a.order - b.order || a.name.localeCompare(b.name));
		widgets.set(list);
		widgetsError.set(null);
	} catch (e) {
		widgetsError.set((e as Error).message);
	} finally {
		widgetsLoading.set(false);
	}
}

export function findWidget(ref: string): Widget | undefined {
	const list = get(widgets);
	const hash = ref.indexOf('#');
	if (hash > 0) return list.find((w) => w.wiki_repo === ref.slice(0, hash) && w.id === ref.slice(hash + 1));
	return list.find((w) => w.id === ref && w.source === 'curated') ?? list.find((w) => w.id === ref);
}

// ---- open list ----

function storeOpen(keys: string[]): void {
	openWidgetIds.set(keys);
	try {
		setUserSetting(OPEN_SETTING, keys.join(','));
	} catch {
		// no signed-in user yet: the list holds for this page
	}
}

export function setWidgetOrder(keys: string[]): void {
	const open = get(openWidgetIds);
	const named = keys.filter((k) => open.includes(k));
	const next = [...named, ...open.filter((k) => !named.includes(k))];
	if (next.join(',') !== open.join(',')) storeOpen(next);
}

export function moveWidget(key: string, to: number): void {
	const open = get(openWidgetIds).filter((k) => k !== key);
	if (!get(openWidgetIds).includes(key)) return;
	const at = Number.isInteger(to) && to >= 0 && to <= open.length ? to : open.length;
	open.splice(at, 0, key);
	storeOpen(open);
}

export function setWidgetWidth(key: string, px: number): void {
	widgetStates.update((m) => {
		const s = m[key] ?? { status: 'closed' as const, detail: '', since: Date.now() };
		return { ...m, [key]: { ...s, widthPx: px > 0 ? clampWidth(px) : undefined } };
	});
}

function setState(key: string, status: WidgetStatus, detail: string, more: Partial<WidgetState> = {}): void {
	widgetStates.update((m) => ({ ...m, [key]: { ...m[key], since: m[key]?.since ?? Date.now(), ...more, status, detail } }));
}

// ---- open and close ----

const running = new Map<string, Promise<JsonRecord>>();
let installChain: Promise<unknown> = Promise.resolve();
const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));
const UNREACHABLE = /still booting|did not answer|exec unusable|stood down|workspace not running|is not running|route is down/i;
const isOpen = (key: string) => get(openWidgetIds).includes(key);

/** Runs one command, waiting out a workspace that does not answer while the widget stays open. */
async function execWhileOpen(key: string, command: string, timeoutSec: number) {
	let wait = 3000;
	const until = Date.now() + 10 * 60 * 1000;
	for (;;) {
		const a = await wsExec(command, timeoutSec);
		if (!UNREACHABLE.test(a.stderr) || Date.now() > until || !isOpen(key)) return a;
		setState(key, 'waiting', 'waiting for the workspace to answer');
		postToPlaceholder(slotKey(key), { status: 'Waiting for the workspace' });
		await sleep(wait);
		wait = Math.min(15000, wait + 2000);
	}
}

export function openWidget(ref: string, options: { silent?: boolean } = {}): Promise<JsonRecord> {
	const w0 = findWidget(ref);
	const key = w0 ? widgetKey(w0) : ref;
	const joined = running.get(key);
	if (joined) return joined;
	const run = openSequence(ref, options.silent === true).finally(() => running.delete(key));
	running.set(key, run);
	return run;
}

async function openSequence(ref: string, silent: boolean): Promise<JsonRecord> {
	let w = findWidget(ref);
	if (!w) {
		await refreshWidgets();
		w = findWidget(ref);
	}
	if (!w) return { ok: false, error: `no widget '${ref}' in the list` };
	const key = widgetKey(w);
	const slot = slotKey(key);
	const file = safeKey(key);
	const fail = (detail: string, error: string, toast: string, transient = false): JsonRecord => {
		setState(key, 'failed', detail, { transient });
		postToPlaceholder(slot, { stopped: w!.name });
		if (!silent) toastStore.addToast(transient ? 'warning' : 'error', toast, 6000);
		return { ok: false, error };
	};
	if (!isOpen(key)) storeOpen([...get(openWidgetIds), key]);
	setState(key, 'installing', 'installing the widget package', { since: Date.now(), url: undefined });

	// The workspace first.
	const until = Date.now() + 10 * 60 * 1000;
	for (;;) {
		if (!isOpen(key)) return { ok: false, error: 'closed while starting' };
		let status = '';
		try {
			status = String(asRecord(await (await fetch(`${controlUrl()}/container-status`)).json()).status ?? '');
		} catch {
			status = '';
		}
		if (status === 'running' && (await wsExec('true', 15)).ok) break;
		if (Date.now() > until) return fail('the workspace did not start within ten minutes', 'workspace not running', `${w.name}: the workspace did not start.`, true);
		setState(key, 'waiting', 'waiting for the workspace to start');
		postToPlaceholder(slot, { status: 'Waiting for the workspace' });
		await sleep(3000);
	}

	setState(key, 'starting', 'checking the widget package');
	const pkg = w.install ?? w.wiki_repo;
	const program = programOf(w.launch.command);
	let install = !pkg.startsWith('local/');
	if (install && silent) install = !(await execWhileOpen(key, `command -v ${shellQuote(program)}`, 15)).ok;
	if (install) {
		const cmd = widgetInstallCommand(pkg);
		if (!cmd.ok) return fail(`install failed: ${cmd.error}`, 'install failed', `${w.name}: install failed.`);
		setState(key, 'installing', 'installing the widget package');
		postToPlaceholder(slot, { status: `Installing ${pkg}` });
		const done = installChain.then(() => execWhileOpen(key, cmd.command, 600));
		installChain = done.catch(() => undefined);
		const a = await done;
		if (!a.ok) return fail(`install failed: ${(a.stdout + a.stderr).slice(-300)}`, 'install failed', `${w.name}: install failed.`);
	}
	if (!isOpen(key)) return { ok: false, error: 'closed while starting' };

	setState(key, 'starting', 'starting');
	postToPlaceholder(slot, { status: `Starting ${w.name}` });
	await execWhileOpen(key, widgetStopCommand(key, w.launch.stop), 20);
	// The port must be free: an old copy of this widget's program there is ended, anything else
	// holding it is named.
	const free = freePortCommand(w.launch.port, programOf(w.launch.command));
	if (!free.ok) return fail(free.error, 'launch failed', `${w.name}: it did not launch.`);
	const held = await execWhileOpen(key, free.command, 20);
	const heldBy = /^HELD (.+)$/m.exec(held.stdout)?.[1]?.trim();
	if (heldBy) {
		const who = heldBy;
		return fail(
			`port ${w.launch.port} is held by ${who}, so ${w.name} cannot start there (two widgets declare the same port, or another program uses it)`,
			`port ${w.launch.port} held by ${who}`,
			`${w.name}: port ${w.launch.port} is in use by ${who}.`
		);
	}
	const start = widgetStartCommand({ key, slot, port: w.launch.port, proxyPort: get(portStore).proxy, dir: w.dir, command: w.launch.command });
	if (!start.ok) return fail(start.error, 'launch failed', `${w.name}: it did not launch.`);
	const started = await execWhileOpen(key, start.command, 30);
	if (!started.ok) return fail(`launch failed: ${(started.stdout + started.stderr).slice(-300)}`, 'launch failed', `${w.name}: it did not launch.`);

	const budget = Math.max(5, Number(w.health?.timeout_seconds) || 60);
	const healthProbe = widgetProbeCommand(w.launch.port, w.health?.url || '/');
	let spent = 0;
	const hardStop = Date.now() + 10 * 60 * 1000;
	while (spent < budget && Date.now() < hardStop) {
		if (!isOpen(key)) return { ok: false, error: 'closed while starting' };
		const a = healthProbe.ok ? await wsExec(healthProbe.command, 10) : null;
		const code = Number(a?.stdout.trim());
		if (code >= 200 && code < 400) {
			const url = `http://${w.launch.port}.localhost:${get(portStore).proxy}/`;
			navigateWidget(key, url);
			void noteFingerprint(w);
			return { ok: true, url };
		}
		if (!a || !UNREACHABLE.test(a.stderr)) spent += 2;
		await sleep(2000);
	}
	const url = `http://127.0.0.1:${w.launch.port}/`;
	return fail(
		`no answer from ${url} within ${budget}s (log: ~/.velk/widgets/${file}.log)`,
		'not answering',
		`${w.name} did not start. See ~/.velk/widgets/${file}.log in the workspace.`
	);
}

/** Frees a widget's port for its program (the helper's arguments go in as quoted text). */
export function freePortCommand(port: unknown, program: string): { ok: true; command: string } | { ok: false; error: string } {
	if (!isPort(port)) return { ok: false, error: 'launch.port: not a port from 1024 to 65535' };
	return { ok: true, command: `echo ${base64(freePortScript)} | base64 -d | python3 - ${port} ${shellQuote(program)}` };
}

// ---- program changes on disk ----

const fingerprints = new Map<string, string>();
const updateStamps = new Map<string, string>();

async function readFingerprint(w: Widget): Promise<string> {
	const a = await wsExec(fingerprintCommand(programOf(w.launch.command), w.dir), 15);
	return a.ok ? a.stdout.trim().split(/\s+/).join(',') : '';
}

async function noteFingerprint(w: Widget): Promise<void> {
	const print = await readFingerprint(w);
	if (print) fingerprints.set(widgetKey(w), print);
}

/** True when a live widget's program or its library changed since it started. */
async function programChanged(w: Widget): Promise<boolean> {
	const was = fingerprints.get(widgetKey(w));
	if (!was) return false;
	const now = await readFingerprint(w);
	return now !== '' && now !== was;
}

/** Reads the newest time of every live widget's files in one exec; a changed one is reopened. */
export async function checkWidgetUpdates(): Promise<void> {
	const live = get(openWidgetIds)
		.map((k) => findWidget(k))
		.filter((w): w is Widget => !!w && get(widgetStates)[widgetKey(w)]?.status === 'live');
	if (!live.length) return;
	const script = live
		.map((w) => `printf '%s\\t' ${shellQuote(widgetKey(w))}; (${fingerprintCommand(programOf(w.launch.command), w.dir, true)}); echo`)
		.join('; ');
	const a = await wsExec(script, 30);
	if (!a.ok) return;
	for (const line of a.stdout.split('\n')) {
		const [key, stamp] = line.split('\t');
		if (!key || !stamp?.trim()) continue;
		const was = updateStamps.get(key);
		updateStamps.set(key, stamp.trim());
		if (was === undefined || was === stamp.trim()) continue;
		console.info('[widgets] new version on disk, restarted:', key);
		await closeWidget(key);
		await sleep(1500);
		void openWidget(key, { silent: true });
	}
}

let updateWatch = false;

/** Two minutes after the restore, then every ten. */
export function startUpdateWatch(): void {
	if (updateWatch) return;
	updateWatch = true;
	setTimeout(() => {
		void checkWidgetUpdates();
		setInterval(() => void checkWidgetUpdates(), 10 * 60 * 1000);
	}, 2 * 60 * 1000);
}

export function navigateWidget(key: string, url: string): void {
	const live = get(widgetStates)[key]?.status === 'live';
	if (live) navigateFrameNow(slotKey(key), url);
	else postToPlaceholder(slotKey(key), { navigate: url });
	setState(key, 'live', '', { url });
}

export async function closeWidget(ref: string): Promise<JsonRecord> {
	const w = findWidget(ref);
	const key = w ? widgetKey(w) : ref;
	storeOpen(get(openWidgetIds).filter((k) => k !== key));
	setState(key, 'closed', '');
	void wsExec(widgetStopCommand(key, w?.launch.stop), 30);
	return { ok: true };
}

/** The open widgets of the last run, opened silently once the list knows them. */
export async function restoreWidgets(): Promise<void> {
	let stored: string[] = [];
	try {
		stored = String(getUserSetting(OPEN_SETTING) ?? '')
			.split(',')
			.map((s) => s.trim())
			.filter(Boolean);
	} catch {
		stored = [];
	}
	startProgramWatch();
	startUpdateWatch();
	if (!stored.length) return;
	for (let i = 0; i < 8 && !stored.some((k) => findWidget(k)); i++) {
		await refreshWidgets();
		if (!stored.some((k) => findWidget(k))) await sleep(8000);
	}
	openWidgetIds.set(stored);
	for (const k of stored) void openWidget(k, { silent: true });
}

// ---- the wire ----

function widgetForApi(w: Widget): JsonRecord {
	const key = widgetKey(w);
	const s = get(widgetStates)[key];
	return {
		id: w.id,
		key,
		name: w.name,
		wiki_repo: w.wiki_repo,
		source: w.source,
		width: w.width,
		port: w.launch.port,
		install: w.install ?? w.wiki_repo,
		brief: w.brief ?? '',
		open: get(openWidgetIds).includes(key),
		status: s?.status ?? 'closed',
		url: s?.url ?? null,
		detail: s?.detail ?? ''
	};
}

async function listAnswer(fresh: boolean): Promise<JsonRecord> {
	if (fresh || !get(widgets).length) await refreshWidgets();
	const scan = get(checkoutScan);
	return {
		ok: true,
		widgets: get(widgets).map(widgetForApi),
		open: get(openWidgetIds),
		checkout_error: scan.error,
		checkout_files: scan.files,
		checkout_duplicates_skipped: scan.duplicates,
		checkout_unreadable: scan.unreadable
	};
}

export async function handleWidgetsCommand(args: JsonRecord): Promise<JsonRecord> {
	const op = typeof args.op === 'string' ? args.op : 'list';
	const id = typeof args.id === 'string' ? args.id : '';
	const keyOf = (ref: string) => {
		const w = findWidget(ref);
		return w ? widgetKey(w) : ref;
	};
	switch (op) {
		case 'list':
			return listAnswer(false);
		case 'refresh':
			return listAnswer(true);
		case 'open': {
			if (!id) return { ok: false, error: "missing 'id'" };
			const r = await openWidget(id);
			const w = findWidget(id);
			return { ...r, widget: w ? widgetForApi(w) : null };
		}
		case 'close':
			return closeWidget(id);
		case 'navigate': {
			const url = typeof args.url === 'string' ? args.url : '';
			if (!id || !url) return { ok: false, error: "missing 'id' or 'url'" };
			const key = keyOf(id);
			if (!get(openWidgetIds).includes(key)) return { ok: false, error: `widget '${id}' is not open` };
			if (!isWebUrl(url)) return { ok: false, error: 'url: not an http(s) address' };
			navigateWidget(key, url);
			return { ok: true, id, url };
		}
		case 'order': {
			if (Array.isArray(args.order)) setWidgetOrder(args.order.filter((k): k is string => typeof k === 'string').map(keyOf));
			else {
				const key = keyOf(id);
				if (!get(openWidgetIds).includes(key)) return { ok: false, error: `widget '${id}' is not open` };
				moveWidget(key, args.to === 'left' ? 0 : typeof args.to === 'number' ? args.to : Number.MAX_SAFE_INTEGER);
			}
			return { ok: true, open: get(openWidgetIds) };
		}
		case 'menu':
			widgetMenuOpen.set(args.open !== false);
			return { ok: true, open: get(widgetMenuOpen) };
		case 'card':
			widgetCard.set(args.open === false || !id ? null : { id: keyOf(id), pinned: args.pinned !== false });
			return { ok: true, card: get(widgetCard) };
		case 'status':
			return { ok: true, open: get(openWidgetIds), states: get(widgetStates), menu_open: get(widgetMenuOpen), card: get(widgetCard) };
		default:
			return { ok: false, error: `unknown widgets op '${op}'` };
	}
}

// ---- the program watch: every minute, and at once after a wake ----

const misses = new Map<string, number>();
let tick = 0;
let watchBusy = false;
let watching = false;

function recoveryAllows(): boolean {
	try {
		return getUserSetting('tessaren.recovery') !== false && getUserSetting('tessaren.wake_feat_widgets') !== false;
	} catch {
		return true;
	}
}

export async function watchPrograms(wake: boolean): Promise<void> {
	if (watchBusy) return;
	watchBusy = true;
	tick += 1;
	try {
		for (const key of get(openWidgetIds)) {
			const s = get(widgetStates)[key];
			const w = findWidget(key);
			if (!s || !w) continue;
			if (s.status === 'failed' && (s.transient || wake || tick % 5 === 0)) {
				void openWidget(key, { silent: true });
				continue;
			}
			if (s.status !== 'live') continue;
			if (!wake && tick % 2 === 0 && (await programChanged(w))) {
				fingerprints.delete(key);
				setState(key, 'starting', 'restarting: the program changed');
				void openWidget(key, { silent: true });
				continue;
			}
			if (!recoveryAllows()) continue;
			const probe = widgetProbeCommand(w.launch.port, w.health?.url || '/');
			const code = probe.ok ? Number((await wsExec(probe.command, 10)).stdout.trim()) : 0;
			if (code >= 200 && code < 400) {
				misses.delete(key);
				continue;
			}
			const n = (misses.get(key) ?? 0) + 1;
			misses.set(key, n);
			if (n >= 2 || wake) {
				misses.delete(key);
				setState(key, 'starting', 'restarting');
				void openWidget(key, { silent: true });
			}
		}
	} finally {
		watchBusy = false;
	}
}

export function startProgramWatch(): void {
	if (watching) return;
	watching = true;
	setInterval(() => void watchPrograms(false), 60000);
	window.addEventListener('tessaren-resume', () => void watchPrograms(true));
}
