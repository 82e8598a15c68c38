import { get } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installMockBridge, type MockBridge } from '$lib/testing/mockBridge';
import { mockHttp } from '$lib/testing/mockHttp';
import {
	LOCAL_KEY,
	forHost,
	getUserSetting,
	getUserSettingOrDefault,
	hydrateLocalSettings,
	injectBridgeSettings,
	restoreLocalDefaults,
	navMinimizedStore,
	resetLegacySweepForTest,
	setNavMinimized,
	sweepLegacyCloudKeys,
	migrateSchemeNames,
	toggleNavMinimized,
	parseSettingsKey,
	persistLocalSetting,
	readLocalSettings,
	setUserSetting,
	settingsTree,
	userSettings,
	visibleSettingsTree
} from '$lib/stores/settings';
import { user } from '$lib/stores/toastStore';
import { vscodeSync } from '$lib/stores/editorAppearance';

const local = () => JSON.parse(localStorage.getItem(LOCAL_KEY) ?? '{}');
const signIn = (settings: Record<string, unknown> = {}) => user.set({ name: 'u', tessaren_preferences: { settings } });

beforeEach(() => {
	resetLegacySweepForTest();
	signIn();
});
afterEach(() => user.set(null));

describe('writing settings', () => {
	it('a value equal to the default leaves the map and the local layer', () => {
		setUserSetting('tessaren.editor_font_size', 18);
		expect(get(userSettings)['tessaren.editor_font_size']).toBe(18);
		expect(local()['tessaren.editor_font_size']).toBe(18);
		setUserSetting('tessaren.editor_font_size', 15);
		expect(get(userSettings)).not.toHaveProperty('tessaren.editor_font_size');
		expect(local()).not.toHaveProperty('tessaren.editor_font_size');
	});

	it.each([
		['tessaren.link_open_mode', 'never', 'Invalid value for string property: tessaren.link_open_mode'],
		['tessaren.nope', true, 'Settings property not found: tessaren.nope'],
		['tessaren.updater.check_now', true, 'Cannot set value on action property: tessaren.updater.check_now'],
		['tessaren.show_lightbulb', 'yes', 'Invalid value type for boolean property: tessaren.show_lightbulb'],
		['tessaren.editor_font_size', '15', 'Invalid value type for number property: tessaren.editor_font_size'],
		['tessaren.link_open_mode', 3, 'Invalid value type for string property: tessaren.link_open_mode']
	])('%s = %j is refused', (key, value, message) => {
		expect(() => setUserSetting(key, value as never)).toThrow(message);
		expect(get(userSettings)).toEqual({});
		expect(localStorage.getItem(LOCAL_KEY)).toBeNull();
	});

	it.each([
		['tessaren.link_open_mode', 'ask'],
		['tessaren.close_button', 'minimize'],
		['tessaren.show_lightbulb', true],
		['tessaren.link_open_mode', null]
	])('%s = %j is taken', (key, value) => {
		expect(() => setUserSetting(key, value)).not.toThrow();
	});
});

describe('reading settings', () => {
	it('reads the legacy key of a tessaren setting, then the default', () => {
		signIn({ 'desktop.color_scheme': 'slate' });
		expect(getUserSettingOrDefault('tessaren.color_scheme')).toBe('slate');
		expect(getUserSetting('tessaren.link_open_mode')).toBeNull();
		expect(getUserSettingOrDefault('tessaren.link_open_mode')).toBe('remember');
		expect(() => getUserSettingOrDefault('tessaren.wake_preview')).toThrow('Action property has no value: tessaren.wake_preview');
		expect(() => getUserSetting('x.y')).toThrow('Settings property not found: x.y');
	});

	it.each(['Bad.Key', 'a..b', '.a', 'a-b'])('%s is no settings key', (key) => {
		expect(() => parseSettingsKey(key)).toThrow(`Invalid settings key: ${key}`);
	});
});

describe('local layer', () => {
	it('moves legacy keys once and keeps a newer value', () => {
		localStorage.setItem(LOCAL_KEY, JSON.stringify({ 'desktop.show_lightbulb': true, 'desktop.link_open_mode': 'ask', 'tessaren.link_open_mode': 'remember' }));
		expect(readLocalSettings()).toEqual({ 'tessaren.show_lightbulb': true, 'tessaren.link_open_mode': 'remember' });
		expect(local()).toEqual({ 'tessaren.show_lightbulb': true, 'tessaren.link_open_mode': 'remember' });
	});

	it('reads unreadable storage as empty and stores undeclared keys as given', () => {
		localStorage.setItem(LOCAL_KEY, '{oops');
		expect(readLocalSettings()).toEqual({});
		persistLocalSetting('other.key', 5);
		expect(local()).toEqual({ 'other.key': 5 });
	});

	it('wins over every new cloud record', () => {
		localStorage.setItem(LOCAL_KEY, JSON.stringify({ 'tessaren.link_open_mode': 'ask', 'tessaren.editor_font_size': 15, 'x.unknown': 1 }));
		const stop = hydrateLocalSettings();
		expect(get(userSettings)).toEqual({ 'tessaren.link_open_mode': 'ask' });
		signIn({ 'tessaren.link_open_mode': 'remember', 'dock.groups.enabled': false });
		expect(get(userSettings)).toEqual({ 'tessaren.link_open_mode': 'ask', 'dock.groups.enabled': false });
		stop();
	});
});

