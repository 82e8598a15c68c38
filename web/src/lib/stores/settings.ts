// The user's preferences: one flat map of dotted keys in the cloud user record, declared by the
// schema below, with a local layer ("td-local-settings") that wins on this machine.
import { derived, get, writable } from 'svelte/store';
import { invoke, isInsideShell, listen } from '$lib/bridge';
import { asRecord, type JsonRecord } from '$lib/bridge/payload';
import { controlPost } from '$lib/api/control';
import { API_BASE_URL, patch } from '$lib/api/cloud';
import { user } from './toastStore';
import { IS_LINUX_HOST } from './hostFlags';
import {
	applyColorScheme,
	applyFontChoice,
	connectAppearance,
	refreshEditorFonts,
	scheduleTextSize,
	SCHEME_THEMES,
	syncToVsCode,
	textSizeSettings,
	validTextSize,
	vsCodeFontSettings,
	vscodeSync
} from './editorAppearance';
import {
	hotkeyDescription,
	openVelkDesktop,
	readAnnotateHotkey,
	readGpu,
	readWslNetworking,
	refreshVbPermissions,
	refreshWorkspaceImage,
	runUpdaterCheckNow,
	runWorkspaceImageUpdate,
	startWakePreview,
	workspaceImage
} from './settingsStatus';

export { IS_LINUX_HOST };

export type SettingType = 'boolean' | 'string' | 'number' | 'action';
export type SettingValue = boolean | string | number | null;

export interface SettingsProperty {
	type: SettingType;
	default?: SettingValue | (() => SettingValue);
	title?: string;
	description?: string;
	options?: string[] | (() => string[]);
	optionLabels?: Record<string, string>;
	minimum?: number;
	maximum?: number;
	step?: number;
	unit?: string;
	control?: 'slider';
	previewBeforeApply?: boolean;
	buttonLabel?: string;
	linuxOnly?: boolean;
	onChanged?: (value: SettingValue) => void;
	onClick?: () => void;
	optionHelp?: Record<string, string>;
	readOnly?: boolean;
	security?: string;
	shownDefault?: SettingValue;
	hideDefault?: boolean;
}

export interface SettingsSubsection {
	id: string;
	title?: string;
	description?: string;
	properties: Record<string, SettingsProperty>;
}

export interface SettingsSection {
	id: string;
	title?: string;
	description?: string;
	properties: Record<string, SettingsProperty>;
	subsections: SettingsSubsection[];
}

export const LOCAL_KEY = 'td-local-settings';
const KEY_PATTERN = /^(?:[a-z0-9_]+)(?:\.[a-z0-9_]+)*$/;

/** No tray icon on this desktop: the close button then quits or minimises. */
export let noTrayHere = true;
export function setNoTrayHere(value: boolean): void {
	noTrayHere = value;
}

// ---- effects of a change ----

export function notifyMainWindow(id: string, args: unknown): void {
	void controlPost('/ui/invoke', { id, args, timeout_ms: 5000 });
}
export function broadcastSettingChange(key: string, value: unknown): void {
	notifyMainWindow('settings.changed', { key, value });
}
const main = (key: string) => (v: SettingValue) => broadcastSettingChange(key, v);
const flags = (body: (v: SettingValue) => JsonRecord) => (v: SettingValue) => void controlPost('/setup/flags', body(v));
const wake = (name: string) => (v: SettingValue) => void controlPost('/wake/config', { features: { [name]: v } });
const all = (...fns: ((v: SettingValue) => void)[]) => (v: SettingValue) => fns.forEach((f) => f(v));

const bool = (d: boolean, extra: Partial<SettingsProperty> = {}): SettingsProperty => ({ type: 'boolean', default: d, ...extra });
const text = (d: string, options?: string[] | (() => string[]), extra: Partial<SettingsProperty> = {}): SettingsProperty => ({
	type: 'string', default: d, options, ...extra
});
const number = (d: number, minimum: number, maximum: number, step: number, unit: string, extra: Partial<SettingsProperty> = {}): SettingsProperty => ({
	type: 'number', default: d, minimum, maximum, step, unit, ...extra
});
const action = (buttonLabel: string, extra: Partial<SettingsProperty> = {}): SettingsProperty => ({ type: 'action', buttonLabel, ...extra });

const closeButtonOptions = () => (noTrayHere ? ['quit', 'minimize'] : ['tray', 'quit']);

