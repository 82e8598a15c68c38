// The hero deck beside the set-up panel's details: loaded once, only when the page has a GPU.
import { dockWiki } from '$lib/dock/stores';

const SOFTWARE = /Basic Render|SwiftShader|WARP|llvmpipe|Software/i;
let software: boolean | null = null;

/** Computed once per page: no context, or a software renderer, means no deck. */
export function rendersInSoftware(doc: Document = document): boolean {
	if (software !== null) return software;
	try {
		const canvas = doc.createElement('canvas');
		const opts = { failIfMajorPerformanceCaveat: true };
		const gl = (canvas.getContext('webgl2', opts) ?? canvas.getContext('webgl', opts)) as WebGLRenderingContext | null;
		if (!gl) software = true;
		else {
			const ext = gl.getExtension('WEBGL_debug_renderer_info');
			const name = String(gl.getParameter(ext ? ext.UNMASKED_RENDERER_WEBGL : gl.RENDERER) ?? '');
			software = SOFTWARE.test(name);
			gl.getExtension('WEBGL_lose_context')?.loseContext();
		}
	} catch {
		software = false;
	}
	return software;
}

/** Adds the deck's script once; the deck finds its images on the wiki service. */
export function ensureHeroDeck(doc: Document = document): void {
	(window as unknown as { __heroWikiBase?: string }).__heroWikiBase = dockWiki();
	if (customElements.get('hero-deck') || doc.querySelector('script[data-hero-deck]')) return;
	const s = doc.createElement('script');
	s.src = '/hero-deck.bundle.js';
	s.dataset.heroDeck = '';
	doc.head.appendChild(s);
}

/** The deck's "open-app" reaches the main window only with a web address. */
export function heroDeckEvents(node: HTMLElement) {
	const onOpen = (ev: Event) => {
		const url = (ev as CustomEvent).detail?.url;
		if (typeof url === 'string' && /^https?:\/\//i.test(url)) window.dispatchEvent(new CustomEvent('tessaren-open-url', { detail: url }));
	};
	node.addEventListener('open-app', onOpen);
	return { destroy: () => node.removeEventListener('open-app', onOpen) };
}

/** Test hook: a new page load. */
export function resetHeroDeckForTest(): void {
	software = null;
}