describe('schema', () => {
	it('the Linux tree hides the Windows-only parts and keeps System', () => {
		const tessaren = visibleSettingsTree().find((s) => s.id === 'desktop')!;
		const ids = tessaren.subsections.map((s) => s.id);
		for (const gone of ['tessaren.performance', 'tessaren.network', 'tessaren.wake']) expect(ids).not.toContain(gone);
		expect(ids).toContain('tessaren.system');
		const keys = tessaren.subsections.flatMap((s) => Object.keys(s.properties));
		for (const gone of ['tessaren.gpu', 'tessaren.close_notice', 'tessaren.shutdown_on_close', 'tessaren.wake_feat_codex'])
			expect(keys).not.toContain(gone);
		expect(keys).toContain('tessaren.close_button');
		const other = forHost(settingsTree, false).find((s) => s.id === 'desktop')!;
		expect(other.subsections.map((s) => s.id)).toContain('tessaren.wake');
	});

	it('holds its sections in order, the workspace kinds with their own titles', () => {
		expect(settingsTree.map((s) => s.id)).toEqual(['general', 'desktop', 'dock', 'velk_desktop', 'schematic', '3d', 'code', 'simulator', 'extensions']);
		expect(settingsTree.slice(4, 8).map((s) => s.title)).toEqual(['Schematic Workspace', '3D Settings', 'Code Workspace', 'Simulator Workspace']);
		expect(getUserSettingOrDefault('code.appearance.font.family')).toBe('DM Mono');
		expect(() => setUserSetting('3d.control_style', 'maya')).toThrow('Invalid value for string property: 3d.control_style');
	});
});

describe('cloud record upkeep', () => {
	afterEach(() => {
		bridge?.uninstall();
		bridge = undefined;
		resetLegacySweepForTest();
	});
	let bridge: MockBridge | undefined;

	it('moves a legacy cloud key once, through the sign-in proxy', async () => {
		bridge = installMockBridge().reply('auth_proxy', { ok: true, status: 200, data: {} });
		signIn({ 'desktop.color_scheme': 'slate', 'desktop.last_connect_epoch': 5, 'desktop.link_open_mode': 'ask', 'tessaren.link_open_mode': 'remember' });
		await sweepLegacyCloudKeys();
		await sweepLegacyCloudKeys();
		expect(bridge.callsTo('auth_proxy').map((c) => c.body)).toEqual([
			{ key: 'tessaren.color_scheme', value: 'slate' },
			{ key: 'desktop.color_scheme', value: null },
			{ key: 'desktop.link_open_mode', value: null }
		]);
		expect(get(userSettings)).toEqual({ 'tessaren.color_scheme': 'slate', 'tessaren.link_open_mode': 'remember', 'desktop.last_connect_epoch': 5 });
	});

	it.each([
		[{ 'tessaren.color_scheme': 'studio' }, 'studio-dark'],
		[{ 'desktop.color_scheme': 'inverse' }, 'studio'],
		[{ 'tessaren.color_scheme': 'studio', 'desktop.scheme_slug_version': 2 }, 'studio']
	])('reads the scheme names of older builds once: %j shows %s', async (settings, shown) => {
		bridge = installMockBridge().reply('auth_proxy', { ok: true, status: 200, data: {} });
		vi.stubGlobal('fetch', mockHttp().on('POST', /./, { ok: true }).fetch);
		signIn(settings);
		await migrateSchemeNames();
		await migrateSchemeNames();
		const patched = bridge.callsTo('auth_proxy').map((c) => c.body);
		if ('desktop.scheme_slug_version' in settings) expect(patched).toEqual([]);
		else {
			expect(patched).toEqual([{ key: 'tessaren.color_scheme', value: shown === 'studio' ? null : shown }, { key: 'tessaren.scheme_slug_version', value: 2 }]);
			expect(local()['tessaren.scheme_slug_version']).toBe(2);
		}
		expect(getUserSettingOrDefault('tessaren.color_scheme')).toBe(shown);
		expect(document.documentElement.getAttribute('data-scheme')).toBe(shown);
		vi.unstubAllGlobals();
	});

	it('a cloud record with the old title bar value within 2 s keeps the toggled one', () => {
		vi.stubGlobal('fetch', mockHttp().on('PATCH', /./, {}).on('POST', /./, {}).fetch);
		signIn({ 'tessaren.nav_minimized': false });
		const stop = hydrateLocalSettings();
		setNavMinimized(false);
		toggleNavMinimized();
		expect(get(navMinimizedStore)).toBe(true);
		expect(get(userSettings)['tessaren.nav_minimized']).toBe(true);
		signIn({ 'tessaren.nav_minimized': false, other: 1 });
		expect(get(navMinimizedStore)).toBe(true);
		stop();
		vi.unstubAllGlobals();
	});
});

