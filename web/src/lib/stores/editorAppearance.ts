// One colour scheme and one type pairing for the pages and the editor in the workspace: the
// editor's user settings follow the scheme, the font choices and the text size.
import { get, writable } from 'svelte/store';
import { controlRequest } from '$lib/api/control';
import { controlUrl } from '$lib/stores/portStore';
import { IS_LINUX_HOST } from './hostFlags';
import fontsScript from './scripts/editor_fonts.py?raw';
import fontProbe from './scripts/font_probe.js?raw';

export type SyncState = 'idle' | 'working' | 'ok' | 'error';
export const vscodeSync = writable<{ state: SyncState; message: string; origin: string }>({ state: 'idle', message: '', origin: '' });
export const editorFonts = writable<{ code: string; prose: string; note: string }>({ code: '', prose: '', note: '' });
export const schemeShown = writable<string | null>(null);

export const SCHEME_THEMES: Record<string, string> = {
	studio: 'Velk Studio',
	'studio-bright': 'Velk Studio Dark (Brighter Text)',
	'studio-dark': 'Velk Studio Dark',
	kickstand: 'Velk Kickstand',
	slate: 'Velk Slate'
};

const BRAND_CODE = IS_LINUX_HOST
	? "'JetBrains Mono', 'DejaVu Sans Mono', 'Liberation Mono', monospace"
	: "'JetBrains Mono', 'Cascadia Code', Consolas, ui-monospace, monospace";
const SYSTEM_CODE = IS_LINUX_HOST
	? "'DejaVu Sans Mono', 'Liberation Mono', 'JetBrains Mono', monospace"
	: "'Cascadia Code', Consolas, 'JetBrains Mono', ui-monospace, monospace";
const BRAND_PROSE = "Satoshi, -apple-system, 'Segoe UI', sans-serif";
const HEADLINE_PROSE = "'Familjen Grotesk', Satoshi, -apple-system, 'Segoe UI', sans-serif";

const SCHEME_FONTS: Record<string, { code: string; prose: string }> = {
	studio: { code: BRAND_CODE, prose: BRAND_PROSE },
	'studio-bright': { code: BRAND_CODE, prose: BRAND_PROSE },
	'studio-dark': { code: BRAND_CODE, prose: BRAND_PROSE },
	kickstand: { code: BRAND_CODE, prose: HEADLINE_PROSE },
	slate: { code: SYSTEM_CODE, prose: BRAND_PROSE }
};
const CODE_CHOICES: Record<string, string> = IS_LINUX_HOST
	? {
			'jetbrains-mono': BRAND_CODE,
			'dejavu-sans-mono': "'DejaVu Sans Mono', 'Liberation Mono', monospace",
			'cascadia-code': "'DejaVu Sans Mono', 'Liberation Mono', monospace",
			consolas: "'DejaVu Sans Mono', 'Liberation Mono', monospace",
			'liberation-mono': "'Liberation Mono', 'DejaVu Sans Mono', monospace",
			'system-mono': 'monospace'
		}
	: {
			'jetbrains-mono': BRAND_CODE,
			'cascadia-code': "'Cascadia Code', Consolas, ui-monospace, monospace",
			consolas: 'Consolas, ui-monospace, monospace',
			'system-mono': 'ui-monospace, Consolas, monospace'
		};
const PROSE_CHOICES: Record<string, string> = {
	satoshi: BRAND_PROSE,
	'familjen-grotesk': HEADLINE_PROSE,
	'segoe-ui': "'Segoe UI', -apple-system, sans-serif",
	'system-sans': "-apple-system, 'Segoe UI', Roboto, sans-serif"
};

export const TEXT_SIZE_KEYS = [
	'editor.fontSize',
	'terminal.integrated.fontSize',
	'markdown.preview.fontSize',
	'debug.console.fontSize',
	'chat.editor.fontSize',
	'chat.fontSize',
	'scm.inputFontSize'
];

const own = <T>(table: Record<string, T>, key: unknown): T | undefined =>
	typeof key === 'string' && Object.hasOwn(table, key) ? table[key] : undefined;