export const settingsTree: SettingsSection[] = [
	{
		id: 'general',
		properties: { 'general.developer_mode': bool(false), 'general.pane_focus_mode': bool(false) },
		subsections: [
			{ id: 'general.editor', title: 'Editor', properties: { 'general.editor.workspace_folder': text('project', ['project', 'home']) } },
			{
				id: 'general.appearance',
				properties: {
					'general.appearance.theme': text('velk-dark', ['velk-dark', 'velk-light', 'velk-dark-high-contrast', 'velk-light-high-contrast']),
					'general.appearance.user_interface_style': text('standard', ['standard', 'compact'])
				}
			}
		]
	},
	{
		id: 'desktop',
		title: 'Tessaren',
		properties: {},
		subsections: [
			{ id: 'tessaren.startup', title: 'Startup', properties: { 'tessaren.launch_on_boot': bool(false, { onChanged: main('tessaren.launch_on_boot') }) } },
			{
				id: 'tessaren.appearance',
				title: 'Appearance',
				properties: {
					'tessaren.color_scheme': text('studio', ['studio', 'studio-bright', 'studio-dark', 'kickstand', 'slate'], {
						previewBeforeApply: true,
						onChanged: (v) => void applyColorScheme(String(v ?? 'studio'))
					}),
					'tessaren.editor_code_font': text('theme', ['theme', 'jetbrains-mono', 'dejavu-sans-mono', 'liberation-mono', 'system-mono'], {
						onChanged: (v) => void applyFontChoice('code', String(v ?? 'theme'))
					}),
					'tessaren.editor_prose_font': text('theme', ['theme', 'satoshi', 'familjen-grotesk', 'system-sans'], {
						onChanged: (v) => void applyFontChoice('prose', String(v ?? 'theme'))
					}),
					'tessaren.editor_font_size': number(15, 10, 24, 1, 'px', {
						onChanged: all(main('tessaren.editor_font_size'), (v) => typeof v === 'number' && scheduleTextSize(v))
					})
				}
			},
			{
				id: 'tessaren.performance',
				title: 'Performance',
				properties: { 'tessaren.gpu': text('auto', ['auto', 'high', 'low'], { onChanged: (v) => void controlPost('/gpu', { preference: v }) }) }
			},
			{ id: 'tessaren.network', title: 'Workspace networking', properties: { 'tessaren.wsl_networking': text('mirrored', ['mirrored', 'nat'], { onChanged: main('tessaren.wsl_networking') }) } },
			{
				id: 'tessaren.annotate',
				title: 'Annotate',
				properties: {
					'tessaren.annotate.hotkey': bool(true, {
						title: IS_LINUX_HOST ? 'Super+Alt+A starts annotate from anywhere' : 'Win+Alt+A starts annotate from anywhere',
						onChanged: (v) => void controlPost('/annotate/hotkey', { enabled: v })
					})
				}
			},
			{
				id: 'tessaren.notifications',
				title: 'Notifications',
				properties: {
					'tessaren.notify.remote_prompts': bool(true, { onChanged: main('tessaren.notify.remote_prompts') }),
					'tessaren.notify.vb_toasts': bool(true, { onChanged: main('tessaren.notify.vb_toasts') }),
					'tessaren.notify.remote_toasts': bool(true, { onChanged: main('tessaren.notify.remote_toasts') })
				}
			},
			{
				id: 'tessaren.behavior',
				title: 'Behavior',
				properties: {
					'tessaren.webview_follows_chat': bool(true),
					'tessaren.show_lightbulb': bool(false, { onChanged: main('tessaren.show_lightbulb') }),
					'tessaren.widgets_open': text(''),
					'tessaren.ai_threads_on_startup': bool(false),
					'tessaren.nav_minimized': bool(false, { title: 'Compact Title Bar', onChanged: main('tessaren.nav_minimized') }),
					'tessaren.close_button': {
						type: 'string',
						default: () => (noTrayHere ? 'quit' : 'tray'),
						options: closeButtonOptions,
						onChanged: flags((v) =>
							IS_LINUX_HOST ? { close_button_quits: v === 'quit', close_button_minimizes: v === 'minimize' } : { close_button_quits: v === 'quit' }
						)
					},
					'tessaren.close_notice': text('caption', ['caption', 'toast'], { onChanged: flags((v) => ({ close_notice_toast: v === 'toast' })) }),
					'tessaren.shutdown_on_close': bool(true, { onChanged: flags((v) => ({ shutdown_on_close: v })) }),
					'tessaren.show_approval_prompts': bool(true, {
						onChanged: all(flags((v) => ({ suppress_td_approval_prompts: !v })), main('tessaren.show_approval_prompts'))
					}),
					'tessaren.link_open_mode': text('remember', ['remember', 'ask']),
					'tessaren.show_progress_animation': bool(true, { onChanged: main('tessaren.show_progress_animation') }),
					'tessaren.assisted_signin': bool(false, { onChanged: flags((v) => ({ assisted_signin: v })) })
				}
			},
			{
				id: 'tessaren.watchers',
				title: 'Watchers',
				properties: { 'tessaren.watch_internet': bool(true, { onChanged: wake('internet_watch') }), 'tessaren.codex_care': bool(true, { onChanged: wake('codex_care') }) }
			},
			{
				id: 'tessaren.codex',
				title: 'Codex',
				properties: { 'tessaren.wake_feat_codex': bool(true, { onChanged: wake('codex') }), 'tessaren.wake_feat_codex_warmup': bool(false, { onChanged: wake('codex_warmup') }) }
			},
			{ id: 'tessaren.system', title: 'System', properties: { 'tessaren.system.care': action('Check now', { linuxOnly: true }) } },
			{
				id: 'tessaren.wake',
				title: 'Recovery',
				properties: {
					'tessaren.recovery': bool(true, { onChanged: wake('recovery') }),
					'tessaren.wake_heal': bool(true, { onChanged: all((v) => void controlPost('/wake/config', { heal_enabled: v }), main('tessaren.wake_heal')) }),
					'tessaren.wake_heal_restart': bool(false, { onChanged: (v) => void controlPost('/wake/config', { restart_enabled: v }) }),
					'tessaren.wake_feat_pane': bool(true, { onChanged: wake('pane') }),
					'tessaren.wake_feat_error_pages': bool(true, { onChanged: wake('error_pages') }),
					'tessaren.wake_feat_widgets': bool(true),
					'tessaren.wake_feat_dock_apps': bool(true),
					'tessaren.wake_feat_webview_restart': bool(true),
					'tessaren.wake_feat_webview_cover': bool(true),
					'tessaren.wake_feat_wsl_probe': bool(true, { onChanged: wake('wsl_probe') }),
					'tessaren.wake_feat_tab_keep': bool(true, { onChanged: wake('tab_keep') }),
					'tessaren.wake_feat_ai_backends': bool(true, { onChanged: wake('ai_backends') }),
					'tessaren.wake_indicator': bool(true, { onChanged: main('tessaren.wake_indicator') }),
					'tessaren.wake_indicator_linger': number(60, 0, 600, 15, 's', { control: 'slider', onChanged: main('tessaren.wake_indicator_linger') }),
					'tessaren.wake_preview': action('Preview the recovery indicator', {
						onClick: () => startWakePreview(() => Number(getUserSettingOrDefault('tessaren.wake_indicator_linger')) || 0)
					})
				}
			},
			{
				id: 'tessaren.updater',
				title: 'Updater',
				properties: {
					'tessaren.updater.check_now': action('Check now', { onClick: () => void runUpdaterCheckNow() }),
					'tessaren.updater.workspace_image': action('Update workspace image', {
						onClick: () => void (get(workspaceImage).state === 'pending' ? runWorkspaceImageUpdate() : refreshWorkspaceImage())
					})
				}
			}
		]
	},
	{
		id: 'dock',
		title: 'Dock Bar',
		properties: {
			'dock.groups.enabled': bool(true),
			'dock.hover.arm_delay': number(1800, 300, 3000, 100, 'ms', { control: 'slider' }),
			'dock.hover.alt_pin': bool(true),
			'dock.visibility.reveal_at_launch': bool(true),
			'dock.visibility.start_collapsed': bool(false),
			'dock.visibility.collapse_on_launch': bool(true),
			'dock.ai.open_thread_on_launch': bool(false)
		},
		subsections: []
	},
	{
		id: 'velk_desktop',
		title: 'Velk Bridge',
		properties: {
			'velk_desktop.open': action('Open Velk Bridge', { onClick: () => void openVelkDesktop() }),
			'velk_desktop.permissions': action('Refresh', { onClick: () => void refreshVbPermissions() }),
			'velk_desktop.show_window_on_launch': bool(false, { onChanged: flags((v) => ({ vd_show_window_on_launch: v })) }),
			'velk_desktop.exit_with_td': bool(true, { onChanged: flags((v) => ({ vd_exit_with_td: v })) })
		},
		subsections: []
	},
	{
		id: 'schematic',
		title: 'Schematic Workspace',
		properties: {
			'schematic.nudge_amount.small': number(1, 1, 100, 1, 'px'),
			'schematic.nudge_amount.large': number(8, 1, 100, 1, 'px'),
			'schematic.invert_zoom_direction': bool(false),
			'schematic.default_cursor': text('crosshair', ['crosshair', 'pointer'])
		},
		subsections: []
	},
	{
		id: '3d',
		title: '3D Settings',
		properties: {
			'3d.control_style': text('fusion', ['fusion', 'solidworks', 'blender']),
			'3d.invert_zoom_direction': bool(false)
		},
		subsections: []
	},
	{
		id: 'code',
		title: 'Code Workspace',
		properties: {
			'code.appearance.font.family': text('DM Mono'),
			'code.line_numbers.enabled': bool(true),
			'code.line_numbers.style': text('absolute', ['absolute', 'relative']),
			'code.vim_emulation_mode': bool(false)
		},
		subsections: []
	},
	{
		id: 'simulator',
		title: 'Simulator Workspace',
		properties: { 'simulator.code_editor_position': text('right', ['right', 'left']) },
		subsections: []
	},
	{ id: 'extensions', properties: {}, subsections: [] }
];

