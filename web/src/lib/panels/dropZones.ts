// Where a dragged tab or pane lands: the zones of a pane body and the page-wide overlay that
// shows the zone under the pointer.
import { get } from 'svelte/store';
import { dragSource, workspaceLayout } from './workspaceLayout';
import { findLeaf } from './layoutTree';
import { motionMs } from '$lib/ui/motion';
import { byData } from '$lib/ui/byData';

export type DropZone = 'add-tab' | 'split-up' | 'split-down' | 'split-left' | 'split-right' | 'swap';

export const DROP_ZONE_LABELS: Record<DropZone, string> = {
	'add-tab': 'Add Tab',
	'split-up': 'Split Up',
	'split-down': 'Split Down',
	'split-left': 'Split Left',
	'split-right': 'Split Right',
	swap: 'Swap'
};

export const PANE_HEADER_HEIGHT = 32;

export interface Rect {
	left: number;
	top: number;
	width: number;
	height: number;
}

export interface DropZoneOptions {
	headerHeight?: number;
	/** Percentages of the body below the header. */
	addTabThreshold?: number;
	splitUpThreshold?: number;
	edgeThreshold?: number;
}

const defaults = (o: DropZoneOptions) => ({
	headerHeight: o.headerHeight ?? PANE_HEADER_HEIGHT,
	addTab: o.addTabThreshold ?? 10,
	splitUp: o.splitUpThreshold ?? 30,
	edge: o.edgeThreshold ?? 20
});

export function detectDropZone(x: number, y: number, pane: Rect, options: DropZoneOptions = {}): DropZone | null {
	const o = defaults(options);
	if (x < pane.left || x > pane.left + pane.width || y < pane.top || y > pane.top + pane.height) return null;
	if (y < pane.top + o.headerHeight) return 'add-tab';
	const bodyHeight = Math.max(1, pane.height - o.headerHeight);
	const fy = ((y - pane.top - o.headerHeight) / bodyHeight) * 100;
	const fx = ((x - pane.left) / Math.max(1, pane.width)) * 100;
	if (fy < o.addTab) return 'add-tab';
	if (fy < o.splitUp) return 'split-up';
	const edges: [DropZone, number][] = [
		['split-down', 100 - fy],
		['split-left', fx],
		['split-right', 100 - fx]
	];
	let best: [DropZone, number] | null = null;
	for (const e of edges) if (e[1] <= o.edge && (!best || e[1] < best[1])) best = e;
	return best ? best[0] : 'swap';
}

export function getDropZoneBounds(zone: DropZone, pane: Rect, options: DropZoneOptions = {}): Rect {
	const o = defaults(options);
	const bodyTop = pane.top + o.headerHeight;
	const bodyHeight = Math.max(0, pane.height - o.headerHeight);
	const at = (pct: number) => (bodyHeight * pct) / 100;
	const edgeW = (pane.width * o.edge) / 100;
	switch (zone) {
		case 'add-tab':
			return { left: pane.left, top: pane.top, width: pane.width, height: o.headerHeight + at(o.addTab) };
		case 'split-up':
			return { left: pane.left, top: bodyTop + at(o.addTab), width: pane.width, height: at(o.splitUp - o.addTab) };
		case 'split-down':
			return { left: pane.left, top: bodyTop + bodyHeight - at(o.edge), width: pane.width, height: at(o.edge) };
		case 'split-left':
			return { left: pane.left, top: bodyTop, width: edgeW, height: bodyHeight };
		case 'split-right':
			return { left: pane.left + pane.width - edgeW, top: bodyTop, width: edgeW, height: bodyHeight };
		case 'swap':
			return {
				left: pane.left + edgeW,
				top: bodyTop + at(o.splitUp),
				width: Math.max(0, pane.width - 2 * edgeW),
				height: Math.max(0, bodyHeight - at(o.splitUp) - at(o.edge))
			};
	}
}

export const isSplitZone = (z: DropZone | null): z is 'split-up' | 'split-down' | 'split-left' | 'split-right' =>
	z === 'split-up' || z === 'split-down' || z === 'split-left' || z === 'split-right';

