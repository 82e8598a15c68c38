// Repository READMEs: Markdown to HTML, relative links pointed at the package library's file
// route, then sanitised. No frames and no frame attributes survive; media addresses must be
// http(s), relative, or a data: image.
import DOMPurify from 'dompurify';
import { marked } from 'marked';

const ABSOLUTE = /^(?:[a-z][a-z0-9+.-]*:|\/\/)/i;
const SAFE_MEDIA = /^(?:https?:|data:image\/)/i;

function rewrite(base: string, url: string): string {
	if (url.startsWith('/')) return `${base}/latest${url}`;
	return `${base}/latest/${url.replace(/^\.\//, '')}`;
}

const posterSvg = (label: string, play: boolean) =>
	'data:image/svg+xml,' +
	encodeURIComponent(
		`<svg xmlns="http://www.w3.org/2000/svg" width="640" height="360"><rect width="100%" height="100%" fill="#0d1117"/>` +
			(play ? '<polygon points="300,150 300,210 350,180" fill="#e6edf3"/>' : '') +
			`<text x="50%" y="${play ? 250 : 185}" fill="#8b949e" font-family="sans-serif" font-size="20" text-anchor="middle">${label}</text></svg>`
	);

export function parseReadmeWithUrls(markdown: string, owner?: string, repo?: string): string {
	const html = marked.parse(markdown ?? '', { async: false, gfm: true }) as string;
	const doc = new DOMParser().parseFromString(`<body>${html}</body>`, 'text/html');
	if (owner && repo) {
		const base = `/api/orvane/read-file/${encodeURIComponent(owner)}/${encodeURIComponent(repo)}`;
		for (const el of doc.querySelectorAll('img[src], video[src], source[src], audio[src], embed[src], iframe[src]')) {
			const src = el.getAttribute('src')!;
			if (!ABSOLUTE.test(src)) el.setAttribute('src', rewrite(base, src));
		}
		for (const a of doc.querySelectorAll('a[href]')) {
			const href = a.getAttribute('href')!;
			const last = href.split(/[?#]/)[0].split('/').pop() ?? '';
			if (!ABSOLUTE.test(href) && !href.startsWith('#') && last.includes('.')) a.setAttribute('href', rewrite(base, href));
		}
		for (const v of doc.querySelectorAll('video[poster]')) {
			const poster = v.getAttribute('poster')!;
			if (!ABSOLUTE.test(poster)) v.setAttribute('poster', rewrite(base, poster));
		}
	}
	for (const v of doc.querySelectorAll('video')) {
		if (!v.hasAttribute('preload')) v.setAttribute('preload', 'auto');
		if (!v.hasAttribute('poster')) {
			v.setAttribute('poster', posterSvg('Loading video...', false));
			v.setAttribute('data-ready-poster', posterSvg('Click to play', true));
		}
	}
	// Media may only come from the web, from this app, or be an inline image.
	for (const el of doc.querySelectorAll('[src], video[poster], [data-ready-poster]')) {
		for (const attr of ['src', 'poster', 'data-ready-poster']) {
			const v = el.getAttribute(attr);
			if (v !== null && ABSOLUTE.test(v) && !SAFE_MEDIA.test(v)) el.removeAttribute(attr);
		}
	}
	return DOMPurify.sanitize(doc.body.innerHTML, {
		ADD_TAGS: ['video', 'source', 'audio'],
		FORBID_TAGS: ['iframe', 'embed', 'object'],
		ADD_ATTR: ['src', 'href', 'type', 'alt', 'title', 'width', 'height', 'controls', 'autoplay', 'muted', 'loop', 'playsinline', 'preload', 'poster', 'data-ready-poster', 'data-poster-setup', 'align', 'valign', 'colspan', 'rowspan'],
		FORBID_ATTR: ['allow', 'allowfullscreen', 'frameborder', 'sandbox'],
		ADD_URI_SAFE_ATTR: ['poster', 'data-ready-poster'],
		ALLOW_DATA_ATTR: false
	});
}

/** Once per video: when it can play, its poster becomes the ready poster. */
export function setupVideoPosters(container: HTMLElement): void {
	for (const v of container.querySelectorAll('video')) {
		if (v.hasAttribute('data-poster-setup')) continue;
		v.setAttribute('data-poster-setup', '1');
		const ready = v.getAttribute('data-ready-poster');
		if (!ready) continue;
		const swap = () => v.setAttribute('poster', ready);
		if (v.readyState >= 3) swap();
		else {
			v.addEventListener('canplay', swap, { once: true });
			v.addEventListener('loadeddata', swap, { once: true });
		}
	}
}