// ---- keys and declarations ----

export const isValidSettingsKey = (key: string) => typeof key === 'string' && KEY_PATTERN.test(key);

export function parseSettingsKey(key: string): string[] {
	if (!isValidSettingsKey(key)) throw new Error(`Invalid settings key: ${key}`);
	return key.split('.');
}

const capitalCase = (s: string) =>
	s
		.replace(/([a-z0-9])([A-Z])/g, '$1 $2')
		.split(/[^A-Za-z0-9]+/)
		.filter(Boolean)
		.map((w) => w[0].toUpperCase() + w.slice(1).toLowerCase())
		.join(' ');

export const getSectionTitle = (section: SettingsSection) => section.title ?? capitalCase(section.id);
export const getSubsectionTitle = (sub: SettingsSubsection) => sub.title ?? capitalCase(sub.id.split('.').pop() ?? sub.id);

const declared = new Map<string, SettingsProperty>();
function indexTree(tree: SettingsSection[]): void {
	declared.clear();
	for (const s of tree) {
		for (const [k, p] of Object.entries(s.properties)) declared.set(k, p);
		for (const sub of s.subsections) for (const [k, p] of Object.entries(sub.properties)) declared.set(k, p);
	}
	for (const k of declared.keys()) parseSettingsKey(k);
}
indexTree(settingsTree);

