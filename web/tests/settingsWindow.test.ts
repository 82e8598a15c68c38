import { get } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { mockHttp } from '$lib/testing/mockHttp';
import { brandCase, formatDefault, readOnlyValue, rowHeading, uniqueParts } from '$lib/settings/rows';
import { saveSetting, storedForm } from '$lib/settings/save';
import { getSettingsProperty, LOCAL_KEY, markSettingsWindow, type SettingsProperty } from '$lib/stores/settings';
import {
	applyColorScheme,
	applyEditorFontSize,
	resetAppearanceForTest,
	scheduleTextSize,
	syncToVsCode,
	vscodeSync
} from '$lib/stores/editorAppearance';
import {
	describeVbMode,
	refreshWorkspaceImage,
	resetStatusForTest,
	rowDescription,
	runUpdaterCheckNow,
	startWakePreview,
	updaterCheck,
	useClock,
	wakePreviewUi,
	workspaceImage
} from '$lib/stores/settingsStatus';
import { user } from '$lib/stores/toastStore';

const prop = (p: Partial<SettingsProperty>): SettingsProperty => ({ type: 'string', ...p });

describe('row headings and defaults', () => {
	it.each([
		['velk_desktop', 'velk_desktop.exit_with_td', ['exit_with_td'], { superPrefixes: [], prefix: '', title: 'Exit With TD' }],
		['tessaren.behavior', 'tessaren.show_lightbulb', ['show_lightbulb'], { superPrefixes: [], prefix: '', title: 'Show Lightbulb' }],
		['desktop', 'tessaren.wsl_api.vd_mode', ['tessaren', 'wsl_api', 'vd_mode'], { superPrefixes: ['Tessaren >'], prefix: 'WSL API:', title: 'VB Mode' }],
		['dock', 'dock.hover.arm_delay', ['hover', 'arm_delay'], { superPrefixes: [], prefix: 'Hover:', title: 'Arm Delay' }]
	])('%s / %s', (parent, key, parts, heading) => {
		expect(uniqueParts(parent, key)).toEqual(parts);
		expect(rowHeading(parent, key, prop({}))).toEqual(heading);
	});

	it('an explicit title is shown as written', () => {
		expect(rowHeading('x', 'x.y_z', prop({ title: 'my Title' }))).toEqual({ superPrefixes: [], prefix: '', title: 'my Title' });
		expect(brandCase('camelCaseTd--api')).toBe('Camel Case TD API');
	});

	it.each([
		['boolean on', prop({ type: 'boolean', default: true }), 'On', 'On'],
		['boolean off', prop({ type: 'boolean', default: false }), 'Off', 'Off'],
		['option label', prop({ default: 'a', optionLabels: { a: 'Choice A' } }), 'Choice A', 'Choice A'],
		['empty text', prop({ default: '' }), null, 'not set'],
		['null', prop({ default: null }), null, 'not set'],
		['number', prop({ type: 'number', default: 15 }), '15', '15'],
		['shown default wins', prop({ default: 'x', shownDefault: 'y' }), 'y', 'x'],
		['hidden default', prop({ default: 'x', hideDefault: true }), null, 'x'],
		['computed default', prop({ default: () => 'quit' }), 'quit', 'quit'],
		['action', prop({ type: 'action' }), null, '']
	])('%s', (_n, p, def, readOnly) => {
		expect(formatDefault(p)).toBe(def);
		expect(readOnlyValue(p)).toBe(readOnly);
	});
});

