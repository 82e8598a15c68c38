// Custom tab icons arrive as data: URLs or SVG markup from the user (or a layout from elsewhere).
// SVG is rebuilt through DOMPurify's SVG profiles without images, @import rules or external url()
// references, and re-encoded as a base64 data: URL; raster images pass unchanged.
import DOMPurify from 'dompurify';

export const ICON_DATA_URL_MAX = 131072;
const RASTER = /^data:image\/(png|jpeg|gif|webp);base64,[a-z0-9+/=\s]+$/i;
const cache = new Map<string, string | null>();

function toBase64(text: string): string {
	const bytes = new TextEncoder().encode(text);
	let bin = '';
	for (const b of bytes) bin += String.fromCharCode(b);
	return btoa(bin);
}

function fromDataUrl(url: string): string | null {
	const comma = url.indexOf(',');
	if (comma < 0) return null;
	const head = url.slice(5, comma);
	const body = url.slice(comma + 1);
	try {
		if (/;base64$/i.test(head)) {
			const bin = atob(body);
			return new TextDecoder().decode(Uint8Array.from(bin, (c) => c.charCodeAt(0)));
		}
		return decodeURIComponent(body);
	} catch {
		return null;
	}
}

function cleanStyle(css: string): string {
	return css.replace(/@import[^;]*;?/gi, '').replace(/url\(\s*(['"]?)(?!#)[^)]*\1\s*\)/gi, 'none');
}

/** Sanitised SVG markup, or null when nothing of an SVG is left. */
export function sanitizeSvg(markup: string): string | null {
	const clean = DOMPurify.sanitize(markup, {
		USE_PROFILES: { svg: true, svgFilters: true },
		FORBID_TAGS: ['image', 'foreignObject', 'use', 'a', 'script'],
		FORBID_ATTR: ['href', 'xlink:href']
	});
	const doc = new DOMParser().parseFromString(clean, 'image/svg+xml');
	const svg = doc.documentElement;
	if (!svg || svg.nodeName.toLowerCase() !== 'svg' || doc.querySelector('parsererror')) return null;
	for (const style of svg.querySelectorAll('style')) style.textContent = cleanStyle(style.textContent ?? '');
	for (const el of svg.querySelectorAll('[style]')) el.setAttribute('style', cleanStyle(el.getAttribute('style') ?? ''));
	if (!svg.getAttribute('xmlns')) svg.setAttribute('xmlns', 'http://www.w3.org/2000/svg');
	return new XMLSerializer().serializeToString(svg);
}

/** A usable image URL for a custom icon, or null. Results are cached per input. */
export function safeIconUrl(input: string): string | null {
	if (cache.has(input)) return cache.get(input) ?? null;
	let out: string | null = null;
	const text = input.trim();
	if (text.length <= ICON_DATA_URL_MAX) {
		if (RASTER.test(text)) out = text;
		else {
			const markup = /^data:image\/svg\+xml/i.test(text) ? fromDataUrl(text) : /^\s*<svg[\s>]/i.test(text) ? text : null;
			const svg = markup === null ? null : sanitizeSvg(markup);
			out = svg ? `data:image/svg+xml;base64,${toBase64(svg)}` : null;
		}
	}
	if (cache.size > 200) cache.clear();
	cache.set(input, out);
	return out;
}