export function getSettingsProperty(key: string): SettingsProperty | null {
	parseSettingsKey(key);
	return declared.get(key) ?? null;
}

const resolve = <T>(v: T | (() => T)): T => (typeof v === 'function' ? (v as () => T)() : v);
export const defaultOf = (p: SettingsProperty): SettingValue => (p.default === undefined ? null : resolve(p.default));
const optionsOf = (p: SettingsProperty): string[] | undefined => (p.options === undefined ? undefined : resolve(p.options));

function requireProperty(key: string): SettingsProperty {
	const p = declared.get(key);
	if (!p) throw new Error(`Settings property not found: ${key}`);
	return p;
}

// ---- the user record ----

export const userSettings = derived(user, ($u) => asRecord(asRecord(asRecord($u).tessaren_preferences).settings));

function storedValue(settings: JsonRecord, key: string): unknown {
	if (Object.hasOwn(settings, key)) return settings[key];
	if (key.startsWith('tessaren.')) {
		const legacy = 'desktop.' + key.slice('tessaren.'.length);
		if (Object.hasOwn(settings, legacy)) return settings[legacy];
	}
	return undefined;
}

export function getUserSetting(key: string): unknown {
	requireProperty(key);
	const v = storedValue(get(userSettings), key);
	return v === undefined ? null : v;
}

export function getUserSettingOrDefault(key: string): unknown {
	const p = requireProperty(key);
	if (p.type === 'action') throw new Error(`Action property has no value: ${key}`);
	const v = storedValue(get(userSettings), key);
	return v === undefined || v === null ? defaultOf(p) : v;
}

function validate(key: string, value: unknown): SettingsProperty {
	const p = requireProperty(key);
	if (p.type === 'action') throw new Error(`Cannot set value on action property: ${key}`);
	if (value === null) return p;
	if (typeof value !== p.type || (p.type === 'number' && !Number.isFinite(value))) {
		throw new Error(`Invalid value type for ${p.type} property: ${key}`);
	}
	const options = optionsOf(p);
	if (p.type === 'string' && options && !options.includes(value as string)) {
		throw new Error(`Invalid value for string property: ${key}`);
	}
	return p;
}

/** Changes the in-memory record and the local layer; the cloud copy is not written. */
export function setUserSetting(key: string, value: SettingValue): void {
	const p = validate(key, value);
	const current = get(user);
	if (!current) throw new Error(`No signed-in user to hold setting: ${key}`);
	const prefs = asRecord(current.tessaren_preferences);
	const settings = { ...asRecord(prefs.settings) };
	if (value === null || value === defaultOf(p)) delete settings[key];
	else settings[key] = value;
	user.set({ ...current, tessaren_preferences: { ...prefs, settings } });
	persistLocalSetting(key, value);
}

async function cloudPatch(body: JsonRecord): Promise<void> {
	if (isInsideShell()) {
		const answer = asRecord(await invoke('auth_proxy', { path: '/user/tessaren/settings', method: 'PATCH', body }));
		if (answer.ok === false) throw new Error(`cloud answered ${String(answer.status ?? 'an error')}`);
	} else {
		await patch(`${API_BASE_URL}/user/tessaren/settings`, body);
	}
}

/** The cloud copy of one setting (the local layer is written elsewhere). */
export const mirrorSettingToCloud = (key: string, value: SettingValue) => cloudPatch({ key, value });

export async function saveUserSetting(key: string, value: SettingValue): Promise<void> {
	validate(key, value);
	try {
		await cloudPatch({ key, value });
	} catch (err) {
		console.error(`Failed to save setting ${key}:`, err);
		throw err;
	}
	setUserSetting(key, value);
}

// ---- the local layer ----

function localStore(): Storage | null {
	try {
		return typeof localStorage === 'undefined' ? null : localStorage;
	} catch {
		return null;
	}
}