describe('saving a row', () => {
	beforeEach(() => user.set({ name: 'u', tessaren_preferences: { settings: {} } }));
	afterEach(() => user.set(null));

	it('the default is stored as null, the main window is told, and a hanging cloud write does not fail the save', async () => {
		vi.useFakeTimers();
		const http = mockHttp();
		vi.stubGlobal('fetch', http.fetch);
		http.on('PATCH', /user\/tessaren\/settings/, () => new Promise(() => undefined));
		markSettingsWindow();
		const p = getSettingsProperty('tessaren.editor_font_size')!;
		expect(storedForm(p, 15)).toBeNull();
		expect(storedForm(p, 18)).toBe(18);
		const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
		localStorage.setItem(LOCAL_KEY, JSON.stringify({ 'tessaren.editor_font_size': 18 }));
		const saving = saveSetting('tessaren.editor_font_size', null);
		await vi.advanceTimersByTimeAsync(5000);
		await saving;
		expect(JSON.parse(localStorage.getItem(LOCAL_KEY)!)).toEqual({});
		expect(http.requestsTo('/ui/invoke')[0].body).toMatchObject({ id: 'settings.saved', args: { key: 'tessaren.editor_font_size', value: null } });
		expect(http.requestsTo('/user/tessaren/settings')[0].body).toEqual({ key: 'tessaren.editor_font_size', value: null });
		expect(warn.mock.calls.some((c) => String(c[0]).includes('[settings] cloud mirror failed (local save applied):'))).toBe(true);
		vi.useRealTimers();
	});

	it('a value outside the options fails the save', async () => {
		await expect(saveSetting('tessaren.color_scheme', 'neon')).rejects.toThrow(/Invalid value/);
	});
});

describe('editor appearance sync', () => {
	beforeEach(() => {
		resetAppearanceForTest();
		user.set({ name: 'u', tessaren_preferences: { settings: {} } });
	});
	afterEach(() => {
		vi.useRealTimers();
		user.set(null);
	});

	it.each([
		['a write that changes nothing', { ok: true, detail: { changed: {} } }, true, 'ok', 'VS Code already matched: fonts.', 0],
		['a refused write', { ok: false, error: 'busy' }, true, 'error', 'VS Code not updated: busy', 0],
		['a refusal without a reason', { ok: false }, true, 'error', 'VS Code not updated: unknown error', 0],
		['a change with a reload', { ok: true, detail: { changed: { a: 1 } } }, true, 'ok', 'VS Code updated: fonts.', 1],
		['a change without a reload', { ok: true, detail: { changed: { a: 1 } } }, false, 'ok', 'VS Code updated: fonts.', 0]
	])('%s', async (_n, answer, reload, state, message, reloads) => {
		const http = mockHttp();
		vi.stubGlobal('fetch', http.fetch);
		http.on('POST', '/workspace/vscode-settings', () => answer);
		http.on('POST', '/reload-vscode', () => ({ ok: true }));
		await syncToVsCode({ 'editor.fontFamily': 'x' }, 'fonts', { reload });
		expect(get(vscodeSync)).toMatchObject({ state, message });
		expect(http.requestsTo('/reload-vscode')).toHaveLength(reloads);
	});

	it('a container that cannot be reached, and an editor that does not reload', async () => {
		const http = mockHttp();
		vi.stubGlobal('fetch', http.fetch);
		http.fail('POST', '/workspace/vscode-settings');
		expect(await syncToVsCode({ a: 1 }, 'x')).toBe(false);
		expect(get(vscodeSync).message).toMatch(/^VS Code not updated \(container unreachable\): /);
		http.on('POST', '/workspace/vscode-settings', () => ({ ok: true, detail: { changed: { a: 1 } } }));
		http.fail('POST', '/reload-vscode');
		expect(await syncToVsCode({ 'workbench.colorTheme': 'Velk Slate' }, 'the theme')).toBe(false);
		expect(get(vscodeSync).message).toBe('Saved, but the editor did not reload. It will pick up the theme next time it loads.');
	});

	it('kickstand writes its theme and the headline prose stack and reloads; an unknown scheme writes nothing', async () => {
		const http = mockHttp();
		vi.stubGlobal('fetch', http.fetch);
		http.on('POST', '/workspace/vscode-settings', () => ({ ok: true, detail: { changed: { x: 1 } } }));
		http.on('POST', '/workspace/exec', () => ({ stdout: '' }));
		http.on('POST', '/eval-in', () => ({ value: '{}' }));
		http.on('POST', '/reload-vscode', () => ({ ok: true }));
		await applyColorScheme('kickstand');
		const settings = (http.requestsTo('/workspace/vscode-settings')[0].body as { settings: Record<string, unknown> }).settings;
		expect(settings['workbench.colorTheme']).toBe('Velk Kickstand');
		expect(settings['chat.fontFamily']).toBe("'Familjen Grotesk', Satoshi, -apple-system, 'Segoe UI', sans-serif");
		expect(settings['editor.fontSize']).toBe(15);
		expect(http.requestsTo('/reload-vscode')).toHaveLength(1);
		expect(get(vscodeSync)).toMatchObject({ state: 'ok', origin: 'tessaren.color_scheme' });
		expect(document.documentElement.getAttribute('data-scheme')).toBe('kickstand');
		await applyColorScheme('"; rm -rf /');
		expect(http.requestsTo('/workspace/vscode-settings')).toHaveLength(1);
	});

	it('two quick text-size changes make one write, for the last, 1400 ms after it', async () => {
		vi.useFakeTimers();
		const http = mockHttp();
		vi.stubGlobal('fetch', http.fetch);
		http.on('POST', '/workspace/vscode-settings', () => ({ ok: true, detail: { changed: { x: 1 } } }));
		http.on('POST', '/reload-vscode', () => ({ ok: true }));
		scheduleTextSize(16);
		await vi.advanceTimersByTimeAsync(500);
		scheduleTextSize(18);
		await vi.advanceTimersByTimeAsync(1399);
		expect(http.requestsTo('/workspace/vscode-settings')).toHaveLength(0);
		await vi.advanceTimersByTimeAsync(1);
		await vi.advanceTimersByTimeAsync(4000);
		const writes = http.requestsTo('/workspace/vscode-settings');
		expect(writes).toHaveLength(1);
		expect((writes[0].body as { settings: Record<string, number> }).settings['chat.fontSize']).toBe(18);
		expect(get(vscodeSync)).toMatchObject({ state: 'ok', message: 'Done. Text size 18px loaded.', origin: 'tessaren.editor_font_size' });
	});

	it('a text size the container never takes ends after four tries in the error text', async () => {
		vi.useFakeTimers();
		const http = mockHttp();
		vi.stubGlobal('fetch', http.fetch);
		http.on('POST', '/workspace/vscode-settings', () => ({ ok: false, error: 'busy' }));
		const done = applyEditorFontSize(20);
		await vi.advanceTimersByTimeAsync(10_000);
		await done;
		expect(http.requestsTo('/workspace/vscode-settings')).toHaveLength(4);
		expect(get(vscodeSync).message).toBe("Couldn't set the text size to 20px, the container didn't accept the change. Try again in a moment.");
		await applyEditorFontSize(99);
		expect(http.requestsTo('/workspace/vscode-settings')).toHaveLength(4);
	});
});

