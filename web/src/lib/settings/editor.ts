// What a row hands its editor, and the check every editor makes before it draws anything.
import type { SettingType, SettingsProperty, SettingValue } from '$lib/stores/settings';

export interface EditorProps {
	key: string;
	property: SettingsProperty;
	/** The shown value: the stored value or the default, following the settings store. */
	value: unknown;
	/** The row's description, as the row words it for this value. */
	description: string;
	/** The row's save is running; the editor waits. */
	pending: boolean;
	/** Saves a change and runs the property's own change handler. */
	onPropertyChange: (next: SettingValue) => void;
}

/** The choices of a property, resolved now (some depend on the desktop, e.g. tray icons). */
export function propertyOptions(p: SettingsProperty): string[] {
	const o = p.options;
	return (typeof o === 'function' ? o() : o) ?? [];
}

/**
 * An editor edits one type only: handed another, it draws nothing and says so, since a wrong
 * editor would store a value of the wrong type.
 */
export function refuseOtherType(editor: string, own: SettingType, key: string, p: SettingsProperty): void {
	if (p.type !== own) console.error(`[settings] ${editor} edits "${own}" settings; ${key} is "${p.type}": no editor shown`);
}