/** The local layer, with keys of older builds ("desktop.") moved to their new names. */
export function readLocalSettings(): JsonRecord {
	let map: JsonRecord = {};
	try {
		map = asRecord(JSON.parse(localStore()?.getItem(LOCAL_KEY) ?? '{}'));
	} catch {
		return {};
	}
	let moved = false;
	for (const key of Object.keys(map)) {
		if (!key.startsWith('desktop.')) continue;
		const next = 'tessaren.' + key.slice('desktop.'.length);
		if (!Object.hasOwn(map, next)) map[next] = map[key];
		delete map[key];
		moved = true;
	}
	if (moved) writeLocal(map);
	return map;
}

function writeLocal(map: JsonRecord): void {
	try {
		localStore()?.setItem(LOCAL_KEY, JSON.stringify(map));
	} catch {
		// unwritable storage: the value lives in the user record for this page
	}
}

export function persistLocalSetting(key: string, value: unknown): void {
	const map = readLocalSettings();
	const p = declared.get(key);
	if (value === null || value === undefined || (p && p.type !== 'action' && value === defaultOf(p))) delete map[key];
	else map[key] = value;
	writeLocal(map);
}

let applying = false;

/** Applies this machine's local values over every new user record; returns the stop function. */
export function hydrateLocalSettings(): () => void {
	return user.subscribe(($u) => {
		if (!$u || applying) return;
		applying = true;
		try {
			const settings = get(userSettings);
			for (const [key, value] of Object.entries(readLocalSettings())) {
				const p = declared.get(key);
				if (!p || p.type === 'action' || value === defaultOf(p) || settings[key] === value) continue;
				try {
					setUserSetting(key, value as SettingValue);
				} catch (err) {
					console.warn(`[settings] local value of ${key} ignored:`, err);
				}
			}
		} finally {
			applying = false;
		}
		reconcileNavMinimized();
		void sweepLegacyCloudKeys();
		if ($u.tessaren_preferences) void migrateSchemeNames();
	});
}

// ---- the host filter ----

const LINUX_HIDDEN_KEYS = ['tessaren.gpu', 'tessaren.wsl_networking', 'tessaren.close_notice', 'tessaren.shutdown_on_close'];
const LINUX_HIDDEN_SUBSECTIONS = ['tessaren.performance', 'tessaren.network', 'tessaren.wake'];
const hiddenOnLinux = (key: string) => LINUX_HIDDEN_KEYS.includes(key) || key.startsWith('tessaren.wake_') || key.startsWith('tessaren.recovery');

export function forHost(tree: SettingsSection[], linux = IS_LINUX_HOST): SettingsSection[] {
	const keep = (props: Record<string, SettingsProperty>) =>
		Object.fromEntries(Object.entries(props).filter(([k, p]) => (linux ? !hiddenOnLinux(k) : !p.linuxOnly)));
	return tree.map((s) => ({
		...s,
		properties: keep(s.properties),
		subsections: s.subsections
			.filter((sub) => !(linux && LINUX_HIDDEN_SUBSECTIONS.includes(sub.id)))
			.map((sub) => ({ ...sub, properties: keep(sub.properties) }))
			.filter((sub) => Object.keys(sub.properties).length > 0)
	}));
}

export const visibleSettingsTree = () => forHost(settingsTree);

// ---- flags outside the schema ----

/** A stored value of any key, or null; never throws. */
export function readUserFlag(key: string): unknown {
	try {
		const v = asRecord(asRecord(asRecord(get(user)).tessaren_preferences).settings)[key];
		return v === undefined ? null : v;
	} catch {
		return null;
	}
}

function setInRecord(key: string, value: unknown): void {
	const current = get(user);
	if (!current) return;
	const prefs = asRecord(current.tessaren_preferences);
	const settings = { ...asRecord(prefs.settings) };
	if (value === null) delete settings[key];
	else settings[key] = value;
	user.set({ ...current, tessaren_preferences: { ...prefs, settings } });
}

export async function saveUserFlag(key: string, value: unknown): Promise<void> {
	setInRecord(key, value);
	await patch(`${API_BASE_URL}/user/tessaren/settings`, { key, value });
}

// ---- keys of older builds in the cloud record ----

let legacySwept = false;

/** Once per page: cloud values under "desktop." move to "tessaren."; failures are skipped per key. */
export async function sweepLegacyCloudKeys(): Promise<void> {
	if (legacySwept) return;
	const settings = get(userSettings);
	const old = Object.keys(settings).filter((k) => k.startsWith('desktop.'));
	if (old.length === 0) return;
	legacySwept = true;
	for (const key of old) {
		if (key === 'desktop.last_connect_epoch') continue;
		const next = 'tessaren.' + key.slice('desktop.'.length);
		try {
			if (!Object.hasOwn(get(userSettings), next)) {
				await cloudPatch({ key: next, value: settings[key] });
				setInRecord(next, settings[key]);
			}
			await cloudPatch({ key, value: null });
			setInRecord(key, null);
		} catch (err) {
			console.warn(`[settings] legacy key ${key} not moved:`, err);
		}
	}
}

