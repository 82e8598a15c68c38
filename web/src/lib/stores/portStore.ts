// The loopback port set of the running program and the base URLs built from it.
import { get, writable } from 'svelte/store';
import { invoke, isInsideShell } from '$lib/bridge';
import { asRecord } from '$lib/bridge/payload';

export interface Ports {
	code_server: number;
	proxy: number;
	control: number;
	cdp: number;
	hostname: string;
	/** The editor extension's port, when the program names one. */
	extension?: number;
}

export const DEFAULT_PORTS: Readonly<Ports> = Object.freeze({
	code_server: 7380,
	proxy: 47083,
	control: 47084,
	cdp: 47085,
	hostname: 'tessaren.localhost'
});

export const portStore = writable<Ports>({ ...DEFAULT_PORTS });

export const controlUrl = (ports: Ports = get(portStore)) => `http://127.0.0.1:${ports.control}`;
export const proxyUrl = (ports: Ports = get(portStore)) => `http://127.0.0.1:${ports.proxy}`;
export const codeServerUrl = (ports: Ports = get(portStore)) => `http://localhost:${ports.code_server}`;
/** The editor extension's base URL: the port the program names, 8821 (the product's) before it names one. */
export const extensionUrl = (ports: Ports = get(portStore)) => `http://127.0.0.1:${ports.extension ?? 8821}`;

/** Where our pages can read an address of another origin: an app on this computer through the
 * reverse proxy's port host, anything else through the control API's web-view proxy (which fetches
 * public addresses only). */
export function readableUrl(target: string, ports: Ports = get(portStore)): string {
	let u: URL;
	try {
		u = new URL(target);
	} catch {
		return `${controlUrl(ports)}/webview-proxy?url=${encodeURIComponent(target)}`;
	}
	if (u.protocol === 'http:' && u.port && ['localhost', '127.0.0.1', '[::1]'].includes(u.hostname)) {
		return `http://${u.port}.localhost:${ports.proxy}${u.pathname}${u.search}`;
	}
	return `${controlUrl(ports)}/webview-proxy?url=${encodeURIComponent(target)}`;
}

/** The page's own origin when it was served over HTTP(S), else the control API's. */
export function appPageOrigin(
	ports: Ports = get(portStore),
	origin: string = typeof location === 'undefined' ? '' : location.origin
): string {
	return /^https?:\/\//i.test(origin) ? origin : controlUrl(ports);
}

function port(value: unknown, fallback: number): number {
	return typeof value === 'number' && Number.isInteger(value) && value > 0 && value < 65536 ? value : fallback;
}

function toPorts(value: unknown): Ports {
	const rec = asRecord(value);
	return {
		code_server: port(rec.code_server, DEFAULT_PORTS.code_server),
		proxy: port(rec.proxy, DEFAULT_PORTS.proxy),
		control: port(rec.control, DEFAULT_PORTS.control),
		cdp: port(rec.cdp, DEFAULT_PORTS.cdp),
		hostname: typeof rec.hostname === 'string' ? rec.hostname : DEFAULT_PORTS.hostname,
		...(port(rec.extension, 0) ? { extension: port(rec.extension, 0) } : {})
	};
}

let loading: Promise<Ports> | null = null;

/** Loads the port set once per page; later calls (also after a failure) never ask again. */
export function initPorts(): Promise<Ports> {
	if (loading) return loading.then(() => get(portStore));
	loading = (async () => {
		if (!isInsideShell()) return { ...DEFAULT_PORTS };
		try {
			const ports = toPorts(await invoke('get_ports'));
			portStore.set(ports);
			return ports;
		} catch (err) {
			console.warn('[portStore] Failed to load ports from backend, using defaults:', err);
			return { ...DEFAULT_PORTS };
		}
	})();
	return loading;
}

/** Test hook: forget the loaded port set, as a new page load would. */
export function resetPortsForTest(): void {
	loading = null;
	portStore.set({ ...DEFAULT_PORTS });
}
