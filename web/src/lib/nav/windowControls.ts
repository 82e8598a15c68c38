// The window functions of the title bar: zoom, fullscreen, the debug console.
import { invoke, windowOperation } from '$lib/bridge';

type ZoomGlobals = Window & { __tdZoom?: number };

export const currentZoom = (win: Window = window) => {
	const z = (win as ZoomGlobals).__tdZoom;
	return typeof z === 'number' && Number.isFinite(z) ? z : 1;
};

/** round(clamp(current + delta, 0.5, 3) x 10) / 10, stored and saved. */
export function stepZoom(delta: number | null, win: Window = window): number {
	const next = delta === null ? 1 : Math.round(Math.max(0.5, Math.min(3, currentZoom(win) + delta)) * 10) / 10;
	(win as ZoomGlobals).__tdZoom = next;
	void invoke('save_zoom_level', { level: next }).catch(() => {});
	return next;
}

let maximizedBeforeFullscreen = false;

export async function toggleFullscreen(doc: Document = document): Promise<{ fullscreen: boolean | null; error?: string }> {
	try {
		const full = (await windowOperation('isFullscreen')) === true;
		if (full) {
			await windowOperation('setFullscreen', { value: false });
			if (maximizedBeforeFullscreen) {
				await windowOperation('unmaximize');
				await windowOperation('maximize');
			}
			return { fullscreen: false };
		}
		maximizedBeforeFullscreen = (await windowOperation('isMaximized')) === true;
		if (maximizedBeforeFullscreen) await windowOperation('unmaximize');
		await windowOperation('setFullscreen', { value: true });
		return { fullscreen: true };
	} catch {
		try {
			if (doc.fullscreenElement) {
				await doc.exitFullscreen();
				return { fullscreen: false };
			}
			await doc.documentElement.requestFullscreen();
			return { fullscreen: true };
		} catch (err) {
			console.error('[EditorNav] fullscreen toggle failed:', err);
			return { fullscreen: null, error: err instanceof Error ? err.message : String(err) };
		}
	}
}

/** After the native side left fullscreen on its own: a window that was maximized is again. */
export function fullscreenLeft(): void {
	if (!maximizedBeforeFullscreen) return;
	setTimeout(() => {
		void windowOperation('unmaximize')
			.then(() => windowOperation('maximize'))
			.catch(() => {});
	}, 150);
}

export async function consoleVisible(): Promise<boolean> {
	try {
		return (await invoke('is_console_visible')) === true;
	} catch {
		return false;
	}
}

export async function toggleConsole(): Promise<{ consoleVisible: boolean }> {
	const visible = await consoleVisible();
	await invoke('toggle_console', { show: !visible });
	return { consoleVisible: !visible };
}