// Scheme names of older builds meant other looks: "studio" was the dark one. Once per page the
// stored name is read in the old meaning unless the record says it is already in the new one.
const SCHEME_SLUG_KEY = 'tessaren.scheme_slug_version';
const OLD_SCHEME_SLUGS: Record<string, string> = { studio: 'studio-dark', 'studio-bright-inverse': 'studio', inverse: 'studio' };
let schemesMigrated = false;

export async function migrateSchemeNames(): Promise<void> {
	if (schemesMigrated) return;
	schemesMigrated = true;
	// Not inside the caller's store update: the record is changed below.
	await Promise.resolve();
	const settings = get(userSettings);
	const version = settings[SCHEME_SLUG_KEY] ?? settings['desktop.scheme_slug_version'];
	if (version !== 2) {
		const stored = getUserSetting('tessaren.color_scheme');
		const writes: JsonRecord[] = [];
		if (typeof stored === 'string' && Object.hasOwn(OLD_SCHEME_SLUGS, stored)) {
			const next = OLD_SCHEME_SLUGS[stored];
			const value = next === 'studio' ? null : next;
			setInRecord('tessaren.color_scheme', value);
			setInRecord('desktop.color_scheme', null);
			persistLocalSetting('tessaren.color_scheme', value);
			writes.push({ key: 'tessaren.color_scheme', value });
		}
		persistLocalSetting(SCHEME_SLUG_KEY, 2);
		writes.push({ key: SCHEME_SLUG_KEY, value: 2 });
		for (const body of writes) {
			try {
				await cloudPatch(body);
			} catch (err) {
				console.warn(`[settings] ${String(body.key)} not saved:`, err);
			}
		}
	}
	const resolved = getUserSettingOrDefault('tessaren.color_scheme');
	if (typeof resolved === 'string' && document.documentElement.getAttribute('data-scheme') !== resolved) await applyColorScheme(resolved);
}

/** Test hook: a new page load. */
export function resetLegacySweepForTest(): void {
	legacySwept = false;
	schemesMigrated = false;
}

// ---- the compact title bar ----

const NAV_KEY = 'navMinimized';
const NAV_SETTING = 'tessaren.nav_minimized';
let navToggledAt = 0;

function navFromStorage(): boolean {
	try {
		return localStorage.getItem(NAV_KEY) === 'true';
	} catch {
		return false;
	}
}

export const navMinimizedStore = writable<boolean>(navFromStorage());
let navFirst = true;
navMinimizedStore.subscribe((v) => {
	try {
		localStorage.setItem(NAV_KEY, String(v));
	} catch {
		// best effort
	}
	if (navFirst) {
		navFirst = false;
		return;
	}
	if (get(user) === null || getUserSetting(NAV_SETTING) === v) return;
	try {
		setUserSetting(NAV_SETTING, v);
	} catch (err) {
		console.warn('[nav] setting not stored:', err);
	}
	void patch(`${API_BASE_URL}/user/tessaren/settings`, { key: NAV_SETTING, value: v }).catch(() => undefined);
	void controlPost('/settings/rebroadcast', { key: NAV_SETTING, value: v });
});

export function setNavMinimized(minimized: boolean): void {
	if (get(navMinimizedStore) !== minimized) navMinimizedStore.set(minimized);
}

export function toggleNavMinimized(): void {
	navToggledAt = Date.now();
	navMinimizedStore.update((v) => !v);
}

export const navRecentlyChangedLocally = (windowMs = 2000) => Date.now() - navToggledAt < windowMs;

/** Follows the stored setting when the user's settings change, unless the bar was just toggled here. */
export function reconcileNavMinimized(): void {
	if (navRecentlyChangedLocally()) {
		console.log('[nav] reconcile skipped (local change wins)');
		return;
	}
	const settings = get(userSettings);
	if (!Object.hasOwn(settings, NAV_SETTING)) {
		if (Object.keys(settings).length > 0) setNavMinimized(false);
		return;
	}
	setNavMinimized(settings[NAV_SETTING] === true);
}

// ---- the companion bridge app's own settings ----

interface BridgeField {
	key: string;
	label?: string;
	type?: string;
	section?: string;
	order?: number;
	help?: string;
	writable?: boolean;
	dependsOn?: string;
	security?: string;
	default?: unknown;
	min?: number;
	max?: number;
	unit?: string;
	options?: { value: string; label?: string; help?: string }[];
	placeholder?: string;
}

const LINUX_WORDING: [string, string][] = [
	['Windows notifications from Bridge', 'Desktop notifications from Bridge'],
	['Windows notifications for other machines', 'Desktop notifications for other machines'],
	['when you sign in to Windows', 'when you sign in'],
	[' Windows asks once to allow it through the firewall.', ''],
	['Windows toasts', 'desktop notifications'],
	['Windows toast', 'desktop notification']
];
const hostWording = (text: string) => (IS_LINUX_HOST ? LINUX_WORDING.reduce((t, [from, to]) => t.split(from).join(to), text) : text);

