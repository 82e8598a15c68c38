// The external web view's slot: where the native view lies over the pane and whether anything of
// this page covers it (the native view is drawn above the page, so it hides while covered).
export const SYNC_EVERY_MS = 150;
export const REPAINT_SYNCS = 16;

export function nativeKey(tabId: string, panelId: string): string {
	return tabId || panelId || `wv-${Math.random().toString(36).slice(2, 10)}`;
}

export const nativeLabel = (key: string) => `panelwv-${key.replace(/[^A-Za-z0-9]/g, '-')}`;

interface Box {
	left: number;
	top: number;
	width: number;
	height: number;
}

const overlap = (a: Box, b: Box) =>
	Math.min(a.left + a.width, b.left + b.width) - Math.max(a.left, b.left) > 1 &&
	Math.min(a.top + a.height, b.top + b.height) - Math.max(a.top, b.top) > 1;

const IGNORED = '.gutter, .resizer, [data-resizer], [data-dock-handle], [data-extwv-ignore]';
const OVERLAYS = '[role="tooltip"], .td-tooltip, [popover], .dock-preview, [data-covers-native]';

function shown(el: Element, win: Window): boolean {
	const cs = win.getComputedStyle(el);
	return cs.display !== 'none' && cs.visibility !== 'hidden' && cs.opacity !== '0';
}

/** True when an element of the page lies over the slot. */
export function slotCovered(slot: HTMLElement, doc: Document = slot.ownerDocument): boolean {
	const win = doc.defaultView!;
	const r = slot.getBoundingClientRect();
	for (const el of doc.querySelectorAll(OVERLAYS)) {
		if (slot.contains(el) || !shown(el, win)) continue;
		const b = el.getBoundingClientRect();
		if (b.width >= 2 && b.height >= 2 && overlap(b, r)) return true;
	}
	if (typeof doc.elementFromPoint !== 'function') return false;
	const inset = Math.max(1, Math.min(10, r.width / 4, r.height / 4));
	for (let i = 0; i < 6; i++) {
		for (let j = 0; j < 6; j++) {
			const x = r.left + inset + ((r.width - 2 * inset) * i) / 5;
			const y = r.top + inset + ((r.height - 2 * inset) * j) / 5;
			const hit = doc.elementFromPoint(x, y);
			if (hit && !slot.contains(hit) && !hit.closest(IGNORED)) return true;
		}
	}
	return false;
}

export interface SlotSignature {
	visible: boolean;
	x: number;
	y: number;
	w: number;
	h: number;
}

/** The slot's width up to the Dock Bar's edge tab where the tab lies over it (the tab is drawn on
 * the page, and a native view over it would hide it). */
export function widthBesideDockHandle(slot: HTMLElement, r: Box, doc: Document = slot.ownerDocument): number {
	const win = doc.defaultView!;
	let width = r.width;
	for (const handle of doc.querySelectorAll('[data-dock-handle]')) {
		// Laid out counts, even while the open rail keeps the tab see-through.
		if (slot.contains(handle) || win.getComputedStyle(handle).display === 'none') continue;
		const b = handle.getBoundingClientRect();
		if (b.width > 0 && b.height > 0 && overlap(b, r) && b.left > r.left) width = Math.min(width, b.left - r.left);
	}
	return width;
}

/** Where the native view goes; `zoomed`: the native side shows it full screen, so nothing of the
 * page counts as covering it. */
export function slotSignature(slot: HTMLElement, dragging: boolean, zoomed = false): SlotSignature {
	const r = slot.getBoundingClientRect();
	const displayed = slot.isConnected && r.width > 0 && r.height > 0;
	const visible = displayed && r.width > 2 && r.height > 2 && !dragging && (zoomed || !slotCovered(slot));
	const w = displayed ? widthBesideDockHandle(slot, r) : r.width;
	return { visible, x: Math.round(r.left), y: Math.round(r.top), w: Math.round(w), h: Math.round(r.height) };
}