/** The split a zone asks for: up/down stack the panes, left/right set them side by side. */
export function zoneSplit(zone: 'split-up' | 'split-down' | 'split-left' | 'split-right') {
	return {
		direction: zone === 'split-up' || zone === 'split-down' ? ('vertical' as const) : ('horizontal' as const),
		position: zone === 'split-up' || zone === 'split-left' ? ('before' as const) : ('after' as const)
	};
}

export interface ZoneUnderPointer {
	panelId: string;
	zone: DropZone;
}

type Globals = Window & {
	__tdDropZone?: ZoneUnderPointer | null;
	__tdDropZoneAtDrop?: ZoneUnderPointer | null;
	__tdDropZoneInit?: boolean;
};

/** The pane (its wrapper element and rectangle) under a point. */
export function paneAt(doc: Document, x: number, y: number): { panelId: string; rect: DOMRect } | null {
	for (const el of doc.querySelectorAll<HTMLElement>('.panel-wrapper[data-panel-id]')) {
		const r = el.getBoundingClientRect();
		if (x >= r.left && x <= r.right && y >= r.top && y <= r.bottom) return { panelId: el.dataset.panelId!, rect: r };
	}
	return null;
}

/** The zone a drag over a point would use, with the source pane's own rule applied. */
export function zoneForDrag(doc: Document, x: number, y: number): ZoneUnderPointer | null {
	const drag = get(dragSource);
	const hit = paneAt(doc, x, y);
	if (!drag || !hit) return null;
	const zone = detectDropZone(x, y, hit.rect);
	if (!zone) return null;
	if (hit.panelId === drag.panelId) {
		// Over its own pane only a single tab of a pane with more tabs can split it.
		const leaf = findLeaf(workspaceLayout.get().root, drag.panelId);
		if (drag.tabId === null || !leaf || leaf.tabs.length < 2 || !isSplitZone(zone)) return null;
	}
	return { panelId: hit.panelId, zone };
}

/** Installs the page's drop-zone overlay once; the function removes it. */
export function initGlobalDropZone(win: Window = window): () => void {
	const g = win as Globals;
	const doc = win.document;
	if (g.__tdDropZoneInit) return () => {};
	g.__tdDropZoneInit = true;
	let box: HTMLDivElement | null = null;
	let label: HTMLSpanElement | null = null;

	const hide = () => {
		box?.remove();
		box = null;
		label = null;
	};
	const draw = (z: ZoneUnderPointer | null) => {
		g.__tdDropZone = z;
		if (!z) return hide();
		const pane = byData(doc, 'panel-id', z.panelId, '.panel-wrapper');
		if (!pane) return hide();
		const b = getDropZoneBounds(z.zone, pane.getBoundingClientRect());
		if (!box) {
			box = doc.createElement('div');
			box.className = 'td-drop-zone';
			box.setAttribute('aria-hidden', 'true');
			box.style.transition = `all ${motionMs(60)}ms ease-out`;
			label = doc.createElement('span');
			box.appendChild(label);
			doc.body.appendChild(box);
		}
		Object.assign(box.style, { left: `${b.left}px`, top: `${b.top}px`, width: `${b.width}px`, height: `${b.height}px` });
		box.dataset.zone = z.zone;
		if (label) label.textContent = DROP_ZONE_LABELS[z.zone];
	};
	const onMove = (ev: MouseEvent) => {
		if (get(dragSource)) draw(zoneForDrag(doc, ev.clientX, ev.clientY));
	};
	const onUp = () => {
		if (get(dragSource)) g.__tdDropZoneAtDrop = g.__tdDropZone ?? null;
	};
	win.addEventListener('pointermove', onMove, true);
	win.addEventListener('mousemove', onMove, true);
	win.addEventListener('pointerup', onUp, true);
	const stop = dragSource.subscribe((d) => {
		if (!d) {
			hide();
			g.__tdDropZone = null;
		}
	});
	return () => {
		win.removeEventListener('pointermove', onMove, true);
		win.removeEventListener('mousemove', onMove, true);
		win.removeEventListener('pointerup', onUp, true);
		stop();
		hide();
		g.__tdDropZoneInit = false;
	};
}
