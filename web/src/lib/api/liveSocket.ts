// The app layout's live cloud socket: it follows the signed-in user, closing the connection of
// the previous user and opening one for the new user only outside the desktop shell. Inside the
// shell the connection is never made and its client is never loaded.
import { env } from '$lib/env';
import { socketIOStore, type SocketConnector } from './containers';

/** The cloud session's token from the page's cookies, when the page can read it. */
export function sessionCookieToken(cookies: string): string | undefined {
	for (const part of cookies.split(';')) {
		const at = part.indexOf('=');
		if (at < 0) continue;
		if (part.slice(0, at).trim() !== 'session') continue;
		const value = part.slice(at + 1).trim();
		try {
			return decodeURIComponent(value) || undefined;
		} catch {
			return value || undefined;
		}
	}
	return undefined;
}

export interface LiveSocketDeps {
	inShell: boolean;
	loadConnector?: () => Promise<SocketConnector>;
	url?: () => string;
	cookies?: () => string;
}

const loadSocketIo = async () => (await import('./socketIoConnector')).socketIoConnector;

/** A user-store subscriber that keeps the live socket on the signed-in user; `stop` closes it. */
export function followUser(deps: LiveSocketDeps) {
	let lastId: unknown = undefined;
	let held = false;
	let generation = 0;
	const load = deps.loadConnector ?? loadSocketIo;
	const url = deps.url ?? (() => env.PUBLIC_EXTERNAL_WSS_BASE_URL);
	const cookies = deps.cookies ?? (() => (typeof document === 'undefined' ? '' : document.cookie));
	const close = () => {
		generation += 1;
		if (held) socketIOStore.disconnect();
		held = false;
	};
	return {
		onUser(u: { id?: unknown } | null | undefined): void {
			const id = u?.id;
			if (id === lastId) return;
			if (lastId !== undefined) console.log('[auth] user changed:', lastId, '->', id);
			lastId = id;
			close();
			if (id === undefined || id === null) return;
			if (deps.inShell) {
				console.log('[Socket.IO] Skipped in desktop mode');
				return;
			}
			const mine = generation;
			void load().then(
				(connector) => {
					if (mine !== generation) return;
					held = true;
					socketIOStore.connect(url(), sessionCookieToken(cookies()), connector);
				},
				(e) => console.warn('[Socket.IO] client did not load:', e)
			);
		},
		stop: close
	};
}
