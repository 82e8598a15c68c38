// The lab hardware (workcells) the main page can reach: the workcell list and which workcell is
// the current container's, the JSON-over-WebSocket client of one workcell, the moving camera's
// status with the requests it still owes answers, and the page's own table of such requests.
// The list comes from the cloud web app's workcell routes (inside the shell through the sign-in
// proxy, as the shell's own origin answers none of them); the socket goes to the workcell control
// service, whose address the native side reads from the cloud settings.
import { derived, get, writable, type Readable, type Writable } from 'svelte/store';
import { asRecord, type JsonRecord } from '$lib/bridge/payload';
import { isInsideShell } from '$lib/bridge';
import { controlRequest } from '$lib/api/control';
import { containerStore } from '$lib/api/containers';
import { cloudCall, type CloudAnswer } from '$lib/dialogs/cloudData';

export const BEXAL_API_BASE_URL = '/api/bexal-proxy';
export const WORKCELL_ORVANE_API_BASE_URL = '/api/orvane-proxy';
/** The container name of the desktop's own workspace, when no cloud container is current. */
export const LOCAL_CONTAINER_ID = 'tdlocal';

// ---- the client -------------------------------------------------------------------------------

export type WorkcellMessage = JsonRecord & { method?: string; id?: unknown };
type MessageCallback = (message: WorkcellMessage) => void;

const OPEN_TIMEOUT_MS = 5000;
const OPEN_POLL_MS = 50;
const RESPONSE_TIMEOUT_MS = 50_000;

function closeReason(code: number): string {
	if (code === 1006) return 'Connection lost - the workcell may be offline or unreachable';
	if (code === 1001) return 'Connection closed - endpoint is going away';
	if (code === 1002) return 'Connection closed due to protocol error';
	return 'WebSocket connection closed unexpectedly';
}

export class BexalClient {
	private socket: WebSocket | null = null;
	private readonly byMethod = new Map<string, Set<MessageCallback>>();
	private readonly messageCallbacks = new Set<MessageCallback>();

	constructor(
		readonly url: string,
		private readonly makeSocket: (url: string) => WebSocket = (u) => new WebSocket(u)
	) {}

	get isReady(): boolean {
		return this.socket !== null && this.socket.readyState === WebSocket.OPEN;
	}

	open(): Promise<void> {
		const current = this.socket;
		if (current && current.readyState === WebSocket.OPEN) return Promise.resolve();
		if (current && current.readyState === WebSocket.CONNECTING) {
			return new Promise((resolve, reject) => {
				const poll = setInterval(() => {
					if (this.socket !== current) {
						clearInterval(poll);
						reject(new Error('WebSocket was destroyed while connecting'));
					} else if (current.readyState === WebSocket.OPEN) {
						clearInterval(poll);
						resolve();
					} else if (current.readyState !== WebSocket.CONNECTING) {
						clearInterval(poll);
						reject(new Error('WebSocket connection failed'));
					}
				}, OPEN_POLL_MS);
			});
		}
		return new Promise((resolve, reject) => {
			let socket: WebSocket;
			try {
				socket = this.makeSocket(this.url);
			} catch (e) {
				reject(e instanceof Error ? e : new Error(String(e)));
				return;
			}
			this.socket = socket;
			let settled = false;
			const settle = (error?: Error) => {
				if (settled) return;
				settled = true;
				clearTimeout(timer);
				if (error) reject(error);
				else resolve();
			};
			const timer = setTimeout(() => {
				if (socket.readyState !== WebSocket.CONNECTING) return;
				settle(new Error('Connection timeout - the workcell took too long to respond'));
				socket.close();
			}, OPEN_TIMEOUT_MS);
			socket.onopen = () => settle();
			socket.onerror = () => settle(new Error('WebSocket connection error - check if the workcell is online and accessible'));
			socket.onclose = (ev) => settle(new Error(closeReason(ev.code)));
			socket.onmessage = (ev) => this.dispatch(ev.data);
		});
	}

	close(): void {
		const s = this.socket;
		this.socket = null;
		if (s) {
			s.onopen = null;
			s.onerror = null;
			s.onclose = null;
			s.onmessage = null;
			s.close();
		}
	}

