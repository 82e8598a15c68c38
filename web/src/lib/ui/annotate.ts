// Drawing shared by the annotate overlay and the in-window annotate tool, and the annotate state.
import { writable } from 'svelte/store';

export type Tool = 'pen' | 'arrow' | 'box' | 'text' | 'snip';
export interface Stroke {
	tool: Tool;
	color: string;
	pts: [number, number][];
	text?: string;
}

export const PALETTE_MAIN = ['#f85149', '#64abff', '#3fb950'];
export const PALETTE_MORE = ['#f5d547', '#8c6bf7', '#e6edf3'];
export const STROKE_CYCLE = ['#f85149', '#64abff', '#3fb950', '#f5d547', '#8c6bf7'];
const TOOLS_LIST: Tool[] = ['pen', 'arrow', 'box', 'text', 'snip'];

export const annotateState = writable<{ open: boolean; tool: Tool; mode: 'auto' | 'multi'; seq: number }>({
	open: false, tool: 'pen', mode: 'auto', seq: 0
});

export function startAnnotate(tool: string = 'pen', mode: string = 'auto'): void {
	annotateState.set({
		open: true,
		tool: (TOOLS_LIST as string[]).includes(tool) ? (tool as Tool) : 'pen',
		mode: mode === 'multi' ? 'multi' : 'auto',
		seq: Date.now()
	});
}
export const closeAnnotate = () => annotateState.update((s) => ({ ...s, open: false }));

const platform = () => (typeof navigator === 'undefined' ? '' : navigator.platform || navigator.userAgent || '');
export const isMac = () => /mac/i.test(platform());
export const isLinux = () => /linux/i.test(platform());
export const isRightClickEquivalent = (ev: MouseEvent) => ev.button === 2 || (isMac() && ev.button === 0 && ev.ctrlKey);

export function drawStroke(ctx: CanvasRenderingContext2D, s: Stroke): void {
	if (!s.pts.length) return;
	ctx.save();
	ctx.lineWidth = 3.5;
	ctx.lineCap = 'round';
	ctx.lineJoin = 'round';
	ctx.strokeStyle = s.color;
	ctx.fillStyle = s.color;
	const [x0, y0] = s.pts[0];
	const [x1, y1] = s.pts[s.pts.length - 1];
	if (s.tool === 'pen') {
		ctx.beginPath();
		ctx.moveTo(x0, y0);
		for (const [x, y] of s.pts.slice(1)) ctx.lineTo(x, y);
		ctx.stroke();
	} else if (s.tool === 'box') {
		ctx.strokeRect(x0, y0, x1 - x0, y1 - y0);
	} else if (s.tool === 'arrow') {
		ctx.beginPath();
		ctx.moveTo(x0, y0);
		ctx.lineTo(x1, y1);
		ctx.stroke();
		const back = Math.atan2(y0 - y1, x0 - x1);
		ctx.beginPath();
		ctx.moveTo(x1, y1);
		ctx.lineTo(x1 + 14 * Math.cos(back + 0.42), y1 + 14 * Math.sin(back + 0.42));
		ctx.lineTo(x1 + 14 * Math.cos(back - 0.42), y1 + 14 * Math.sin(back - 0.42));
		ctx.closePath();
		ctx.fill();
	} else if (s.tool === 'text') {
		ctx.font = '600 17px system-ui, sans-serif';
		ctx.fillText(s.text ?? '', x0, y0);
	} else if (s.tool === 'snip') {
		ctx.setLineDash([7, 5]);
		ctx.lineWidth = 2;
		ctx.strokeStyle = '#00d4cb';
		ctx.strokeRect(x0, y0, x1 - x0, y1 - y0);
	}
	ctx.restore();
}

/** The region to capture around the strokes, or null when there is nothing worth a capture. */
export function bboxOf(strokes: Stroke[], width: number, height: number): { x: number; y: number; w: number; h: number } | null {
	let minX = Infinity, minY = Infinity, maxX = -Infinity, maxY = -Infinity;
	for (const s of strokes) {
		for (const [x, y] of s.pts) {
			if (s.tool === 'text') {
				minX = Math.min(minX, x);
				maxX = Math.max(maxX, x + 9.5 * (s.text ?? '').length);
				minY = Math.min(minY, y - 18);
				maxY = Math.max(maxY, y + 6);
			} else {
				minX = Math.min(minX, x);
				maxX = Math.max(maxX, x);
				minY = Math.min(minY, y);
				maxY = Math.max(maxY, y);
			}
		}
	}
	if (!Number.isFinite(minX)) return null;
	const x0 = Math.max(0, Math.round(minX - 48));
	const y0 = Math.max(0, Math.round(minY - 48));
	const x1 = Math.min(width, Math.round(maxX + 48));
	const y1 = Math.min(height, Math.round(maxY + 48));
	if (x1 - x0 < 24 || y1 - y0 < 24) return null;
	return { x: x0, y: y0, w: x1 - x0, h: y1 - y0 };
}
