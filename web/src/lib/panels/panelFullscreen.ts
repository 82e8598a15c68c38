// Full screen of a web-view panel: the panel becomes a dialog over the application instead of
// asking the page's Fullscreen API (which would take the whole window from the shell). The panel
// sits deep in the pane tree, and every ancestor that makes a stacking context would keep it under
// the panes drawn after it, so those are raised while it lasts; on Linux the clipping ancestors are
// opened too, so that no pane's overflow cuts the dialog off. Everything is put back as it was.

export const FULLSCREEN_Z = 9001;
export const ENTER_TITLE = 'Fullscreen this page (a 90% dialog over Tessaren; click outside, the button again, or Esc to exit)';
export const EXIT_TITLE = 'Exit fullscreen (Esc)';
export const BACKDROP_TITLE = 'Click outside to close (Esc)';

interface Change {
	el: HTMLElement;
	prop: string;
	value: string;
	priority: string;
}

function makesStackingContext(cs: CSSStyleDeclaration): boolean {
	const positioned = cs.position !== 'static' && cs.position !== '';
	return (
		cs.position === 'fixed' ||
		cs.position === 'sticky' ||
		(positioned && cs.zIndex !== 'auto' && cs.zIndex !== '') ||
		(cs.willChange !== undefined && /transform|opacity|filter|z-index/.test(cs.willChange)) ||
		(cs.transform !== '' && cs.transform !== 'none') ||
		(cs.filter !== '' && cs.filter !== 'none') ||
		(cs.opacity !== '' && Number(cs.opacity) < 1) ||
		cs.isolation === 'isolate' ||
		/paint|layout|strict|content/.test(cs.contain ?? '')
	);
}

const clips = (cs: CSSStyleDeclaration) => [cs.overflow, cs.overflowX, cs.overflowY].some((v) => v && v !== 'visible');

/** Where the dialog's top edge goes: 8 px below a shown update banner, and never above 5 % of the
 * window's height. */
export function fullscreenTop(doc: Document, height: number): number {
	let top = Math.round(height * 0.05);
	for (const banner of doc.querySelectorAll<HTMLElement>('[data-update-banner]')) {
		const r = banner.getBoundingClientRect();
		if (r.height > 0 && r.width > 0) top = Math.max(top, Math.round(r.bottom + 8));
	}
	return top;
}

export interface PanelFullscreen {
	/** Puts every changed style back and takes the backdrop away. */
	exit(): void;
}

/** Shows `panel` as a dialog over the application; `onBackdrop` runs on a click outside it. */
export function enterPanelFullscreen(panel: HTMLElement, opts: { linux: boolean; onBackdrop: () => void }): PanelFullscreen {
	const doc = panel.ownerDocument;
	const win = doc.defaultView ?? window;
	const changes: Change[] = [];
	const unstyled = new Set<HTMLElement>();
	const set = (el: HTMLElement, prop: string, value: string) => {
		if (!el.hasAttribute('style')) unstyled.add(el);
		changes.push({ el, prop, value: el.style.getPropertyValue(prop), priority: el.style.getPropertyPriority(prop) });
		el.style.setProperty(prop, value, 'important');
	};

	for (let a = panel.parentElement; a && a !== doc.body && a !== doc.documentElement; a = a.parentElement) {
		const cs = win.getComputedStyle(a);
		if (makesStackingContext(cs)) {
			if (cs.position === 'static' || cs.position === '') set(a, 'position', 'relative');
			set(a, 'z-index', String(FULLSCREEN_Z));
		}
		if (opts.linux && clips(cs)) set(a, 'overflow', 'visible');
	}

	const height = win.innerHeight;
	const top = fullscreenTop(doc, height);
	set(panel, 'position', 'fixed');
	set(panel, 'left', '5vw');
	set(panel, 'width', '90vw');
	set(panel, 'top', `${top}px`);
	set(panel, 'height', `${Math.max(120, Math.round(height * 0.95) - top)}px`);
	set(panel, 'z-index', String(FULLSCREEN_Z));
	set(panel, 'box-shadow', '0 12px 48px rgba(0, 0, 0, 0.45)');

	const backdrop = doc.createElement('div');
	backdrop.dataset.panelFullscreenBackdrop = '';
	backdrop.title = BACKDROP_TITLE;
	backdrop.style.cssText = `position:fixed;inset:0;z-index:${FULLSCREEN_Z - 1};background:rgba(0,0,0,0.55)`;
	backdrop.addEventListener('click', () => opts.onBackdrop());
	// Beside the panel, not on the body: the raised ancestors lift all they hold above the body's
	// other children, so a backdrop outside them would lie under the whole application.
	panel.parentElement ? panel.parentElement.insertBefore(backdrop, panel) : doc.body.appendChild(backdrop);

	let done = false;
	return {
		exit() {
			if (done) return;
			done = true;
			backdrop.remove();
			for (const c of changes.reverse()) {
				if (c.value) c.el.style.setProperty(c.prop, c.value, c.priority);
				else c.el.style.removeProperty(c.prop);
			}
			for (const el of unstyled) if (!el.style.length) el.removeAttribute('style');
		}
	};
}