describe('bridge app settings', () => {
	it('become Velk Bridge subsections with the cross-machine toast choice added', () => {
		const writes: [string, unknown][] = [];
		const count = injectBridgeSettings(
			{
				schema: [
					{ key: 'mesh_enabled', label: 'Mesh', type: 'bool', section: 'net', order: 1 },
					{ key: 'toasts', label: 'Windows toasts', type: 'bool', section: 'net', order: 2, dependsOn: 'mesh_enabled', help: 'Show Windows toasts.' },
					{ key: 'port', type: 'int', section: 'net', order: 3, min: 1, max: 9, unit: 'x' },
					{ key: 'Bad-Key', type: 'bool', section: 'net' }
				],
				settings: { mesh_enabled: false, port: 4 },
				sections: [{ id: 'net', label: 'Network', order: 1 }, { id: 'empty', label: 'Empty', order: 2 }]
			},
			(k, v) => writes.push([k, v])
		);
		expect(count).toBe(5);
		const section = settingsTree.find((s) => s.id === 'velk_desktop')!;
		expect(section.subsections.map((s) => [s.id, s.title])).toEqual([['velk_desktop.net', 'Network']]);
		const props = section.subsections[0].properties;
		expect(Object.keys(props)).toEqual(['velk_desktop.net.mesh_enabled', 'velk_desktop.net.toasts', 'velk_desktop.net.port', 'velk_desktop.net.cross_box_toasts']);
		expect(props['velk_desktop.net.toasts']).toMatchObject({
			title: 'desktop notifications',
			readOnly: true,
			description: 'Show desktop notifications. (Only applies while "mesh enabled" is on.)'
		});
		expect(props['velk_desktop.net.port']).toMatchObject({ type: 'number', default: 4, minimum: 1, maximum: 9 });
		expect(getUserSettingOrDefault('velk_desktop.net.cross_box_toasts')).toBe('decisions');
		props['velk_desktop.net.port'].onChanged!(5);
		expect(writes).toEqual([['port', 5]]);
		expect(injectBridgeSettings({ schema: [] }, () => {})).toBe(0);
	});
});

describe('restoring defaults', () => {
	it('clears every declared value here and in the cloud, keeping other local entries', async () => {
		const bridge = installMockBridge().reply('auth_proxy', { ok: true });
		const http = mockHttp();
		vi.stubGlobal('fetch', http.fetch);
		http.on('POST', '/workspace/vscode-settings', () => ({ ok: true, detail: { changed: { 'editor.fontSize': 15 } } }));
		http.on('POST', '/reload-vscode', () => ({ ok: true }));
		http.on('POST', '/workspace/exec', () => ({ stdout: '' }));
		http.on('POST', '/eval-in', () => ({ value: '{}' }));
		signIn({ 'tessaren.link_open_mode': 'ask', 'dock.groups.enabled': false });
		localStorage.setItem(LOCAL_KEY, JSON.stringify({ 'tessaren.link_open_mode': 'ask', 'x.other': 1 }));
		await restoreLocalDefaults();
		expect(get(userSettings)).toEqual({});
		expect(local()).toEqual({ 'x.other': 1 });
		expect(bridge.callsTo('auth_proxy')).toContainEqual({ path: '/user/tessaren/settings', method: 'PATCH', body: { key: 'dock.groups.enabled', value: null } });
		expect(document.documentElement.dataset.scheme).toBe('studio');
		// The editor follows: the default theme, fonts and text size, then a reload.
		const written = (http.requestsTo('/workspace/vscode-settings')[0].body as { settings: Record<string, unknown> }).settings;
		expect(written).toMatchObject({ 'workbench.colorTheme': 'Velk Studio', 'editor.fontSize': 15 });
		expect(http.requestsTo('/reload-vscode')).toHaveLength(1);
		expect(get(vscodeSync)).toMatchObject({ state: 'ok', message: 'Done. Defaults restored.' });
		bridge.uninstall();
	});
});