export const schemeFonts = (scheme: string) => own(SCHEME_FONTS, scheme) ?? SCHEME_FONTS.studio;

/** The editor's font settings for a scheme and, optionally, a code or prose choice just made. */
export function vsCodeFontSettings(scheme: string, choice: { code?: string; prose?: string } = {}): Record<string, string> {
	const fonts = schemeFonts(scheme);
	const code = own(CODE_CHOICES, choice.code) ?? fonts.code;
	const prose = own(PROSE_CHOICES, choice.prose) ?? fonts.prose;
	return {
		'editor.fontFamily': code,
		'terminal.integrated.fontFamily': code,
		'debug.console.fontFamily': code,
		'chat.editor.fontFamily': code,
		'chat.fontFamily': prose,
		'markdown.preview.fontFamily': prose
	};
}

/** Only a whole size inside the setting's range reaches the editor. */
export const validTextSize = (size: unknown): size is number => typeof size === 'number' && Number.isInteger(size) && size >= 10 && size <= 24;
export const textSizeSettings = (size: number) => Object.fromEntries(TEXT_SIZE_KEYS.map((k) => [k, size]));

export function describeThemeFont(kind: 'code' | 'prose', scheme: string): string {
	const first = schemeFonts(scheme)[kind].split(',')[0].trim().replace(/^'|'$/g, '');
	return `${first} (from ${own(SCHEME_THEMES, scheme) ?? 'the current theme'})`;
}

let origin = '';
export function setVsSyncOrigin(key: string): void {
	origin = key;
}
const status = (state: SyncState, message: string) => vscodeSync.set({ state, message, origin });

export interface SyncOptions {
	silent?: boolean;
	reload?: boolean;
	reloadMessage?: string;
}

/** Writes the editor's user settings and reloads it when the change needs it; the result says whether it took. */
export async function syncToVsCode(settings: Record<string, unknown>, label: string, options: SyncOptions = {}): Promise<boolean> {
	const done = (state: SyncState, message: string, result: boolean) => {
		if (!options.silent) status(state, message);
		return result;
	};
	status('working', `Updating VS Code: ${label}…`);
	let answer: Record<string, unknown>;
	try {
		answer = await controlRequest<Record<string, unknown>>('/workspace/vscode-settings', { settings });
	} catch (err) {
		return done('error', `VS Code not updated (container unreachable): ${err instanceof Error ? err.message : String(err)}`, false);
	}
	if (answer.ok === false) return done('error', `VS Code not updated: ${typeof answer.error === 'string' && answer.error ? answer.error : 'unknown error'}`, false);
	const detail = answer.detail && typeof answer.detail === 'object' ? (answer.detail as Record<string, unknown>) : {};
	const changed = detail.changed && typeof detail.changed === 'object' ? detail.changed : null;
	if (changed && Object.keys(changed).length === 0) return done('ok', `VS Code already matched: ${label}.`, true);
	if (options.reload || Object.hasOwn(settings, 'workbench.colorTheme')) {
		status('working', options.reloadMessage ?? 'Reloading the editor to apply it…');
		try {
			const res = await fetch(controlUrlOf('/reload-vscode'), { method: 'POST' });
			if (!res.ok) throw new Error(String(res.status));
		} catch {
			return done('error', `Saved, but the editor did not reload. It will pick up ${label} next time it loads.`, false);
		}
	}
	return done('ok', `VS Code updated: ${label}.`, true);
}

// The control API's address at call time (the port set may change after this module loads).
const controlUrlOf = (path: string) => controlUrl() + path;

// ---- the three kinds of change ----

export interface AppearanceDeps {
	currentScheme: () => string;
	currentSize: () => number;
	inSettingsWindow: () => boolean;
	notifyMainWindow: (id: string, args: unknown) => void;
	storeSize: (size: number) => void;
	timers?: { setTimeout: typeof setTimeout; clearTimeout: typeof clearTimeout };
}

