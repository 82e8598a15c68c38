// A web-view tab's icon, read through the control API's web-view proxy, or the reverse proxy's port
// host for an app on this computer (a framed page of another origin cannot be read from here): the page's own icon link, else the usual icon files of its
// origin. Only images of 1 to 100,000 bytes are taken, and they are kept as data: URLs.
import { readableUrl } from '$lib/stores/portStore';

const IMAGE_TYPES = /^image\/(svg\+xml|png|x-icon|vnd\.microsoft\.icon|gif|jpeg|webp)\b/i;
const FALLBACKS = ['/favicon.svg', '/favicon.ico', '/favicon.png', '/apple-touch-icon.png'];
export const MAX_ICON_BYTES = 100_000;
const HTML_LIMIT = 64 * 1024;

const viaProxy = (url: string) => readableUrl(url);

function asDataUrl(bytes: Uint8Array, type: string): string {
	let bin = '';
	for (const b of bytes) bin += String.fromCharCode(b);
	return `data:${type.split(';')[0].trim()};base64,${btoa(bin)}`;
}

async function iconAt(url: string): Promise<string | null> {
	if (url.startsWith('data:image/')) return url;
	if (!/^https?:\/\//i.test(url)) return null;
	try {
		const res = await fetch(viaProxy(url));
		const type = res.headers.get('content-type') ?? '';
		if (!res.ok || !IMAGE_TYPES.test(type)) return null;
		const bytes = new Uint8Array(await res.arrayBuffer());
		if (bytes.length < 1 || bytes.length > MAX_ICON_BYTES) return null;
		return asDataUrl(bytes, type);
	} catch {
		return null;
	}
}

/** The icon links of a page's HTML, in document order. */
export function iconLinks(html: string, base: string): string[] {
	const out: string[] = [];
	for (const m of html.matchAll(/<link\b[^>]*>/gi)) {
		const tag = m[0];
		const rel = /\brel\s*=\s*["']?([^"'>]+)/i.exec(tag)?.[1]?.trim().toLowerCase() ?? '';
		if (!['icon', 'shortcut icon', 'apple-touch-icon'].includes(rel)) continue;
		const href = /\bhref\s*=\s*(?:"([^"]*)"|'([^']*)'|([^\s>]+))/i.exec(tag);
		const value = href?.[1] ?? href?.[2] ?? href?.[3];
		if (!value) continue;
		try {
			out.push(new URL(value, base).href);
		} catch {
			// not an address
		}
	}
	return out;
}

export async function resolveFavicon(pageUrl: string): Promise<string | null> {
	let origin: string;
	try {
		origin = new URL(pageUrl).origin;
	} catch {
		return null;
	}
	try {
		const res = await fetch(viaProxy(pageUrl));
		if (res.ok && /^text\/html\b/i.test(res.headers.get('content-type') ?? '')) {
			const html = (await res.text()).slice(0, HTML_LIMIT);
			for (const link of iconLinks(html, pageUrl)) {
				const icon = await iconAt(link);
				if (icon) return icon;
			}
		}
	} catch {
		// the files below may still answer
	}
	for (const path of FALLBACKS) {
		const icon = await iconAt(origin + path);
		if (icon) return icon;
	}
	return null;
}
