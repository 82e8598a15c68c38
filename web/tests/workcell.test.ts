// The workcell stores and client and the panel workspace's workcell connection, over a scripted
// socket: which workcell is the container's, why an open fails, and a workcell that changes or
// goes while the connection is made.
import { get, writable } from 'svelte/store';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { BexalClient, bexalClientStore, connectedWorkcell, manualWorkcellId, movingCameraStatus, workcellStore, type Workcell } from '$lib/main/workcell';
import { NO_WORKCELL, WORKCELL_REMOVED, createWorkcellConnection } from '$lib/panels/workcellConnection';

class FakeSocket {
	static last: FakeSocket[] = [];
	readyState = 0;
	onopen: (() => void) | null = null;
	onerror: (() => void) | null = null;
	onclose: ((ev: { code: number }) => void) | null = null;
	onmessage: ((ev: { data: unknown }) => void) | null = null;
	sent: string[] = [];
	constructor(readonly url: string) {
		FakeSocket.last.push(this);
	}
	open() {
		this.readyState = 1;
		this.onopen?.();
	}
	fail(code: number) {
		this.readyState = 3;
		this.onclose?.({ code });
	}
	send(t: string) {
		this.sent.push(t);
	}
	close() {
		this.readyState = 3;
	}
}
const client = (url: string) => new BexalClient(url, (u) => new FakeSocket(u) as unknown as WebSocket);
const wc = (id: string, container = 'tdlocal'): Workcell => ({ id, usbip_server: { container_association: { container_id: container } } });

afterEach(() => {
	FakeSocket.last = [];
	vi.useRealTimers();
	workcellStore.set({ workcells: [], loading: false, error: null, lastFetched: null });
	manualWorkcellId.set(null);
});

describe('the workcell client and stores', () => {
	it.each([
		[1006, 'Connection lost - the workcell may be offline or unreachable'],
		[1001, 'Connection closed - endpoint is going away'],
		[1002, 'Connection closed due to protocol error'],
		[1011, 'WebSocket connection closed unexpectedly']
	])('a socket closed with %i before it opened fails with its reason', async (code, reason) => {
		const c = client('ws://lab/workcells/a/ws');
		const opening = c.open();
		FakeSocket.last[0].fail(code);
		await expect(opening).rejects.toThrow(reason);
	});

	it('gives up after 5 s of connecting, and answers a command by its id', async () => {
		vi.useFakeTimers();
		const slow = client('ws://lab/x');
		const opening = slow.open();
		const failed = expect(opening).rejects.toThrow('Connection timeout - the workcell took too long to respond');
		await vi.advanceTimersByTimeAsync(5000);
		await failed;
		const c = client('ws://lab/y');
		const open = c.open();
		FakeSocket.last[1].open();
		await open;
		const answer = c.sendCommandAndWaitForResponse({ method: '/arm/home', id: 'r1' });
		c.dispatch(JSON.stringify({ method: '/arm/home', id: 'other' }));
		c.dispatch(JSON.stringify({ method: '/arm/home', id: 'r1', data: { ok: true } }));
		await expect(answer).resolves.toMatchObject({ id: 'r1', data: { ok: true } });
		expect(JSON.parse(FakeSocket.last[1].sent[0])).toEqual({ method: '/arm/home', id: 'r1' });
	});

	it("takes the picked workcell, else the one associated with the container", () => {
		workcellStore.set({ workcells: [wc('a', 'cloud-1'), wc('b')], loading: false, error: null, lastFetched: 1 });
		expect(get(connectedWorkcell)?.id).toBe('b');
		manualWorkcellId.set('a');
		expect(get(connectedWorkcell)?.id).toBe('a');
	});
});

describe('the panel workspace connection', () => {
	const make = (workcell: ReturnType<typeof writable<Workcell | null>>, lines: string[]) =>
		createWorkcellConnection({
			serviceUrl: async () => 'ws://lab/',
			workcell,
			readList: async () => undefined,
			listLoaded: () => true,
			makeClient: client,
			log: (l) => lines.push(l)
		});

	it('connects to the workcell, feeds the camera, and says so when it is removed', async () => {
		const workcell = writable<Workcell | null>(wc('a'));
		const lines: string[] = [];
		const conn = make(workcell, lines);
		const started = conn.start();
		await vi.waitFor(() => expect(FakeSocket.last).toHaveLength(1));
		expect(FakeSocket.last[0].url).toBe('ws://lab/workcells/a/ws');
		FakeSocket.last[0].open();
		await started;
		expect(get(bexalClientStore)).toBe(conn.client());
		FakeSocket.last[0].onmessage?.({ data: JSON.stringify({ method: '/camera/status', data: { x: 1 } }) });
		expect(get(movingCameraStatus)).toMatchObject({ hasReceivedStatus: true, position: { x: 1 } });
		workcell.set(null);
		expect(get(conn.message)).toBe(WORKCELL_REMOVED);
		expect(get(bexalClientStore)).toBeNull();
		expect(lines).toEqual(['[workcell] connected to workcell a', `[workcell] ${WORKCELL_REMOVED}`]);
		conn.destroy();
	});

	it('drops a connection whose workcell changed while it was made, and names a failed one', async () => {
		const workcell = writable<Workcell | null>(wc('a'));
		const lines: string[] = [];
		const conn = make(workcell, lines);
		const started = conn.start();
		await vi.waitFor(() => expect(FakeSocket.last).toHaveLength(1));
		workcell.set(wc('b'));
		FakeSocket.last[0].open();
		await vi.waitFor(() => expect(FakeSocket.last).toHaveLength(2));
		expect(FakeSocket.last[0].readyState).toBe(3);
		expect(FakeSocket.last[1].url).toBe('ws://lab/workcells/b/ws');
		FakeSocket.last[1].fail(1006);
		await started;
		await vi.waitFor(() => expect(get(conn.message)).toBe('Failed to connect to workcell b: Connection lost - the workcell may be offline or unreachable'));
		expect(get(bexalClientStore)).toBeNull();
		conn.destroy();
	});

	it('without a workcell says the container has none, and without the service does nothing', async () => {
		const lines: string[] = [];
		const conn = make(writable<Workcell | null>(null), lines);
		await conn.start();
		expect(get(conn.message)).toBe(NO_WORKCELL);
		const read = vi.fn(async () => undefined);
		const none = createWorkcellConnection({ serviceUrl: async () => null, readList: read, listLoaded: () => false, makeClient: client });
		await none.start();
		expect(read).not.toHaveBeenCalled();
		expect(FakeSocket.last).toHaveLength(0);
	});
});