/** Adds the bridge app's settings as the "velk_desktop" subsections; returns how many fields it has. */
export function injectBridgeSettings(payload: unknown, write: (key: string, value: unknown) => void): number {
	const p = asRecord(payload);
	const schema: BridgeField[] = (Array.isArray(p.schema) ? p.schema : [])
		.map((f: unknown) => asRecord(f) as unknown as BridgeField)
		.filter((f: BridgeField) => typeof f.key === 'string' && f.key !== '');
	if (schema.length === 0) return 0;
	const values = asRecord(p.settings);
	const sections = (Array.isArray(p.sections) ? p.sections : []).map((s: unknown) => asRecord(s));
	if (!schema.some((f) => f.key === 'cross_box_toasts')) {
		const anchor = schema.find((f) => f.key === 'mesh_enabled' || f.key === 'mesh_relay_url');
		schema.push({
			key: 'cross_box_toasts',
			label: 'Prompts from your other boxes',
			type: 'enum',
			section: anchor?.section ?? (typeof sections[0]?.id === 'string' ? (sections[0].id as string) : 'general'),
			order: 900,
			writable: true,
			help: 'Permission prompts raised on any of your other machines always show here. This chooses whether their toasts do too: only ones that wait for an answer, or every toast.',
			options: [
				{ value: 'prompts', label: 'Permission prompts only' },
				{ value: 'decisions', label: 'Prompts and toasts that wait for an answer', help: 'vb default today' },
				{ value: 'all', label: 'Everything, including plain toasts', help: 'recommended' }
			]
		});
		if (!Object.hasOwn(values, 'cross_box_toasts')) values.cross_box_toasts = 'decisions';
	}
	const section = settingsTree.find((s) => s.id === 'velk_desktop')!;
	const ordered = [...sections].sort((a, b) => Number(a.order ?? 0) - Number(b.order ?? 0));
	const subs: SettingsSubsection[] = [];
	for (const sec of ordered) {
		const id = String(sec.id ?? '');
		const fields = schema.filter((f) => f.section === id).sort((a, b) => (a.order ?? 0) - (b.order ?? 0));
		if (!id || fields.length === 0) continue;
		const properties: Record<string, SettingsProperty> = {};
		for (const f of fields) {
			const key = `velk_desktop.${id}.${f.key}`;
			if (!isValidSettingsKey(key)) continue;
			const current = values[f.key];
			let description = hostWording(f.help ?? '');
			const dependencyOff = !!f.dependsOn && values[f.dependsOn] === false;
			if (f.dependsOn && dependencyOff) description += ` (Only applies while "${f.dependsOn.replace(/_/g, ' ')}" is on.)`;
			if (f.key === 'launch_on_boot' && p.autostartArtifactPresent === false) {
				description += ' The autostart entry is currently missing, so Bridge will not start on sign-in until this is turned on again.';
			}
			const base: Partial<SettingsProperty> = {
				title: hostWording(f.label ?? f.key),
				description,
				readOnly: f.writable === false || dependencyOff,
				onChanged: (v) => write(f.key, v)
			};
			if (f.type === 'bool') properties[key] = { type: 'boolean', default: current === true, ...base };
			else if (f.type === 'int')
				properties[key] = { type: 'number', default: typeof current === 'number' ? current : 0, minimum: f.min, maximum: f.max, unit: f.unit, step: 1, ...base };
			else if (f.type === 'enum') {
				const opts = (f.options ?? []).filter((o) => typeof o.value === 'string');
				properties[key] = {
					type: 'string',
					default: typeof current === 'string' ? current : (opts[0]?.value ?? ''),
					options: opts.map((o) => o.value),
					optionLabels: Object.fromEntries(opts.map((o) => [o.value, hostWording(o.label ?? o.value)])),
					...base
				};
			} else {
				properties[key] = {
					type: 'string',
					default: typeof current === 'string' ? current : '',
					...base,
					description: f.placeholder ? `${description} Default: ${f.placeholder}` : description
				};
			}
		}
		if (Object.keys(properties).length) subs.push({ id: `velk_desktop.${id}`, title: String(sec.label ?? id), properties });
	}
	section.subsections = subs;
	indexTree(settingsTree);
	for (const sub of subs) {
		for (const key of Object.keys(sub.properties)) {
			try {
				if (get(user)) setUserSetting(key, null);
			} catch {
				// nothing stored under it
			}
		}
	}
	return schema.length;
}

// ---- restoring defaults and reflecting other windows' changes ----

let markedSettingsWindow = false;
/** The settings window marks itself at start; its changes are then mirrored into the main window. */
export function markSettingsWindow(): void {
	markedSettingsWindow = true;
}
export function isSettingsWindowMode(): boolean {
	return markedSettingsWindow || (typeof location !== 'undefined' && location.pathname.includes('settings-window'));
}

