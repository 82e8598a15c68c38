// Entry to the native side for page code. The page API module is imported on first use.
import type { EventHandler, Unlisten } from './shell';
import { bridgePresent } from './native';

export type { EventHandler, ShellEvent, Unlisten } from './shell';

/** True when the page runs inside the desktop shell (asked each time, never cached). */
export const isInsideShell = bridgePresent;

// Loaded once and the promise kept: later calls then settle within the same turn of the event
// loop instead of passing through the module loader each time.
let loaded: Promise<typeof import('./shell')> | undefined;
export const pageApi = () => (loaded ??= import('./shell'));

export async function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
	return (await pageApi()).invoke<T>(cmd, args);
}

export async function listen<T = unknown>(name: string, handler: EventHandler<T>): Promise<Unlisten> {
	return (await pageApi()).listen<T>(name, handler);
}

export async function once<T = unknown>(name: string, handler: EventHandler<T>): Promise<Unlisten> {
	return (await pageApi()).once<T>(name, handler);
}

export async function emit(name: string, payload: unknown = null): Promise<void> {
	return (await pageApi()).emit(name, payload);
}

export async function emitTo(target: string, name: string, payload: unknown = null): Promise<void> {
	return (await pageApi()).emitTo(target, name, payload);
}

/** The window label, or null when it cannot be read (callers treat null as the main window). */
export async function windowLabelOrNull(): Promise<string | null> {
	try {
		return (await pageApi()).currentWindowLabel();
	} catch {
		return null;
	}
}

export async function windowOperation(op: string, args?: Record<string, unknown>): Promise<unknown> {
	return (await pageApi()).windowOperation(op, args);
}

/** "td" is the main window; a label that cannot be read counts as the main window too. */
export const MAIN_WINDOW_LABEL = 'td';
export function isMainWindowLabel(label: string | null): boolean {
	return label === null || label === MAIN_WINDOW_LABEL;
}
