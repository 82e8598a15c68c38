// The outline over the part of the window a native screenshot has just captured.
import { writable } from 'svelte/store';

export const screenshotFlash = writable<{ n: number; target: string; selector: string }>({ n: 0, target: '', selector: '' });
export function triggerScreenshotFlash(target = '', selector = ''): void {
	screenshotFlash.update((s) => ({ n: s.n + 1, target, selector }));
}

const EDITOR = ['vscode', 'editor', 'workbench', 'code'];
const WHOLE = ['full', 'window', 'shell', 'td', 'screen', 'setup-step', ''];

/** The element a flash outlines, or null for the whole window. */
export function flashElement(doc: Document, target: string, selector: string): Element | null {
	let el: Element | null = null;
	if (selector.trim()) {
		try {
			el = doc.querySelector(selector);
		} catch {
			el = null;
		}
	} else {
		const t = target.toLowerCase().replace(/["']/g, '');
		const frames = [...doc.querySelectorAll('iframe')];
		const bySrc = (part: string) => frames.find((f) => (f.getAttribute('src') ?? '').includes(part)) ?? null;
		if (EDITOR.includes(t)) el = bySrc('7380') ?? frames[0] ?? null;
		else if (t === 'wiki') el = bySrc('wiki');
		else if (!WHOLE.includes(t)) el = bySrc(t);
	}
	if (!el) return null;
	const r = el.getBoundingClientRect();
	return r.width > 2 && r.height > 2 ? el : null;
}
