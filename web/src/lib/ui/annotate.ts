// Drawing shared by the annotate overlay and the in-window annotate tool, and the annotate state.
import { writable } from 'svelte/store';
import { IS_LINUX_HOST } from '$lib/stores/hostFlags';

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

/** Each drawing tool's name and the hover tip that says how it is used. */
export const TOOLS: Record<Tool, { label: string; tip: string }> = {
	pen: {
		label: 'Pen',
		tip: 'Draw freehand. With Auto on, the capture fires the moment you release the mouse: cropped tight to your drawing, copied to your clipboard, and annotate mode closes.'
	},
	arrow: { label: 'Arrow', tip: 'Point at the thing you mean. Drag from tail to tip; the arrowhead lands where you release.' },
	box: { label: 'Box', tip: 'Frame a region with a rectangle. Drag corner to corner.' },
	text: { label: 'Text', tip: 'Drop a short text note. Click where the note should start, type, press Enter.' },
	snip: {
		label: 'Snip',
		tip: `Capture exactly a region${IS_LINUX_HOST ? '' : ', like Win+Shift+S'}: drag a marquee and it is copied to your clipboard the moment you release.`
	}
};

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

const ICON_PATHS: Record<string, string[]> = {
	pen: ['M4 20l4-1 10-10-3-3L5 16z', 'M14 6l3 3'],
	arrow: ['M5 19L19 5', 'M10 5h9v9'],
	box: ['M4 6h16v12H4z'],
	text: ['M5 6h14', 'M12 6v13'],
	snip: ['M6 6h12v12H6z', 'M3 3l18 18'],
	auto: ['M12 3v4', 'M12 17v4', 'M3 12h4', 'M17 12h4'],
	multi: ['M4 8h10v10H4z', 'M8 4h12v12'],
	undo: ['M9 7L4 12l5 5', 'M4 12h11a5 5 0 0 1 0 10h-2'],
	clear: ['M5 7h14', 'M9 7V4h6v3', 'M7 7l1 13h8l1-13'],
	done: ['M5 12l5 5 9-10'],
	cancel: ['M6 6l12 12', 'M18 6L6 18'],
	grip: ['M9 6h.01', 'M15 6h.01', 'M9 12h.01', 'M15 12h.01', 'M9 18h.01', 'M15 18h.01'],
	hand: ['M8 13V5a1.5 1.5 0 0 1 3 0v6', 'M11 11V4a1.5 1.5 0 0 1 3 0v7', 'M14 11V6a1.5 1.5 0 0 1 3 0v8a6 6 0 0 1-6 6h-1a6 6 0 0 1-5-3l-2-4a1.5 1.5 0 0 1 2.5-1.5L8 13']
};

/** The path elements of a toolbar icon (24 x 24, drawn with the current colour). */
export function iconSvg(key: string): string {
	const paths = ICON_PATHS[key] ?? [];
	return paths
		.map((d, i) => `<path d="${d}"${key === 'snip' && i === 1 ? ' stroke-dasharray="2.5 2"' : ''}/>`)
		.join('');
}
