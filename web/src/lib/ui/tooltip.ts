// Hover tooltips (also on keyboard focus). At most one shows at a time; it lives in the nearest
// open dialog that holds the anchor, else in the body.
import { escapeHtml, richTextFragment } from '$lib/richText';

export const HOVER_DELAY_MS = 800;
const GAP = 6;
const EDGE = 8;

export type TooltipText = string | { html: string };
// A tip may also be worked out when it shows: what it says is read then, and a list of many
// anchors builds none of its tips up front.
export type TooltipSource = TooltipText | (() => TooltipText);

export interface Box {
	left: number;
	top: number;
	width: number;
	height: number;
}

/** Where a tip of `tip` size goes for an anchor `a` in a viewport of `vw` x `vh`. */
export function placeTooltip(a: Box, tip: { width: number; height: number }, vw: number, vh: number): { left: number; top: number; above: boolean } {
	const roomAbove = a.top;
	const roomBelow = vh - (a.top + a.height);
	const above = roomAbove >= tip.height + 14 || roomAbove >= roomBelow;
	const rawTop = above ? a.top - GAP - tip.height : a.top + a.height + GAP;
	const rawLeft = a.left + a.width / 2 - tip.width / 2;
	const clamp = (v: number, size: number, max: number) => Math.max(EDGE, Math.min(v, max - EDGE - size));
	return { left: clamp(rawLeft, tip.width, vw), top: clamp(rawTop, tip.height, vh), above };
}

let current: HTMLElement | null = null;
let pending: ReturnType<typeof setTimeout> | null = null;
let suppressed = false;

function hideAll(): void {
	if (pending) clearTimeout(pending);
	pending = null;
	current?.remove();
	current = null;
}

export function setTooltipsSuppressed(on: boolean): void {
	suppressed = on;
	if (on) hideAll();
}

function show(anchor: HTMLElement, source: TooltipSource): void {
	hideAll();
	if (suppressed) return;
	const text = typeof source === 'function' ? source() : source;
	const rich = typeof text === 'object' && text !== null;
	if (!rich && !String(text ?? '').trim()) return;
	const doc = anchor.ownerDocument;
	const tip = doc.createElement('div');
	tip.className = rich ? 'td-tooltip td-tooltip-rich' : 'td-tooltip';
	tip.setAttribute('role', 'tooltip');
	// Rich tips keep only inline formatting; callers escape what they insert (escapeHtml).
	if (rich) tip.appendChild(richTextFragment(text.html, doc));
	else tip.textContent = String(text);
	const host = anchor.closest('dialog[open]') ?? doc.body;
	host.appendChild(tip);
	const r = anchor.getBoundingClientRect();
	const view = doc.defaultView!;
	const pos = placeTooltip(r, { width: tip.offsetWidth, height: tip.offsetHeight }, view.innerWidth, view.innerHeight);
	tip.style.left = `${Math.round(pos.left)}px`;
	tip.style.top = `${Math.round(pos.top)}px`;
	current = tip;
}

/** Element action: a tooltip after a hover of 800 ms, at once on keyboard focus. */
export function tooltip(node: HTMLElement, text: TooltipSource) {
	let value = text;
	node.removeAttribute('title');
	const enter = () => {
		hideAll();
		pending = setTimeout(() => show(node, value), HOVER_DELAY_MS);
	};
	const focus = () => {
		if (node.matches(':focus-visible')) show(node, value);
	};
	const leave = () => hideAll();
	const win = node.ownerDocument.defaultView!;
	node.addEventListener('mouseenter', enter);
	node.addEventListener('mouseleave', leave);
	node.addEventListener('pointerdown', leave);
	node.addEventListener('focus', focus);
	node.addEventListener('blur', leave);
	win.addEventListener('blur', leave);
	return {
		update(next: TooltipSource) {
			value = next;
		},
		destroy() {
			leave();
			node.removeEventListener('mouseenter', enter);
			node.removeEventListener('mouseleave', leave);
			node.removeEventListener('pointerdown', leave);
			node.removeEventListener('focus', focus);
			node.removeEventListener('blur', leave);
			win.removeEventListener('blur', leave);
		}
	};
}

export { escapeHtml };

/** Tooltips for every element under `root` that has a title; the engine's own tip stays away. */
export function titleTips(root: HTMLElement) {
	let anchor: HTMLElement | null = null;
	let pressed: HTMLElement | null = null;
	const restore = () => {
		if (anchor?.dataset.tdTip !== undefined) {
			anchor.setAttribute('title', anchor.dataset.tdTip);
			delete anchor.dataset.tdTip;
		}
		anchor = null;
		hideAll();
	};
	const onOver = (ev: Event) => {
		const el = (ev.target as Element | null)?.closest?.('[title], [data-td-tip]') as HTMLElement | null;
		if (!el || !root.contains(el) || el === anchor || el.localName === 'iframe' || el.localName === 'frame') return;
		restore();
		if (el === pressed) return;
		const text = el.getAttribute('title') ?? el.dataset.tdTip ?? '';
		el.dataset.tdTip = text;
		el.removeAttribute('title');
		if (!el.textContent?.trim() && !el.hasAttribute('aria-label')) el.setAttribute('aria-label', text);
		anchor = el;
		pending = setTimeout(() => anchor === el && show(el, text), HOVER_DELAY_MS);
	};
	const onOut = (ev: Event) => {
		const to = (ev as MouseEvent).relatedTarget as Node | null;
		if (anchor && to && anchor.contains(to)) return;
		if (pressed && !(to && pressed.contains(to))) pressed = null;
		restore();
	};
	const onDown = () => {
		pressed = anchor;
		hideAll();
	};
	root.addEventListener('mouseover', onOver);
	root.addEventListener('mouseout', onOut);
	root.addEventListener('pointerdown', onDown);
	return {
		destroy() {
			restore();
			root.removeEventListener('mouseover', onOver);
			root.removeEventListener('mouseout', onOut);
			root.removeEventListener('pointerdown', onDown);
		}
	};
}
