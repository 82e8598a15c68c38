// The kind of window a page runs in, told by the page's path once at creation.

export interface WindowKind {
	/** Tool windows: no overlays of the main window, quiet scroll bars, a fixed title. */
	bare: boolean;
	settingsWindow: boolean;
	annotateWindow: boolean;
	/** The document title the window sets; undefined leaves it to the page. */
	title?: string;
}

const BARE_WINDOWS: Record<string, string> = {
	'api-explorer': 'API Explorer',
	'dev-toolbar': 'Velk Dev Toolbar',
	'settings-window': 'Settings - Tessaren',
	'profile-window': 'Your Profile - Tessaren',
	'ports-window': 'Ports - Tessaren',
	'annotate-desktop': 'Velk Annotate'
};

/** A path names a window as "/name", "/name/" or ".../name.html". */
export function pathNames(path: string, name: string): boolean {
	return path === `/${name}` || path === `/${name}/` || path.endsWith(`/${name}.html`);
}

export function classifyWindow(path: string): WindowKind {
	for (const [name, title] of Object.entries(BARE_WINDOWS)) {
		if (pathNames(path, name)) {
			return {
				bare: true,
				settingsWindow: name === 'settings-window',
				annotateWindow: name === 'annotate-desktop',
				title
			};
		}
	}
	return { bare: false, settingsWindow: false, annotateWindow: false };
}

/**
 * Tool windows show their scroll bars only while something scrolls: the element that scrolls
 * carries the class "scrolling" until 650 ms after its last scroll event.
 */
export function installQuietScroll(doc: Document, quietMs = 650): () => void {
	doc.documentElement.classList.add('tbw-quiet-scroll');
	const timers = new Map<Element, ReturnType<typeof setTimeout>>();
	const onScroll = (ev: Event) => {
		const target = ev.target;
		const el = target instanceof Element ? target : target === doc ? doc.documentElement : null;
		if (!el) return;
		el.classList.add('scrolling');
		clearTimeout(timers.get(el));
		timers.set(
			el,
			setTimeout(() => {
				el.classList.remove('scrolling');
				timers.delete(el);
			}, quietMs)
		);
	};
	doc.addEventListener('scroll', onScroll, { capture: true, passive: true });
	return () => {
		doc.removeEventListener('scroll', onScroll, { capture: true });
		for (const t of timers.values()) clearTimeout(t);
		timers.clear();
	};
}
