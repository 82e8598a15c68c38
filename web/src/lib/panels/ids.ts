// Panel kinds the page knows by id, and the ids the layout model makes.

export const VSCODE_BARE_ID = 'a1b2c3d4-eeee-4000-a000-00000000000e';
export const EDITOR_PANEL_TYPE = `velk/${VSCODE_BARE_ID}`;
export const AI_THREADS_PANEL_TYPE = 'velk/a1b2c3d4-0033-4000-a000-000000000033';
export const WEBVIEW_PANEL_TYPE = 'velk/a1b2c3d4-0031-4000-a000-000000000031';
export const EXTERNAL_WEBVIEW_PANEL_TYPE = 'velk/a1b2c3d4-0032-4000-a000-000000000032';
export const SANDBOX_PANEL_TYPE = 'velk/a1b2c3d4-5555-4000-a000-000000000050';
export const SCHEMATIC_PANEL_TYPE = 'velk/a1b2c3d4-0012-4000-a000-000000000012';

/** Tabs whose live content the tab menu can reload. */
export const RELOADABLE_PANEL_TYPES: readonly string[] = [
	EDITOR_PANEL_TYPE,
	WEBVIEW_PANEL_TYPE,
	SANDBOX_PANEL_TYPE,
	EXTERNAL_WEBVIEW_PANEL_TYPE
];

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/i;

/** The canonical version-4 form: 8-4-4-4-12 hex digits, version 4, variant 8, 9, a or b. */
export const isUuid = (text: unknown): boolean => typeof text === 'string' && UUID.test(text);

/** A random version-4 UUID: the engine's generator when present, else 16 random bytes. */
export function newId(): string {
	const c = globalThis.crypto as Crypto | undefined;
	if (c && typeof c.randomUUID === 'function') return c.randomUUID();
	const bytes = new Uint8Array(16);
	if (c && typeof c.getRandomValues === 'function') c.getRandomValues(bytes);
	else for (let i = 0; i < 16; i++) bytes[i] = Math.floor(Math.random() * 256);
	bytes[6] = (bytes[6] & 0x0f) | 0x40;
	bytes[8] = (bytes[8] & 0x3f) | 0x80;
	const hex = Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
	return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}
