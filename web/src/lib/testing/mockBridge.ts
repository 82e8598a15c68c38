// A scriptable stand-in for the desktop shell's page bridge (window.__TD_BRIDGE__), for page
// tests. It has the real bridge's shape: invoke answers with a JSON round-trip of the handler's
// value and rejects with a text; listen/once hand {event, payload, id, source} to handlers;
// emit reaches this page's listeners too, as the native side sends it to every window.
//
//   const bridge = installMockBridge({ windowLabel: 'td' });
//   bridge.handle('get_ports', () => ({ control: 5000, ... }));
//   bridge.refuse('log_frontend_error');
//   bridge.emit('td-toast', { message: 'hi' });
//   expect(bridge.callsTo('auth_proxy')).toEqual([{ path: '/x', method: 'GET', body: null }]);
//   bridge.uninstall();
import { BRIDGE_GLOBAL, type BridgeEvent, type PageBridge } from '$lib/bridge/native';

export type CommandHandler = (args: Record<string, unknown>) => unknown | Promise<unknown>;

export interface InvokeCall {
	cmd: string;
	args: Record<string, unknown>;
}

export interface MockBridgeOptions {
	/** Label of the page's window; null leaves it unreadable. Default "td". */
	windowLabel?: string | null;
	webviewLabel?: string | null;
	/** The window to install into; the test's global window by default. */
	win?: Window;
}

export interface MockBridge {
	/** Every invoke in order, refused ones included (window operations as "shell:window|<op>"). */
	readonly calls: InvokeCall[];
	/** The arguments of every call of one command. */
	callsTo(cmd: string): Record<string, unknown>[];
	/** Answers a command with the handler's value; a throw or rejection becomes the error text. */
	handle(cmd: string, handler: CommandHandler): MockBridge;
	/** Answers a command with a fixed value. */
	reply(cmd: string, value: unknown): MockBridge;
	/** Refuses a command as the capability check does. */
	refuse(cmd: string, message?: string): MockBridge;
	/** Delivers a native event to the page; `source` is the emitting window's label ("" for native). */
	emit(name: string, payload?: unknown, source?: string): void;
	/** Events the page emitted with emit / emitTo. */
	readonly emitted: { event: string; payload: unknown; target?: string }[];
	/** How many handlers listen to an event now. */
	listenerCount(name: string): number;
	setWindowLabel(label: string | null): void;
	/** Waits until every answer given so far has been taken by the page. */
	settle(): Promise<void>;
	uninstall(): void;
}

const WINDOW_OPERATIONS = [
	'close', 'hide', 'show', 'focus', 'minimize', 'unminimize', 'maximize', 'unmaximize',
	'toggle_maximize', 'is_maximized', 'is_fullscreen', 'set_fullscreen', 'set_title', 'start_dragging'
];

const errorText = (err: unknown) => (err instanceof Error ? err.message : typeof err === 'string' ? err : String(err));