let deps: AppearanceDeps | null = null;
/** The settings module hands over what this one needs of it (they would import each other). */
export function connectAppearance(d: AppearanceDeps): void {
	deps = d;
}
// The page's own timers are called unbound: WebKit refuses them with another receiver.
const pageTimers = {
	setTimeout: ((fn: () => void, ms?: number) => setTimeout(fn, ms)) as typeof setTimeout,
	clearTimeout: ((id?: ReturnType<typeof setTimeout>) => clearTimeout(id)) as typeof clearTimeout
};
const timers = () => deps?.timers ?? pageTimers;

export async function applyColorScheme(scheme: string): Promise<void> {
	if (!own(SCHEME_THEMES, scheme)) return;
	schemeShown.set(scheme);
	try {
		document.documentElement.setAttribute('data-scheme', scheme);
		localStorage.setItem('td-color-scheme2', scheme);
	} catch {
		// the page keeps its scheme
	}
	if (deps?.inSettingsWindow()) deps.notifyMainWindow('settings.applyScheme', { scheme });
	setVsSyncOrigin('tessaren.color_scheme');
	const size = deps?.currentSize() ?? 15;
	const settings = { 'workbench.colorTheme': SCHEME_THEMES[scheme], ...vsCodeFontSettings(scheme), ...(validTextSize(size) ? textSizeSettings(size) : {}) };
	await syncToVsCode(settings, 'color scheme and type');
	refreshEditorFontsSettled();
}

export async function applyFontChoice(kind: 'code' | 'prose', choice: string): Promise<void> {
	const table = kind === 'code' ? CODE_CHOICES : PROSE_CHOICES;
	if (choice !== 'theme' && !own(table, choice)) return;
	const key = kind === 'code' ? 'tessaren.editor_code_font' : 'tessaren.editor_prose_font';
	setVsSyncOrigin(key);
	const ok = await syncToVsCode(vsCodeFontSettings(deps?.currentScheme() ?? 'studio', { [kind]: choice }), `${kind} font`, {
		reload: true,
		reloadMessage: 'Reloading VS Code to set the font…'
	});
	await refreshEditorFonts();
	const font = get(editorFonts)[kind];
	// Not after a failed sync: "Done" would cover its error with a success.
	if (ok && font) status('ok', `Done. ${font} loaded.`);
}

let sizeTimer: ReturnType<typeof setTimeout> | undefined;
/** A text-size change: the editor follows 1400 ms after the last one. */
export function scheduleTextSize(size: number): void {
	setVsSyncOrigin('tessaren.editor_font_size');
	const t = timers();
	t.clearTimeout(sizeTimer);
	sizeTimer = t.setTimeout(() => void applyEditorFontSize(size), 1400);
}

let wantedSize: number | null = null;
let sizeChain: Promise<void> = Promise.resolve();
const pause = (ms: number) => new Promise<void>((r) => timers().setTimeout(r, ms));

export function applyEditorFontSize(size: number): Promise<void> {
	wantedSize = size;
	sizeChain = sizeChain.then(() => (wantedSize === size ? writeTextSize(size) : undefined));
	return sizeChain;
}

async function writeTextSize(size: number): Promise<void> {
	if (!validTextSize(size)) return;
	try {
		deps?.storeSize(size);
	} catch {
		// the editor still follows
	}
	status('working', `Setting the text size to ${size}px…`);
	let accepted = false;
	for (let attempt = 0; attempt < 4 && !accepted; attempt++) {
		if (wantedSize !== size) return;
		if (attempt > 0) await pause(2500);
		accepted = await syncToVsCode(textSizeSettings(size), 'editor text size', { silent: true });
	}
	if (!accepted) {
		status('error', `Couldn't set the text size to ${size}px, the container didn't accept the change. Try again in a moment.`);
		return;
	}
	status('working', 'Reloading VS Code to set the text size…');
	try {
		const res = await fetch(controlUrlOf('/reload-vscode'), { method: 'POST' });
		if (!res.ok) throw new Error(String(res.status));
	} catch {
		status('ok', `Text size saved (${size}px). The chat picks it up the next time it loads.`);
		return;
	}
	await pause(4000);
	status('ok', `Done. Text size ${size}px loaded.`);
}