	dispatch(text: unknown): void {
		if (typeof text !== 'string') return;
		let value: unknown;
		try {
			value = JSON.parse(text);
		} catch {
			return;
		}
		if (!value || typeof value !== 'object' || Array.isArray(value)) return;
		const message = value as WorkcellMessage;
		for (const cb of [...(this.byMethod.get('*') ?? [])]) cb(message);
		for (const cb of [...this.messageCallbacks]) cb(message);
		if (typeof message.method === 'string') for (const cb of [...(this.byMethod.get(message.method) ?? [])]) cb(message);
	}

	sendCommand(command: WorkcellMessage): void {
		if (!this.isReady || !this.socket) throw new Error('WebSocket is not connected');
		this.socket.send(JSON.stringify(command));
	}

	sendCommandAndWaitForResponse(command: WorkcellMessage): Promise<WorkcellMessage> {
		const method = String(command.method ?? '');
		return new Promise((resolve, reject) => {
			const done = (fn: () => void) => {
				clearTimeout(timer);
				this.unregisterCallback(method, onAnswer);
				fn();
			};
			const onAnswer: MessageCallback = (m) => {
				if (m.id === command.id) done(() => resolve(m));
			};
			const timer = setTimeout(() => done(() => reject(new Error(`Timeout waiting for response to command: ${method}`))), RESPONSE_TIMEOUT_MS);
			this.registerCallback(method, onAnswer);
			try {
				this.sendCommand(command);
			} catch (e) {
				done(() => reject(e));
			}
		});
	}

	registerCallback(method: string, cb: MessageCallback): void {
		const set = this.byMethod.get(method) ?? new Set();
		set.add(cb);
		this.byMethod.set(method, set);
	}

	unregisterCallback(method: string, cb: MessageCallback): void {
		this.byMethod.get(method)?.delete(cb);
	}

	registerMessageCallback(cb: MessageCallback): void {
		this.messageCallbacks.add(cb);
	}

	unregisterMessageCallback(cb: MessageCallback): void {
		this.messageCallbacks.delete(cb);
	}

	getRegisteredMethods(): string[] {
		return [...this.byMethod.entries()].filter(([, set]) => set.size > 0).map(([m]) => m);
	}
}

// ---- the workcells ------------------------------------------------------------------------------

export interface Workcell extends JsonRecord {
	id: string;
}

export const workcellStore: Writable<{ workcells: Workcell[]; loading: boolean; error: string | null; lastFetched: number | null }> = writable({
	workcells: [],
	loading: false,
	error: null,
	lastFetched: null
});
export const manualWorkcellId: Writable<string | null> = writable(null);
export const bexalClientStore: Writable<BexalClient | null> = writable(null);
export const workcellEstopped = writable(false);
export const workcellStatusData: Writable<unknown> = writable(null);

/** The id of the container the page works in: the cloud container's, else the desktop's own. */
export const currentContainerId: Readable<string> = derived(containerStore, (c) => c?.id || LOCAL_CONTAINER_ID);

const associationOf = (w: Workcell) => asRecord(asRecord(w.usbip_server).container_association);

export const connectedWorkcell: Readable<Workcell | null> = derived(
	[workcellStore, manualWorkcellId, currentContainerId],
	([s, manual, container]) =>
		(manual !== null ? s.workcells.find((w) => w.id === manual) : s.workcells.find((w) => associationOf(w).container_id === container)) ?? null
);
export const hasConnectedWorkcell = derived(connectedWorkcell, (w) => w !== null);
export const connectedWorkcellId = derived(connectedWorkcell, (w) => w?.id ?? null);
export const connectedWorkcellAssociation = derived(connectedWorkcell, (w) => (w ? associationOf(w) : null));
export const connectedWorkcellDevices = derived(connectedWorkcell, (w) => {
	const d = w ? asRecord(w.usbip_server).bound_devices : null;
	return Array.isArray(d) ? d : [];
});
export const connectedWorkcellCameras = derived(connectedWorkcell, (w) => {
	if (!w) return [];
	const devices = asRecord(w.camera_controller).devices;
	if (Array.isArray(devices)) {
		return devices.map((d) => {
			const r = asRecord(d);
			const whep = asRecord(r.stream).whep_url;
			return { kind: r.kind, stream_play_url: typeof whep === 'string' ? whep : '' };
		});
	}
	return Array.isArray(w.cameras) ? w.cameras : [];
});