export function installMockBridge(options: MockBridgeOptions = {}): MockBridge {
	const w = (options.win ?? window) as unknown as Record<string, unknown>;
	const handlers = new Map<string, CommandHandler>();
	const calls: InvokeCall[] = [];
	const emitted: { event: string; payload: unknown; target?: string }[] = [];
	const listeners = new Map<string, Map<number, (e: BridgeEvent) => void>>();
	const pending = new Set<Promise<unknown>>();
	let nextId = 1;
	let windowLabel: string | undefined;
	const webviewLabel = options.webviewLabel ?? undefined;

	const setWindowLabel = (label: string | null) => {
		windowLabel = label ?? undefined;
	};
	setWindowLabel(options.windowLabel === undefined ? 'td' : options.windowLabel);

	const dispatch = (event: string, payload: unknown, source: string) => {
		const set = listeners.get(event);
		if (!set) return;
		for (const [id, fn] of [...set]) {
			try {
				fn({ event, payload: structuredClone(payload), id, source });
			} catch (err) {
				console.error(`[bridge] listener of ${event} failed:`, err);
			}
		}
	};

	for (const op of WINDOW_OPERATIONS) handlers.set(`shell:window|${op}`, () => null);
	handlers.set('shell:event|emit', (args) => {
		emitted.push({ event: String(args.event), payload: args.payload });
		dispatch(String(args.event), args.payload, windowLabel ?? '');
		return null;
	});
	handlers.set('shell:event|emit_to', (args) => {
		const target = String(args.target);
		emitted.push({ event: String(args.event), payload: args.payload, target });
		if (target === windowLabel || target === webviewLabel) dispatch(String(args.event), args.payload, windowLabel ?? '');
		return null;
	});

	const invoke = (cmd: string, args?: Record<string, unknown>): Promise<unknown> => {
		let call: InvokeCall;
		try {
			// The real bridge sends JSON text; what cannot be written as JSON fails the same way.
			call = JSON.parse(JSON.stringify({ cmd: String(cmd), args: args ?? {} }));
		} catch (err) {
			return Promise.reject(errorText(err));
		}
		calls.push(call);
		const p = (async () => {
			const handler = handlers.get(call.cmd);
			if (!handler) throw `command ${call.cmd} not found`;
			try {
				const value = await handler(call.args);
				return value === undefined ? null : JSON.parse(JSON.stringify(value));
			} catch (err) {
				throw errorText(err);
			}
		})();
		pending.add(p);
		p.then(() => pending.delete(p), () => pending.delete(p));
		return p;
	};

	const addListener = (event: string, fn: (e: BridgeEvent) => void) => {
		const id = nextId++;
		if (!listeners.has(event)) listeners.set(event, new Map());
		listeners.get(event)!.set(id, fn);
		return () => {
			const set = listeners.get(event);
			set?.delete(id);
			if (set?.size === 0) listeners.delete(event);
		};
	};

	const windowOps: Record<string, (args?: Record<string, unknown>) => Promise<unknown>> = {};
	for (const op of WINDOW_OPERATIONS) {
		windowOps[op.replace(/_([a-z])/g, (_, c: string) => c.toUpperCase())] = (args) => invoke(`shell:window|${op}`, args);
	}

	const pageBridge: PageBridge = {
		invoke,
		listen: (event, handler) => Promise.resolve(addListener(String(event), handler)),
		once: (event, handler) => {
			const stop = addListener(String(event), (e) => {
				stop();
				handler(e);
			});
			return Promise.resolve(stop);
		},
		emit: (event, payload) => invoke('shell:event|emit', { event: String(event), payload: payload ?? null }),
		emitTo: (label, event, payload) =>
			invoke('shell:event|emit_to', { target: String(label), event: String(event), payload: payload ?? null }),
		get windowLabel() {
			return windowLabel;
		},
		get webviewLabel() {
			return webviewLabel;
		},
		window: windowOps
	};

	const hadBefore = Object.prototype.hasOwnProperty.call(w, BRIDGE_GLOBAL);
	const before = w[BRIDGE_GLOBAL];
	Object.defineProperty(w, BRIDGE_GLOBAL, { value: pageBridge, configurable: true, writable: false, enumerable: false });

	const mock: MockBridge = {
		calls,
		emitted,
		callsTo: (cmd) => calls.filter((c) => c.cmd === cmd).map((c) => c.args),
		handle(cmd, fn) {
			handlers.set(cmd, fn);
			return mock;
		},
		reply(cmd, value) {
			return mock.handle(cmd, () => value);
		},
		refuse(cmd, message = `${cmd} not allowed. Command not found`) {
			return mock.handle(cmd, () => {
				throw message;
			});
		},
		emit(name, payload = null, source = '') {
			dispatch(name, payload, source);
		},
		listenerCount: (name) => listeners.get(name)?.size ?? 0,
		setWindowLabel,
		async settle() {
			for (let i = 0; i < 20 && pending.size > 0; i++) {
				await Promise.allSettled([...pending]);
				await new Promise((r) => setTimeout(r, 0));
			}
			await new Promise((r) => setTimeout(r, 0));
		},
		uninstall() {
			if (hadBefore) Object.defineProperty(w, BRIDGE_GLOBAL, { value: before, configurable: true, writable: false });
			else delete w[BRIDGE_GLOBAL];
		}
	};
	return mock;
}