describe('settings status actions', () => {
	let now = 1_000_000;
	beforeEach(() => {
		resetStatusForTest();
		now = 1_000_000;
		useClock({
			now: () => now,
			sleep: async (ms) => void (now += ms),
			setTimeout: (fn, ms) => setTimeout(fn, ms),
			clearTimeout: (id) => clearTimeout(id as ReturnType<typeof setTimeout>)
		});
	});
	afterEach(() => {
		resetStatusForTest();
		vi.useRealTimers();
	});

	it.each([
		['auto', null, 0, 'Auto: Velk Bridge runs AI requests without asking, until you turn this off.'],
		['timed', 90 * 60, 0, 'Approved for now, about 2h left. It returns to Ask when it expires.'],
		['timed', 30 * 60, 0, 'Approved for now, 30m left. It returns to Ask when it expires.'],
		['timed', 10, 0, 'Approved for now, 1m left. It returns to Ask when it expires.'],
		['timed', null, 0, 'Approved for now, a time-limited approval is active. It returns to Ask when it expires.'],
		['ask', null, 2, 'Ask every time: Velk Bridge prompts you before an AI runs anything on this machine.  2 requests waiting for you in Velk Bridge.'],
		['odd', null, 1, "Could not read Velk Bridge's permission state (is Bridge running?).  1 request waiting for you in Velk Bridge."]
	])('bridge mode %s %s', (mode, secs, pending, text) => expect(describeVbMode(mode, secs, pending)).toBe(text));

	it.each([
		['an update found', { update_available: true, latest_version: '2.1', tier: 'insiders' }, true, 'ok', 'Update found (2.1, insiders build). The banner is back at the top of the Tessaren window, even if you hid it earlier.'],
		['an update without the banner', { update_available: true }, false, 'ok', 'Update found. Could not reach the Tessaren window to show the banner: it will offer the update on the next launch.'],
		['no update', { last_check_at: 2_000_000, current_version: '2.0' }, true, 'ok', 'No updates found. You are on 2.0.'],
		['a failed check', { last_check_at: 2_000_000, last_check_error: 'offline' }, true, 'error', 'The update check failed: offline'],
		['a check older than the click', { last_check_at: 10 }, true, 'error', 'The check did not finish in 20s, so nothing was confirmed. Try again; if it repeats, the Tessaren log has the reason (lines starting [updater]).']
	])('the update check: %s', async (_n, updater, bannerOk, state, message) => {
		const http = mockHttp();
		vi.stubGlobal('fetch', http.fetch);
		http.on('POST', '/updater/check', () => ({ ok: true }));
		http.on('GET', '/updater/status', () => ({ ok: true, updater }));
		http.on('POST', '/updater/show-banner', () => (bannerOk ? { ok: true } : { status: 500, json: {} }));
		await runUpdaterCheckNow();
		expect(get(updaterCheck)).toEqual({ state, message });
	});

	it('the update check reports a request that failed', async () => {
		const http = mockHttp();
		vi.stubGlobal('fetch', http.fetch);
		http.fail('POST', '/updater/check');
		await runUpdaterCheckNow();
		expect(get(updaterCheck).message).toMatch(/^Could not check for updates: /);
	});

	it.each([
		[{ migration_pending: { installed: '7', expected: '8' } }, 'pending', 'Workspace image 7 → 8 available.'],
		[{ migration_pending: { installed: '8', expected: '8' } }, 'current', 'Workspace image 8, up to date.'],
		[{ image_version: '9' }, 'current', 'Workspace image 9, up to date.'],
		[{}, 'current', 'Workspace image is up to date.']
	])('the workspace image %o', async (stats, state, start) => {
		const http = mockHttp();
		vi.stubGlobal('fetch', http.fetch);
		http.on('GET', '/container-stats', () => stats);
		await refreshWorkspaceImage();
		expect(get(workspaceImage).state).toBe(state);
		expect(get(workspaceImage).message.startsWith(start)).toBe(true);
	});

	it.each([
		[0, [6200], ['idle']],
		[2, [6200, 1000, 1000], ['countdown', 'countdown', 'idle']]
	])('the recovery preview with linger %d', async (linger, steps, states) => {
		vi.useFakeTimers();
		const http = mockHttp();
		vi.stubGlobal('fetch', http.fetch);
		useClock({ now: () => now, sleep: async () => undefined, setTimeout: (f, ms) => setTimeout(f, ms), clearTimeout: (id) => clearTimeout(id as ReturnType<typeof setTimeout>) });
		startWakePreview(() => linger);
		expect(get(wakePreviewUi).state).toBe('repairing');
		for (const [i, ms] of steps.entries()) {
			await vi.advanceTimersByTimeAsync(ms);
			expect(get(wakePreviewUi).state).toBe(states[i]);
		}
	});
});

describe('the launch-on-boot row', () => {
	const note = ' On because this computer joined a Velk mesh. ';
	it.each([
		['tessaren.launch_on_boot', 'Start Tessaren when you sign in.', true, note, 'Start Tessaren when you sign in. On because this computer joined a Velk mesh.'],
		['tessaren.launch_on_boot', undefined, true, note, 'On because this computer joined a Velk mesh.'],
		['tessaren.launch_on_boot', 'Start Tessaren when you sign in.', false, note, 'Start Tessaren when you sign in.'],
		['tessaren.launch_on_boot', 'Start Tessaren when you sign in.', true, '  ', 'Start Tessaren when you sign in.'],
		['tessaren.show_lightbulb', 'Show the bulb.', true, note, 'Show the bulb.']
	])('%s %j while %j', (key, description, value, n, shown) => expect(rowDescription(key, description, value, n)).toBe(shown));
});