type Call = (path: string, method: string, body?: unknown) => Promise<CloudAnswer>;

/** The cloud web app's route, through the sign-in proxy inside the shell. */
async function workcellRoute(path: string, method = 'GET', body?: unknown, call: Call = cloudCall): Promise<{ ok: boolean; status: number; data: unknown }> {
	if (isInsideShell()) {
		const a = await call(path, method, body);
		return { ok: a.ok, status: a.status ?? 0, data: a.data };
	}
	const res = await fetch(path, {
		method,
		credentials: 'include',
		headers: body === undefined ? undefined : { 'Content-Type': 'application/json' },
		body: body === undefined ? undefined : JSON.stringify(body)
	});
	const data = await res.json().catch(() => null);
	return { ok: res.ok, status: res.status, data };
}

const messageOf = (data: unknown, fallback = 'Unknown error') => {
	const r = asRecord(data);
	return typeof r.message === 'string' && r.message ? r.message : fallback;
};

export async function fetchWorkcells(call?: Call): Promise<Workcell[]> {
	workcellStore.update((s) => ({ ...s, loading: true }));
	try {
		const a = await workcellRoute(`${BEXAL_API_BASE_URL}/workcells`, 'GET', undefined, call);
		if (!a.ok) {
			const word = asRecord(a.data).error;
			throw new Error(typeof word === 'string' && word ? word : `Failed to fetch workcells: ${a.status}`);
		}
		const list = Array.isArray(a.data) ? (a.data.filter((w) => typeof asRecord(w).id === 'string') as Workcell[]) : [];
		workcellStore.set({ workcells: list, loading: false, error: null, lastFetched: Date.now() });
		return list;
	} catch (e) {
		const message = e instanceof Error ? e.message : String(e);
		console.error('Error fetching workcells:', e);
		workcellStore.update((s) => ({ ...s, loading: false, error: message }));
		throw e;
	}
}

const pause = (ms: number) => new Promise((r) => setTimeout(r, ms));

export async function associateWorkcell(workcellId: string, containerId: string, call?: Call): Promise<void> {
	const enc = encodeURIComponent;
	const list = get(workcellStore).workcells;
	const current = list.find((w) => w.id !== workcellId && associationOf(w).container_id === containerId);
	if (current) {
		const a = await workcellRoute(`${WORKCELL_ORVANE_API_BASE_URL}/workcells/${enc(current.id)}/association`, 'DELETE', undefined, call);
		if (!a.ok) throw new Error(messageOf(a.data, `Failed to disconnect from current workcell: ${a.status}`));
		await pause(200);
	}
	const target = list.find((w) => w.id === workcellId);
	const other = target ? associationOf(target).container_id : undefined;
	if (typeof other === 'string' && other && other !== containerId) {
		const a = await workcellRoute(`${WORKCELL_ORVANE_API_BASE_URL}/workcells/${enc(workcellId)}/association`, 'DELETE', undefined, call);
		if (!a.ok) throw new Error(messageOf(a.data, `Failed to remove existing association: ${a.status}`));
		await pause(200);
	}
	const a = await workcellRoute(`${WORKCELL_ORVANE_API_BASE_URL}/workcells/${enc(workcellId)}/association`, 'PUT', { container_id: containerId }, call);
	if (!a.ok) throw new Error(messageOf(a.data, `Failed to associate workcell: ${a.status}`));
	await fetchWorkcells(call);
}

export async function disassociateWorkcell(workcellId: string, call?: Call): Promise<void> {
	const a = await workcellRoute(`${WORKCELL_ORVANE_API_BASE_URL}/workcells/${encodeURIComponent(workcellId)}/association`, 'DELETE', undefined, call);
	if (!a.ok) throw new Error(messageOf(a.data, `Failed to disassociate workcell: ${a.status}`));
	await fetchWorkcells(call);
}

export function clearWorkcellStore(): void {
	workcellStore.set({ workcells: [], loading: false, error: null, lastFetched: null });
	manualWorkcellId.set(null);
}

