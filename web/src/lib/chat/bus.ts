// The chat's message bus: one WebSocket carrying JSON frames addressed by `method`. The client
// hands every frame to the wildcard callbacks and to those registered for exactly its method;
// the manager keeps one client per page and reopens it when the socket closed.
import { asRecord, type JsonRecord } from '$lib/bridge/payload';

export interface BusFrame {
	timestamp: number;
	source: string;
	agent: string;
	method: string;
	type: 'request' | 'response' | 'notification' | string;
	id?: string;
	tag?: unknown;
	data: JsonRecord;
}

export type FrameCallback = (frame: BusFrame) => void;

/** A frame from the wire, or null when it is not one (not JSON, no method, no data object). */
export function parseFrame(text: unknown): BusFrame | null {
	if (typeof text !== 'string') return null;
	let value: unknown;
	try {
		value = JSON.parse(text);
	} catch {
		return null;
	}
	const rec = asRecord(value);
	if (typeof rec.method !== 'string' || rec.method === '') return null;
	return {
		timestamp: typeof rec.timestamp === 'number' ? rec.timestamp : 0,
		source: typeof rec.source === 'string' ? rec.source : '',
		agent: typeof rec.agent === 'string' ? rec.agent : '',
		method: rec.method,
		type: typeof rec.type === 'string' ? rec.type : '',
		id: typeof rec.id === 'string' ? rec.id : undefined,
		tag: rec.tag ?? null,
		data: asRecord(rec.data)
	};
}

export class BusClient {
	private socket: WebSocket | null = null;
	private readonly byMethod = new Map<string, Set<FrameCallback>>();
	private readonly wildcard = new Set<FrameCallback>();

	constructor(
		readonly url: string,
		private readonly makeSocket: (url: string) => WebSocket = (u) => new WebSocket(u)
	) {}

	get isOpen(): boolean {
		return this.socket !== null && this.socket.readyState === WebSocket.OPEN;
	}

	get isClosed(): boolean {
		return this.socket === null || this.socket.readyState === WebSocket.CLOSED || this.socket.readyState === WebSocket.CLOSING;
	}

	connect(): Promise<void> {
		if (this.isOpen) return Promise.resolve();
		return new Promise((resolve, reject) => {
			let socket: WebSocket;
			try {
				socket = this.makeSocket(this.url);
			} catch (e) {
				reject(e instanceof Error ? e : new Error(String(e)));
				return;
			}
			this.socket = socket;
			socket.onopen = () => resolve();
			socket.onerror = () => reject(new Error('WebSocket connection failed'));
			socket.onclose = () => reject(new Error('WebSocket closed'));
			socket.onmessage = (ev) => this.dispatch(ev.data);
		});
	}

	dispatch(text: unknown): void {
		const frame = parseFrame(text);
		if (!frame) return;
		for (const cb of [...this.wildcard]) cb(frame);
		for (const cb of [...(this.byMethod.get(frame.method) ?? [])]) cb(frame);
	}

	on(method: string, cb: FrameCallback): () => void {
		if (method === '*') {
			this.wildcard.add(cb);
			return () => this.wildcard.delete(cb);
		}
		const set = this.byMethod.get(method) ?? new Set();
		set.add(cb);
		this.byMethod.set(method, set);
		return () => set.delete(cb);
	}

	sendCommand(frame: BusFrame): void {
		if (!this.isOpen || !this.socket) throw new Error('WebSocket is not connected');
		this.socket.send(JSON.stringify(frame));
	}

	close(): void {
		const s = this.socket;
		this.socket = null;
		if (s) {
			s.onclose = null;
			s.onerror = null;
			s.close();
		}
	}
}

const RETRY_COOLDOWN_MS = 500;

export class BusManager {
	private client: BusClient | null = null;
	private initialized = false;
	private lastAttempt = 0;

	constructor(
		private readonly url: () => Promise<string>,
		private readonly makeSocket?: (url: string) => WebSocket
	) {}

	async initialize(): Promise<void> {
		if (this.initialized && this.client?.isOpen) return;
		if (Date.now() - this.lastAttempt < RETRY_COOLDOWN_MS) await new Promise((r) => setTimeout(r, RETRY_COOLDOWN_MS));
		this.lastAttempt = Date.now();
		if (!this.client || this.client.isClosed) {
			this.client?.close();
			this.client = new BusClient(await this.url(), this.makeSocket);
		}
		this.initialized = false;
		await this.client.connect();
		this.initialized = true;
	}

	async getClient(): Promise<BusClient> {
		if (!this.isReady()) await this.initialize();
		return this.client as BusClient;
	}

	peekClient(): BusClient | null {
		return this.client;
	}

	isReady(): boolean {
		return this.initialized && this.client !== null && this.client.isOpen;
	}

	close(): void {
		this.client?.close();
		this.client = null;
		this.initialized = false;
	}
}
