// The one place that knows the desktop shell's page bridge object. Everything else talks to the
// native side through ./index.ts; if the shell's bridge changes, only this file does.
//
// The shell injects window.__TD_BRIDGE__ at document start into the top frame of its own pages:
//   invoke(cmd, args)             -> Promise of the command's JSON answer; rejects with a text
//   listen(event, handler)        -> Promise of a function that stops listening
//   once(event, handler)          -> the same, for the next event only
//   emit(event, payload)          -> to native listeners and every window
//   emitTo(label, event, payload) -> to native listeners and one window
//   windowLabel, webviewLabel     -> this page's labels
//   window.<operation>(args)      -> operations on this page's own window (close, hide, show ...)
// Handlers receive {event, payload, id, source}. The boot script in app.html repeats the global's
// name and the log_frontend_error call, since it runs before any module; a test keeps them in step.

export const BRIDGE_GLOBAL = '__TD_BRIDGE__';

export interface BridgeEvent<T = unknown> {
	event: string;
	payload: T;
	id?: number;
	/** Label of the window that emitted the event; empty for native events. */
	source?: string;
}

export interface PageBridge {
	invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
	listen(event: string, handler: (event: BridgeEvent) => void): Promise<() => void>;
	once(event: string, handler: (event: BridgeEvent) => void): Promise<() => void>;
	emit(event: string, payload?: unknown): Promise<unknown>;
	emitTo(label: string, event: string, payload?: unknown): Promise<unknown>;
	windowLabel?: string;
	webviewLabel?: string;
	window?: Record<string, (args?: Record<string, unknown>) => Promise<unknown>>;
}

/** The shell's bridge object, or undefined outside the shell. Looked up on every use. */
export function pageBridge(): PageBridge | undefined {
	if (typeof window === 'undefined') return undefined;
	const bridge = (window as unknown as Record<string, unknown>)[BRIDGE_GLOBAL];
	return bridge && typeof bridge === 'object' ? (bridge as PageBridge) : undefined;
}

/** True when the page runs inside the desktop shell. Asked each time, never cached. */
export function bridgePresent(): boolean {
	return pageBridge() !== undefined;
}