/** The workcell control service's WebSocket base, or null when this deployment has none. */
export async function workcellServiceUrl(): Promise<string | null> {
	try {
		const a = asRecord(await controlRequest('/cloud/workcell', undefined, 'GET'));
		return a.ok === true && typeof a.workcell_url === 'string' && a.workcell_url ? a.workcell_url : null;
	} catch {
		return null;
	}
}

// ---- requests awaiting answers ----------------------------------------------------------------

interface Waiting {
	resolve: (v: unknown) => void;
	reject: (e: Error) => void;
	timeoutId: ReturnType<typeof setTimeout> | undefined;
}

const errorOf = (e: unknown) => new Error(typeof asRecord(e).message === 'string' ? String(asRecord(e).message) : String(e));

/** The page's table of requests sent on the workcell socket: request id to its waiter. */
export const inFlightRequests = new Map<string, Waiting>();

/** Settles the page's request the message answers; whether it was one. */
export function handleMessage(message: WorkcellMessage): boolean {
	const id = typeof message.id === 'string' ? message.id : null;
	const waiting = id !== null ? inFlightRequests.get(id) : undefined;
	if (!id || !waiting) return false;
	inFlightRequests.delete(id);
	clearTimeout(waiting.timeoutId);
	if (message.error !== undefined && message.error !== null) waiting.reject(errorOf(message.error));
	else waiting.resolve(message.data ?? message);
	return true;
}

export interface CameraStatus {
	hasReceivedStatus: boolean;
	position: unknown;
	lastUpdate: number | null;
	isLinked: boolean;
	lastInBoundsPosition: unknown;
	isInBounds: boolean;
	videoRotation: number;
}

const initialCamera = (): CameraStatus => ({
	hasReceivedStatus: false,
	position: null,
	lastUpdate: null,
	isLinked: false,
	lastInBoundsPosition: null,
	isInBounds: true,
	videoRotation: 0
});

function createMovingCameraStore() {
	const state = writable<CameraStatus>(initialCamera());
	const waiting = new Map<string, Waiting & { id: string; method: string; timestamp: number }>();
	const set = (patch: Partial<CameraStatus>) => state.update((s) => ({ ...s, ...patch }));
	return {
		subscribe: state.subscribe,
		updateStatus: (position: unknown) => set({ position, hasReceivedStatus: true, lastUpdate: Date.now() }),
		reset(): void {
			for (const w of waiting.values()) {
				clearTimeout(w.timeoutId);
				w.reject(new Error('Camera disconnected'));
			}
			waiting.clear();
			state.set(initialCamera());
		},
		hasStatus: () => get(state).hasReceivedStatus,
		registerRequest(id: string, method: string, timeoutMs = 30_000): Promise<unknown> {
			return new Promise((resolve, reject) => {
				const timeoutId = setTimeout(() => {
					waiting.delete(id);
					reject(new Error(`Request ${id} timed out after ${timeoutMs}ms`));
				}, timeoutMs);
				waiting.set(id, { id, method, timestamp: Date.now(), resolve, reject, timeoutId });
			});
		},
		handleMessage(message: WorkcellMessage): boolean {
			const id = typeof message.id === 'string' ? message.id : null;
			const w = id !== null ? waiting.get(id) : undefined;
			if (!id || !w) return false;
			waiting.delete(id);
			clearTimeout(w.timeoutId);
			if (message.error !== undefined && message.error !== null) w.reject(errorOf(message.error));
			else w.resolve(message);
			return true;
		},
		getInFlightCount: () => waiting.size,
		getInFlightRequestIds: () => [...waiting.keys()],
		cancelRequest(id: string): void {
			const w = waiting.get(id);
			if (!w) return;
			waiting.delete(id);
			clearTimeout(w.timeoutId);
			w.reject(new Error('Request cancelled'));
		},
		setLinked: (isLinked: boolean) => set({ isLinked }),
		setInBounds: (isInBounds: boolean) => set({ isInBounds }),
		setLastInBoundsPosition: (lastInBoundsPosition: unknown) => set({ lastInBoundsPosition }),
		setVideoRotation: (videoRotation: number) => set({ videoRotation })
	};
}

export const movingCameraStatus = createMovingCameraStore();
