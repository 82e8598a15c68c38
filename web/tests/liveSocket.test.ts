import { createServer, type Server as HttpServer } from 'node:http';
import type { AddressInfo } from 'node:net';
import { get } from 'svelte/store';
import { Server } from 'socket.io';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { socketIOStore, type LiveSocket, type SocketConnector } from '$lib/api/containers';
import { followUser, sessionCookieToken } from '$lib/api/liveSocket';
import { socketIoConnector } from '$lib/api/socketIoConnector';

// A Socket.IO server on loopback standing in for the cloud's: it records each connection's
// token and the events it receives, and answers "authenticated" to a known token.
let http: HttpServer;
let io: Server;
let url: string;
let seen: { token: unknown; events: [string, unknown][] }[];

beforeEach(async () => {
	seen = [];
	http = createServer();
	io = new Server(http);
	io.on('connection', (s) => {
		const rec = { token: s.handshake.auth?.token, events: [] as [string, unknown][] };
		seen.push(rec);
		s.onAny((event, data) => rec.events.push([event, data]));
		if (rec.token === 'T1') s.emit('authenticated');
		if (rec.token === 'bad') s.emit('error', { message: 'token expired' });
		if (rec.token === 'quiet') s.emit('error', 'no message');
	});
	await new Promise<void>((r) => http.listen(0, '127.0.0.1', r));
	url = `http://127.0.0.1:${(http.address() as AddressInfo).port}`;
});
afterEach(async () => {
	socketIOStore.disconnect();
	await new Promise<void>((r) => io.close(() => r()));
});

describe('the live cloud socket over Socket.IO', () => {
	it('authenticates with the session token, joins and leaves rooms, and resets on disconnect', async () => {
		expect(socketIOStore.joinRoom('p1')).toBe(false);
		socketIOStore.connect(url, 'T1', socketIoConnector);
		expect(get(socketIOStore).status).toBe('connecting');
		await vi.waitFor(() => expect(get(socketIOStore).status).toBe('authenticated'));
		expect(seen.map((s) => s.token)).toEqual(['T1']);
		expect(socketIOStore.joinRoom('p1')).toBe(true);
		expect(socketIOStore.leaveRoom('p1')).toBe(true);
		expect(socketIOStore.emit('ping_me', { n: 1 })).toBe(true);
		await vi.waitFor(() => expect(seen[0].events).toHaveLength(3));
		expect(seen[0].events).toEqual([
			['join_room', { type: 'join_room', project_id: 'p1' }],
			['leave_room', { type: 'leave_room', project_id: 'p1' }],
			['ping_me', { n: 1 }]
		]);
		socketIOStore.disconnect();
		expect(get(socketIOStore)).toEqual({ status: 'disconnected', error: null, socket: null });
		expect(socketIOStore.emit('late', 1)).toBe(false);
		await vi.waitFor(() => expect(io.of('/').sockets.size).toBe(0));
	});

	it.each([
		['bad', 'token expired'],
		['quiet', 'Unknown server error']
	])('a server error with token %s reads %s', async (token, error) => {
		socketIOStore.connect(url, token, socketIoConnector);
		await vi.waitFor(() => expect(get(socketIOStore)).toMatchObject({ status: 'error', error }));
	});

	it('handlers registered with on hear server events until off removes them all', async () => {
		const heard: unknown[] = [];
		socketIOStore.connect(url, undefined, socketIoConnector);
		await vi.waitFor(() => expect(get(socketIOStore).status).toBe('connected'));
		expect(seen[0].token).toBeUndefined();
		socketIOStore.on('news', (d) => heard.push(d));
		io.emit('news', { a: 1 });
		await vi.waitFor(() => expect(heard).toEqual([{ a: 1 }]));
		socketIOStore.off('news');
		io.emit('news', { a: 2 });
		socketIOStore.emit('flush', null);
		await vi.waitFor(() => expect(seen[0].events.map((e) => e[0])).toContain('flush'));
		expect(heard).toEqual([{ a: 1 }]);
	});

	it('a refused connection is an error, and the server going away reads disconnected', async () => {
		socketIOStore.connect(url, 'T1', socketIoConnector);
		await vi.waitFor(() => expect(get(socketIOStore).status).toBe('authenticated'));
		io.disconnectSockets(true);
		await vi.waitFor(() => expect(get(socketIOStore).status).toBe('disconnected'));
		socketIOStore.connect('http://127.0.0.1:1', 'T1', socketIoConnector);
		await vi.waitFor(() => expect(get(socketIOStore).status).toBe('error'));
		expect(get(socketIOStore).error).toBeInstanceOf(Error);
	});
});

describe('the layout keeps the live socket on the signed-in user', () => {
	const opened: { url: string; token: unknown }[] = [];
	let closed = 0;
	const fake: SocketConnector = (u, o) => {
		opened.push({ url: u, token: o.auth?.token });
		const s: LiveSocket = { emit() {}, on() {}, off() {}, close: () => void closed++ };
		return s;
	};
	beforeEach(() => {
		opened.length = 0;
		closed = 0;
	});

	it.each([
		['session=abc%3D; other=1', 'abc='],
		['other=1;  session=tok ', 'tok'],
		['sessionx=1', undefined],
		['', undefined]
	])('cookies %j give the token %j', (cookies, token) => expect(sessionCookieToken(cookies)).toBe(token));

	it('outside the shell it opens one connection per user and closes the last one', async () => {
		const loads = vi.fn(async () => fake);
		const live = followUser({ inShell: false, loadConnector: loads, url: () => 'wss://cloud.test', cookies: () => 'session=S1' });
		live.onUser(null);
		live.onUser({ id: 'u1' });
		live.onUser({ id: 'u1' });
		await vi.waitFor(() => expect(opened).toEqual([{ url: 'wss://cloud.test', token: 'S1' }]));
		live.onUser({ id: 'u2' });
		await vi.waitFor(() => expect(opened).toHaveLength(2));
		expect(closed).toBe(1);
		live.stop();
		expect(closed).toBe(2);
		expect(loads).toHaveBeenCalledTimes(2);
	});

	it('inside the shell it never loads the client nor opens a connection', async () => {
		const log = vi.spyOn(console, 'log').mockImplementation(() => {});
		const loads = vi.fn(async () => fake);
		const live = followUser({ inShell: true, loadConnector: loads });
		live.onUser({ id: 'u1' });
		live.onUser({ id: 'u2' });
		await new Promise((r) => setTimeout(r, 0));
		expect(loads).not.toHaveBeenCalled();
		expect(opened).toEqual([]);
		expect(get(socketIOStore).status).toBe('disconnected');
		expect(log.mock.calls.filter((c) => c[0] === '[Socket.IO] Skipped in desktop mode')).toHaveLength(2);
		log.mockRestore();
		live.stop();
	});
});
