// Stores the main page shares between its root, the set-up panel, the navigation bar and the
// panels.
import { writable } from 'svelte/store';

/** The set-up panel is mounted. Starts false at every page load. */
export const showSetupPanel = writable(false);
/** A request from elsewhere to open the wipe menu; the panel opens it and sets this back to false. */
export const requestVirginMenu = writable(false);
/** The set-up panel's latched "the cascade is under way" flag; false while no panel is mounted. */
export const setupCascadeRunning = writable(false);
/** Approval requests waiting for an answer (previews and notices left out); 0 without the stack. */
export const pendingApprovals = writable(0);

export interface EditorFolderState {
	outside: boolean;
	folder: string;
	standard: string;
	dismissed: boolean;
}
/** Written by the editor panel; the tab chip and the Velk menu read it. */
export const editorFolderState = writable<EditorFolderState>({ outside: false, folder: '', standard: '', dismissed: false });
export const EDITOR_FOLDER_SHOW = 'td-editor-folder-show';
export const EDITOR_FOLDER_BACK = 'td-editor-folder-back';

export type ContainerState = 'unknown' | 'running' | 'stopped' | 'starting' | 'restarting';
/** Written by the title bar, read by the tab menu. */
export const containerState = writable<ContainerState>('unknown');

export type WindowMode = 'webview' | 'vrix';
export const WINDOW_MODE_KEY = 'tessaren-window-mode';
function storedWindowMode(): WindowMode {
	try {
		return localStorage.getItem(WINDOW_MODE_KEY) === 'vrix' ? 'vrix' : 'webview';
	} catch {
		return 'webview';
	}
}
export const windowModeStore = writable<WindowMode>(storedWindowMode());
export function setWindowModeLocal(mode: WindowMode): void {
	windowModeStore.set(mode);
	try {
		localStorage.setItem(WINDOW_MODE_KEY, mode);
	} catch {
		// storage is best effort
	}
}

/** The menus of the title bar that UI actions open. */
export const projectMenuOpen = writable(false);
export const widgetMenuOpen = writable(false);

/** A data: URL as a Blob: base64 bodies decoded, any other body URL-decoded as text. */
export function dataUrlToBlob(dataUrl: string): Blob {
	const comma = typeof dataUrl === 'string' ? dataUrl.indexOf(',') : -1;
	if (!dataUrl.startsWith('data:') || comma < 0) throw new Error('not a data: URL');
	const head = dataUrl.slice(5, comma);
	const body = dataUrl.slice(comma + 1);
	const type = head.split(';')[0] || 'application/octet-stream';
	if (/;base64$/i.test(head)) {
		const raw = atob(body);
		const bytes = new Uint8Array(raw.length);
		for (let i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
		return new Blob([bytes], { type });
	}
	return new Blob([decodeURIComponent(body)], { type });
}
