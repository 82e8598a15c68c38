// The desktop annotate windows' rules: their query values, the colour cycle, the pointer's
// mapping from desktop pixels, the hint next to the pointer and the capture region.
import { drawStroke, PALETTE_MAIN, PALETTE_MORE, STROKE_CYCLE, TOOLS, type Stroke, type Tool } from '$lib/ui/annotate';
import { IS_LINUX_HOST } from '$lib/stores/hostFlags';

export type DeskTool = Exclude<Tool, 'text'>;
export const DESK_TOOLS: DeskTool[] = ['pen', 'arrow', 'box', 'snip'];
export const SWATCHES = [...PALETTE_MAIN, ...PALETTE_MORE];
export const TOOL_LABELS = Object.fromEntries(DESK_TOOLS.map((t) => [t, TOOLS[t].label])) as Record<DeskTool, string>;
export const TOOL_TIPS = Object.fromEntries(DESK_TOOLS.map((t) => [t, TOOLS[t].tip])) as Record<DeskTool, string>;
const COLOUR_NAMES: Record<string, string> = {
	'#f85149': 'red', '#64abff': 'blue', '#3fb950': 'green', '#f5d547': 'yellow', '#8c6bf7': 'purple', '#e6edf3': 'white'
};
export const colourName = (c: string) => COLOUR_NAMES[c.toLowerCase()] ?? 'color';

export interface DeskParams {
	tool: DeskTool;
	quick: boolean;
	color: string;
	ox: number;
	oy: number;
	freeze: boolean;
}

const int = (v: string | null) => (v !== null && /^-?\d+$/.test(v) ? parseInt(v, 10) : 0);

export function readParams(search: URLSearchParams): DeskParams {
	const tool = search.get('tool');
	const color = `#${(search.get('color') ?? '').toLowerCase()}`;
	return {
		tool: (DESK_TOOLS as string[]).includes(tool ?? '') ? (tool as DeskTool) : 'pen',
		quick: search.get('mode') === 'auto',
		color: SWATCHES.includes(color) ? color : PALETTE_MAIN[0],
		ox: int(search.get('ox')),
		oy: int(search.get('oy')),
		freeze: search.get('freeze') === '1'
	};
}

/** The colour after a finished shape in compose mode; white and unknown colours go to red. */
export function nextColour(c: string): string {
	const i = STROKE_CYCLE.indexOf(c.toLowerCase());
	return i < 0 ? STROKE_CYCLE[0] : STROKE_CYCLE[(i + 1) % STROKE_CYCLE.length];
}

/** A desktop point in physical pixels as a point of the overlay in CSS pixels. */
export const toOverlay = (x: number, y: number, p: { ox: number; oy: number }, dpr: number): [number, number] => [(x - p.ox) / dpr, (y - p.oy) / dpr];

/** A region of the overlay as the desktop's physical pixels. */
export function toDesktop(r: { x: number; y: number; w: number; h: number }, p: { ox: number; oy: number }, dpr: number) {
	return { x: Math.round(p.ox + r.x * dpr), y: Math.round(p.oy + r.y * dpr), w: Math.round(r.w * dpr), h: Math.round(r.h * dpr) };
}

/** A snip counts when both its sides exceed 8 px. */
export function snipRegion(a: [number, number], b: [number, number]) {
	const x = Math.min(a[0], b[0]);
	const y = Math.min(a[1], b[1]);
	const w = Math.abs(a[0] - b[0]);
	const h = Math.abs(a[1] - b[1]);
	return w > 8 && h > 8 ? { x, y, w, h } : null;
}

export function hintText(s: { drawing: boolean; freeze: boolean; armed: boolean; count: number; color: string }): string {
	const name = colourName(s.color);
	if (s.drawing) return 'Release to finish';
	if (s.freeze) return s.count > 0 ? `Drag to draw ${name}  ·  Enter to copy  ·  Esc to cancel` : `Drag to draw ${name}  ·  Esc to cancel`;
	if (s.armed) return `Drag to draw ${name}`;
	return s.count > 0 ? `Ctrl to draw ${name}  ·  Enter to copy  ·  Esc to cancel` : 'Hold Ctrl and drag to draw';
}

/** Where the hint sits: right of and below the pointer, flipped near the window's far edges on Linux. */
export function hintPlace(x: number, y: number, box: { w: number; h: number }, view: { w: number; h: number }) {
	let left = x + 22;
	let top = y + 24;
	if (IS_LINUX_HOST) {
		if (left + box.w > view.w - 8) left = x - 14 - box.w;
		if (top + box.h > view.h - 8) top = y - 14 - box.h;
		left = Math.max(8, left);
		top = Math.max(8, top);
	}
	return { left, top };
}

export const NOTHING_DRAWN = 'Draw something first: the capture is cropped around your drawing.';

/** Redraws every shape (and the one being drawn) on a canvas that covers the window. */
export function redrawShapes(canvas: HTMLCanvasElement | undefined, strokes: Stroke[], current: Stroke | null): void {
	const ctx = canvas?.getContext('2d');
	if (!ctx) return;
	const dpr = window.devicePixelRatio || 1;
	ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
	ctx.clearRect(0, 0, window.innerWidth, window.innerHeight);
	for (const s of strokes) drawStroke(ctx, s);
	if (current) drawStroke(ctx, current);
}

/** Sizes the canvas to the window at the device's pixel ratio. */
export function fitToWindow(canvas: HTMLCanvasElement | undefined): void {
	if (!canvas) return;
	const dpr = window.devicePixelRatio || 1;
	canvas.width = Math.round(window.innerWidth * dpr);
	canvas.height = Math.round(window.innerHeight * dpr);
}
