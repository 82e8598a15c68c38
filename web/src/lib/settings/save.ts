// Saving one row of the settings window: here at once, in the main window, then the cloud copy.
import {
	defaultOf,
	isSettingsWindowMode,
	mirrorSettingToCloud,
	notifyMainWindow,
	persistLocalSetting,
	setUserSetting,
	type SettingsProperty,
	type SettingValue
} from '$lib/stores/settings';

export const CLOUD_LIMIT_MS = 5000;

/** A default is never stored: the value to save is null when it equals the default. */
export const storedForm = (p: SettingsProperty, value: SettingValue): SettingValue => (value === defaultOf(p) ? null : value);

/** The body of a row's mutation; the cloud copy is best effort and never fails the save. */
export async function saveSetting(key: string, value: SettingValue, limitMs = CLOUD_LIMIT_MS): Promise<void> {
	persistLocalSetting(key, value);
	if (isSettingsWindowMode()) notifyMainWindow('settings.saved', { key, value });
	setUserSetting(key, value);
	let timer: ReturnType<typeof setTimeout> | undefined;
	try {
		await Promise.race([
			mirrorSettingToCloud(key, value),
			new Promise((_, reject) => (timer = setTimeout(() => reject(new Error(`settings PATCH timeout (${limitMs / 1000}s), local save already applied`)), limitMs)))
		]);
	} catch (err) {
		console.warn('[settings] cloud mirror failed (local save applied):', err);
	} finally {
		clearTimeout(timer);
	}
}