/** Removes every declared value here and in the cloud. The editor's appearance follows elsewhere. */
export async function restoreLocalDefaults(): Promise<void> {
	const map = readLocalSettings();
	const keys = [...declared.entries()].filter(([, p]) => p.type !== 'action').map(([k]) => k);
	for (const key of keys) {
		delete map[key];
		setInRecord(key, null);
	}
	writeLocal(map);
	for (const key of keys) {
		try {
			await cloudPatch({ key, value: null });
		} catch {
			// ignored per key
		}
	}
	if (isSettingsWindowMode()) notifyMainWindow('settings.saved', { key: '__restore_defaults__', value: null });
	try {
		document.documentElement.setAttribute('data-scheme', 'studio');
		localStorage.setItem('td-color-scheme2', 'studio');
	} catch {
		// the next page load applies it
	}
	if (isSettingsWindowMode()) notifyMainWindow('settings.applyScheme', { scheme: 'studio' });
	const settings = { 'workbench.colorTheme': SCHEME_THEMES.studio, ...vsCodeFontSettings('studio'), ...textSizeSettings(15) };
	const ok = await syncToVsCode(settings, 'defaults', { reload: true, reloadMessage: 'Reloading VS Code to restore defaults…' });
	await refreshEditorFonts();
	if (ok) vscodeSync.update((s) => ({ ...s, state: 'ok', message: 'Done. Defaults restored.' }));
}

// ---- rows the native side's live state adjusts ----

const declaredProperty = (key: string) => declared.get(key);

export async function refreshAnnotateHotkey(): Promise<void> {
	const state = await readAnnotateHotkey();
	const p = declaredProperty('tessaren.annotate.hotkey');
	if (!state || !p) return;
	p.description = hotkeyDescription(p.description ?? '', state.taken);
}

export async function refreshGpuPreference(): Promise<void> {
	const a = await readGpu();
	const p = declaredProperty('tessaren.gpu');
	if (!a || !p) return;
	if (typeof a.high_gpu === 'string' && typeof a.low_gpu === 'string' && a.high_gpu && a.low_gpu) {
		p.optionLabels = { auto: 'Let Windows decide', high: `High performance (${a.high_gpu})`, low: `Power saving (${a.low_gpu})` };
	}
	if (a.preference === 'auto' || a.preference === 'high' || a.preference === 'low') setInRecord('tessaren.gpu', a.preference === 'auto' ? null : a.preference);
}

export async function refreshWslNetworking(): Promise<void> {
	const a = await readWslNetworking();
	const p = declaredProperty('tessaren.wsl_networking');
	if (!a || !p) return;
	const live = typeof a.liveMode === 'string' ? a.liveMode : '';
	if (live) p.description = `${(p.description ?? '').replace(/ Right now WSL is running .*$/, '')} Right now WSL is running ${live === 'nat' ? 'NAT' : live}.`;
	const mode = typeof a.networkingMode === 'string' ? a.networkingMode : '';
	const chosen = mode === 'nat' ? 'nat' : 'mirrored';
	setInRecord('tessaren.wsl_networking', chosen === 'mirrored' ? null : chosen);
}

connectAppearance({
	currentScheme: () => String(getUserSettingOrDefault('tessaren.color_scheme')),
	currentSize: () => Number(getUserSettingOrDefault('tessaren.editor_font_size')),
	inSettingsWindow: isSettingsWindowMode,
	notifyMainWindow: (id, args) => notifyMainWindow(id, args),
	storeSize: (size) => {
		if (validTextSize(size) && get(user)) setUserSetting('tessaren.editor_font_size', size);
	}
});

/** The settings window follows changes made elsewhere: a page event, and a poll that covers it. */
export function startSettingsReflection(pollMs = 1200): () => void {
	let stopped = false;
	let stopListen: (() => void) | null = null;
	let seq = -1;
	const apply = (change: unknown) => {
		const c = asRecord(change);
		if (typeof c.key !== 'string') return;
		try {
			setUserSetting(c.key, (c.value ?? null) as SettingValue);
		} catch (err) {
			console.warn(`[settings] external change of ${c.key} ignored:`, err);
		}
	};
	if (isInsideShell()) {
		listen('td-setting-external', (ev) => apply(ev.payload))
			.then((stop) => (stopped ? stop() : (stopListen = stop)))
			.catch((err) => console.warn('[settings] td-setting-external listener failed (poll still covers reflection):', err));
	}
	const poll = async () => {
		try {
			const res = await fetch(`/settings/external-changes?since=${Math.max(0, seq)}`);
			const body = asRecord(await res.json());
			const changes = Array.isArray(body.changes) ? body.changes : [];
			if (seq < 0) seq = Number(body.seq) || 0;
			else
				for (const c of changes) {
					apply(c);
					seq = Math.max(seq, Number(asRecord(c).seq) || 0, Number(body.seq) || 0);
				}
		} catch {
			// the next poll tries again
		}
	};
	const timer = setInterval(poll, pollMs);
	void poll();
	return () => {
		stopped = true;
		clearInterval(timer);
		stopListen?.();
	};
}
