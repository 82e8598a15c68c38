// The web-view panels' frames as other code reaches them: a registry by tab id and the one way to
// post into a tab's page and wait for its answer. Posts go to the frame's own origin, and only
// messages from that frame count as its answer.
import { get } from 'svelte/store';
import { portStore } from '$lib/stores/portStore';

export interface FrameHandle {
	getFrame(): HTMLIFrameElement | null;
	whenLoaded(): Promise<void>;
	hasApplied(tokens: { navToken?: number; refreshToken?: number }): boolean;
}

const frames = new Map<string, FrameHandle>();

export function registerWebViewFrame(tabId: string, handle: FrameHandle): () => void {
	frames.set(tabId, handle);
	return () => {
		if (frames.get(tabId) === handle) frames.delete(tabId);
	};
}

export type PostResult =
	| { status: 'no_frame'; error: string }
	| { status: 'timeout'; id: unknown; phase: 'load' | 'reply' }
	| { status: 'replied'; id: unknown; reply: unknown }
	| { status: 'posted'; id: unknown };

export interface PostRequest {
	tabId: string;
	message: Record<string, unknown>;
	awaitReply?: { type: string; matchId?: boolean };
	timeoutMs?: number;
	tokens?: { navToken?: number; refreshToken?: number };
}

let nextId = 1_000_000;
const POLL_MS = 50;

/** The origin a frame's document has; "" when it has none a message could go to. */
export function frameOrigin(frame: HTMLIFrameElement): string {
	try {
		const o = new URL(frame.src).origin;
		return o === 'null' ? '' : o;
	} catch {
		return '';
	}
}

export async function postToWebView(req: PostRequest): Promise<PostResult> {
	const deadline = Date.now() + (req.timeoutMs ?? 10_000);
	const handle = frames.get(req.tabId);
	if (!handle) return { status: 'no_frame', error: `Web View tab '${req.tabId}' is not mounted in this window` };
	const message: Record<string, unknown> = { ...req.message };
	if (req.awaitReply && req.awaitReply.matchId !== false && message.id === undefined) message.id = nextId++;
	const id = message.id;
	const left = () => deadline - Date.now();
	const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));
	while (req.tokens && !handle.hasApplied(req.tokens)) {
		if (left() <= 0) return { status: 'timeout', id, phase: 'load' };
		await sleep(Math.min(POLL_MS, left()));
	}
	const loaded = await Promise.race([handle.whenLoaded().then(() => true), sleep(Math.max(0, left())).then(() => false)]);
	if (!loaded) return { status: 'timeout', id, phase: 'load' };
	const frame = handle.getFrame();
	const target = frame?.contentWindow;
	const origin = frame ? frameOrigin(frame) : '';
	if (!frame || !target || !origin) return { status: 'no_frame', error: `Web View tab '${req.tabId}' has no loaded iframe` };
	if (!req.awaitReply) {
		target.postMessage(message, origin);
		return { status: 'posted', id };
	}
	const want = req.awaitReply;
	return new Promise<PostResult>((resolve) => {
		const win = frame.ownerDocument.defaultView ?? window;
		const onMessage = (ev: MessageEvent) => {
			if (ev.source !== target || ev.origin !== origin) return;
			const data = ev.data as Record<string, unknown> | null;
			if (!data || typeof data !== 'object' || data.type !== want.type) return;
			if (want.matchId !== false && data.id !== id) return;
			finish({ status: 'replied', id, reply: data });
		};
		const timer = setTimeout(() => finish({ status: 'timeout', id, phase: 'reply' }), Math.max(0, left()));
		function finish(r: PostResult): void {
			clearTimeout(timer);
			win.removeEventListener('message', onMessage);
			resolve(r);
		}
		win.addEventListener('message', onMessage);
		target.postMessage(message, origin);
	});
}

const BASE32 = 'abcdefghijklmnopqrstuvwxyz234567';

/** Lower-case base32 (RFC 4648 alphabet, no padding) of a text's UTF-8 bytes. */
export function base32(text: string): string {
	let bits = 0;
	let value = 0;
	let out = '';
	for (const byte of new TextEncoder().encode(text)) {
		value = ((value << 8) | byte) & 0xffff;
		bits += 8;
		while (bits >= 5) {
			out += BASE32[(value >>> (bits - 5)) & 31];
			bits -= 5;
		}
	}
	if (bits > 0) out += BASE32[(value << (5 - bits)) & 31];
	return out;
}

/** The web-view proxy's address of a page: its origin as base32 labels under .wvp.localhost. */
export function proxiedUrl(url: string, proxyPort: number = get(portStore).proxy): string {
	let u: URL;
	try {
		u = new URL(url);
	} catch {
		return url;
	}
	if (u.protocol !== 'http:' && u.protocol !== 'https:') return url;
	const label = base32(u.origin).match(/.{1,60}/g)!.join('.');
	return `http://${label}.wvp.localhost:${proxyPort}${u.pathname}${u.search}${u.hash}`;
}

export const frameCountForTest = () => frames.size;