let reasserting = false;
let lastPayload = '';
export async function reassertDisplaySettings(): Promise<void> {
	if (reasserting || !deps) return;
	reasserting = true;
	try {
		const size = deps.currentSize();
		const payload = { ...vsCodeFontSettings(deps.currentScheme()), ...(validTextSize(size) ? textSizeSettings(size) : {}) };
		const text = JSON.stringify(payload);
		if (text === lastPayload) return;
		if (await syncToVsCode(payload, 'restoring your text size and fonts', { silent: true, reload: true })) lastPayload = text;
	} finally {
		reasserting = false;
	}
}

// ---- which fonts the editor really uses ----

const GENERIC = ['ui-monospace', 'monospace', 'sans-serif', 'serif', '-apple-system', 'system-ui'];
const names = (stack: string) => stack.split(',').map((n) => n.trim().replace(/^['"]|['"]$/g, '')).filter(Boolean);

/** The first available named font of a stack, or the generic one reached first. */
export function resolvedFont(stack: string, available: Record<string, boolean> | null): string {
	const list = names(stack);
	if (!available) {
		const named = list.find((n) => !GENERIC.includes(n));
		return named ?? `${list[0] ?? ''} (system default)`;
	}
	for (const n of list) {
		if (GENERIC.includes(n)) return `${n} (system default)`;
		if (available[n]) return n;
	}
	return list[0] ?? '';
}

async function probeFonts(families: string[]): Promise<Record<string, boolean> | null> {
	const js = `(${fontProbe.trim()}\n)(${JSON.stringify(families)})`;
	const find = "!!document.querySelector('.monaco-workbench')";
	const deadline = Date.now() + 20_000;
	while (Date.now() < deadline) {
		try {
			const answer = await controlRequest<{ value?: unknown }>('/eval-in', { target: 'shell', find, awaitPromise: true, js });
			if (typeof answer.value === 'string') return JSON.parse(answer.value) as Record<string, boolean>;
		} catch {
			// the workbench may still be loading
		}
		await pause(800);
	}
	return null;
}

const encode = (text: string) => btoa(String.fromCharCode(...new TextEncoder().encode(text)));

export async function refreshEditorFonts(): Promise<void> {
	try {
		const out = await controlRequest<{ stdout?: unknown }>('/workspace/exec', { command: `echo ${encode(fontsScript)} | base64 -d | python3 -`, timeoutSec: 20 });
		const [code = '', prose = ''] = String(out.stdout ?? '').split('\n');
		const scheme = schemeFonts(deps?.currentScheme() ?? 'studio');
		const codeStack = code.trim() || scheme.code;
		const proseStack = prose.trim() || scheme.prose;
		const available = await probeFonts([...new Set([...names(codeStack), ...names(proseStack)].filter((n) => !GENERIC.includes(n)))]);
		editorFonts.set({ code: resolvedFont(codeStack, available), prose: resolvedFont(proseStack, available), note: '' });
	} catch {
		const old = get(editorFonts);
		if (!old.code && !old.prose) editorFonts.set({ ...old, note: 'could not read the editor settings' });
	}
}

let settledTimer: ReturnType<typeof setTimeout> | undefined;
/** Refreshes now and again 1.5 s, 3.5 s, 5 s and 10 s after each previous refresh ends. */
export function refreshEditorFontsSettled(): void {
	const t = timers();
	t.clearTimeout(settledTimer);
	const gaps = [1500, 3500, 5000, 10000];
	const next = async (i: number): Promise<void> => {
		await refreshEditorFonts();
		if (i < gaps.length) settledTimer = t.setTimeout(() => void next(i + 1), gaps[i]);
	};
	void next(0);
}

/** Test hook: a new page load. */
export function resetAppearanceForTest(): void {
	vscodeSync.set({ state: 'idle', message: '', origin: '' });
	editorFonts.set({ code: '', prose: '', note: '' });
	schemeShown.set(null);
	origin = '';
	wantedSize = null;
	sizeChain = Promise.resolve();
	lastPayload = '';
	reasserting = false;
}
