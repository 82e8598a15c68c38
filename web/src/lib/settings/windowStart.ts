// The settings window's start: its port set, the main window's settings, the bridge's own rows.
import { get } from 'svelte/store';
import { controlFetch, controlRequest } from '$lib/api/control';
import { isInsideShell, listen } from '$lib/bridge';
import { asRecord } from '$lib/bridge/payload';
import { initPorts, portStore } from '$lib/stores/portStore';
import { injectBridgeSettings, markSettingsWindow, setNoTrayHere } from '$lib/stores/settings';
import { detectTray, setLaunchOnBootNote } from '$lib/stores/settingsStatus';
import { user } from '$lib/stores/toastStore';

const DEV_SERVER_PORT = '1420';

/** Steps 1 to 5 of the window's start; rejects when the control API cannot be reached. */
export async function startSettingsWindow(loc: Location = location): Promise<void> {
	markSettingsWindow();
	void detectTray(setNoTrayHere);
	if (loc.port && loc.port !== DEV_SERVER_PORT && /^\d+$/.test(loc.port)) portStore.set({ ...get(portStore), control: parseInt(loc.port, 10) });
	else await initPorts();
	// In the background, but only once the control port is known: asked before, it went to the
	// default port and the note never arrived in a window opened from the app's own scheme.
	void controlRequest<Record<string, unknown>>('/startup/launch-on-boot', undefined, 'GET')
		.then((a) => setLaunchOnBootNote(typeof a.note === 'string' ? a.note : ''))
		.catch(() => undefined);
	const answer = await controlRequest<Record<string, unknown>>('/ui/invoke', { id: 'settings.localSnapshot', timeout_ms: 8000 });
	const value = answer.value;
	const settings = value && typeof value === 'object' && !Array.isArray(value) ? value : {};
	user.set({ ...asRecord(get(user)), tessaren_preferences: { settings, keybindings: {}, extensions: [] } });
	const scheme = asRecord(settings)['desktop.color_scheme'];
	document.documentElement.setAttribute('data-scheme', typeof scheme === 'string' ? scheme : 'studio');
	document.title = 'Settings - Tessaren';
}

async function readBridge(): Promise<Record<string, unknown> | null> {
	const a = await controlRequest<Record<string, unknown>>('/vb/settings', undefined, 'GET');
	return a.ok === true && a.self_describing === true ? a : null;
}

/** The bridge app's own settings as subsections; every write re-reads them. Calls `changed` after each injection. */
export async function loadBridgeSettings(changed: () => void): Promise<void> {
	const inject = (a: Record<string, unknown>) => {
		injectBridgeSettings(a.data, write);
		changed();
	};
	const write = (key: string, value: unknown) => {
		void (async () => {
			try {
				const res = await controlFetch('/vb/settings', { settings: { [key]: value } });
				const a = asRecord(await res.json());
				if (a.ok !== true) console.warn('[settings] Bridge refused', key, a.error);
			} catch (err) {
				console.warn('[settings] Bridge write failed', key, err);
			}
			try {
				const again = await readBridge();
				if (again) inject(again);
			} catch {
				// the rows keep what they show
			}
		})();
	};
	try {
		const a = await readBridge();
		if (a) inject(a);
	} catch (err) {
		console.warn('[settings] Bridge settings unavailable:', err);
	}
}

/** The native "settings-jump" event as the window event the panel listens for. */
export async function relaySettingsJumps(): Promise<() => void> {
	if (!isInsideShell()) return () => undefined;
	try {
		return await listen('settings-jump', (ev) => window.dispatchEvent(new CustomEvent('td-settings-jump', { detail: ev.payload })));
	} catch {
		return () => undefined;
	}
}
