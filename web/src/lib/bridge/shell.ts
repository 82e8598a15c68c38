// The page API of the desktop shell: invoke commands, page events, the window label and the
// operations on the page's own window. Loaded lazily through ./index.ts so that pages which never
// call the native side never load it.
import { pageBridge, type BridgeEvent, type PageBridge } from './native';

export type ShellEvent<T = unknown> = BridgeEvent<T>;
export type EventHandler<T = unknown> = (event: ShellEvent<T>) => void;
export type Unlisten = () => void;

function bridge(what: string): PageBridge {
	const b = pageBridge();
	if (!b) throw new Error(`not inside the desktop shell (${what})`);
	return b;
}

function asError(err: unknown): Error {
	if (err instanceof Error) return err;
	return new Error(typeof err === 'string' ? err : String(err));
}

/** Calls a native command. Rejects with an Error carrying the shell's text when it is refused or fails. */
export async function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
	try {
		return (await bridge(cmd).invoke(cmd, args)) as T;
	} catch (err) {
		throw asError(err);
	}
}

/** Listens to a page event; the returned function stops listening (calling it twice is harmless). */
export async function listen<T = unknown>(name: string, handler: EventHandler<T>): Promise<Unlisten> {
	return bridge(name).listen(name, handler as EventHandler);
}

/** Listens for the next delivery of an event only. */
export async function once<T = unknown>(name: string, handler: EventHandler<T>): Promise<Unlisten> {
	return bridge(name).once(name, handler as EventHandler);
}

/** Emits a page event to every window (this page's listeners included). */
export async function emit(name: string, payload: unknown = null): Promise<void> {
	try {
		await bridge(name).emit(name, payload);
	} catch (err) {
		throw asError(err);
	}
}

/** Emits a page event to the window or web view with one label. */
export async function emitTo(target: string, name: string, payload: unknown = null): Promise<void> {
	try {
		await bridge(name).emitTo(target, name, payload);
	} catch (err) {
		throw asError(err);
	}
}

/** The label of this page's native window. Throws when the shell does not tell it. */
export function currentWindowLabel(): string {
	const label = bridge('window label').windowLabel;
	if (typeof label !== 'string') throw new Error('window label is not available');
	return label;
}

/** The label of this page's web view. Throws when the shell does not tell it. */
export function currentWebviewLabel(): string {
	const label = bridge('web view label').webviewLabel;
	if (typeof label !== 'string') throw new Error('web view label is not available');
	return label;
}

/** Runs an operation on this page's own window ("close", "hide", "show", "focus", "setTitle" ...). */
export async function windowOperation(op: string, args?: Record<string, unknown>): Promise<unknown> {
	const fn = bridge(op).window?.[op];
	if (typeof fn !== 'function') throw new Error(`window operation ${op} is not available`);
	try {
		return await fn(args);
	} catch (err) {
		throw asError(err);
	}
}
