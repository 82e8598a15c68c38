// Where a part's pins connect and how a wire runs between two of them: pins sit on the side of
// the symbol's drawing nearest to them, connect 4 units beyond the padded outline on the 2-unit
// grid, and wires leave horizontal pins through a short extension before they bend.
import type { PartItem, Point, SymbolPin } from './document';

export type Side = 'left' | 'right' | 'top' | 'bottom';

const GRID = 2;
const PADDING = 2;
const CONNECT_OFFSET = 4;
const EXTENSION = 4;
const OUTSIDE = 8;
const SIDE_TOLERANCE = 0.1;

interface Box {
	minX: number;
	maxX: number;
	minY: number;
	maxY: number;
}

function boxOf(points: Point[]): Box {
	const box = { minX: Infinity, maxX: -Infinity, minY: Infinity, maxY: -Infinity };
	for (const p of points) {
		box.minX = Math.min(box.minX, p.x);
		box.maxX = Math.max(box.maxX, p.x);
		box.minY = Math.min(box.minY, p.y);
		box.maxY = Math.max(box.maxY, p.y);
	}
	if (!Number.isFinite(box.minX)) return { minX: 0, maxX: 0, minY: 0, maxY: 0 };
	return box;
}

// Symbol space has y upwards; the sheet has y downwards, so pins and lines are mirrored in y.
const toSheet = (p: Point, scale: number): Point => ({ x: p.x * scale, y: -p.y * scale });

function linePoints(part: PartItem): Point[] {
	return part.symbol.lines.flatMap((l) => [toSheet(l.from, part.scale), toSheet(l.to, part.scale)]);
}

/** The side of the symbol's line drawing nearest to the pin; ties go left, right, top, bottom. */
export function pinSide(part: PartItem, pin: SymbolPin): Side {
	const lines = linePoints(part);
	const box = boxOf(lines.length ? lines : part.symbol.pins.map((p) => toSheet(p, part.scale)));
	const p = toSheet(pin, part.scale);
	const distances: [Side, number][] = [
		['left', Math.abs(p.x - box.minX)],
		['right', Math.abs(p.x - box.maxX)],
		['top', Math.abs(p.y - box.minY)],
		['bottom', Math.abs(p.y - box.maxY)]
	];
	const best = Math.min(...distances.map((d) => d[1]));
	return (distances.find((d) => d[1] - best <= SIDE_TOLERANCE) as [Side, number])[0];
}

/** The padded outline: lines and pins, widened to even grid lines plus the padding. */
export function outline(part: PartItem): Box {
	const box = boxOf([...linePoints(part), ...part.symbol.pins.map((p) => toSheet(p, part.scale))]);
	return {
		minX: Math.floor(box.minX / GRID) * GRID - PADDING,
		maxX: Math.ceil(box.maxX / GRID) * GRID + PADDING,
		minY: Math.floor(box.minY / GRID) * GRID - PADDING,
		maxY: Math.ceil(box.maxY / GRID) * GRID + PADDING
	};
}

/** The pin's connection point on the sheet. */
export function pinPosition(part: PartItem, pin: SymbolPin): Point {
	const side = pinSide(part, pin);
	const box = outline(part);
	const p = toSheet(pin, part.scale);
	const nearest = (v: number) => Math.round(v / GRID) * GRID;
	let local: Point;
	if (side === 'left') local = { x: Math.floor((box.minX - CONNECT_OFFSET) / GRID) * GRID, y: nearest(p.y) };
	else if (side === 'right') local = { x: Math.ceil((box.maxX + CONNECT_OFFSET) / GRID) * GRID, y: nearest(p.y) };
	else if (side === 'top') local = { x: nearest(p.x), y: Math.floor((box.minY - CONNECT_OFFSET) / GRID) * GRID };
	else local = { x: nearest(p.x), y: Math.ceil((box.maxY + CONNECT_OFFSET) / GRID) * GRID };
	return { x: local.x + part.position.x, y: local.y + part.position.y };
}

export function partCentre(part: PartItem): Point {
	const box = outline(part);
	return { x: part.position.x + (box.minX + box.maxX) / 2, y: part.position.y + (box.minY + box.maxY) / 2 };
}

export interface WireEnd {
	at: Point;
	part?: PartItem;
	side?: Side;
}

const isHorizontal = (side?: Side) => side === 'left' || side === 'right';

function extension(end: WireEnd): Point {
	const right = end.part ? end.at.x > partCentre(end.part).x : end.side === 'right';
	return { x: end.at.x + (right ? EXTENSION : -EXTENSION), y: end.at.y };
}

// The point a vertical pin leaves by when the other end has no part.
function verticalOut(end: WireEnd): Point {
	const below = end.part ? end.at.y > partCentre(end.part).y : end.side === 'bottom';
	return { x: end.at.x, y: end.at.y + (below ? EXTENSION : -EXTENSION) };
}

/** The wire's points from start to end, bends included, without repeated points. */
export function calculateWireSegments(start: WireEnd, end: WireEnd): Point[] {
	const S = start.at;
	const E = end.at;
	const pts: Point[] = [S];
	if (start.part && end.part) {
		const sh = isHorizontal(start.side);
		const eh = isHorizontal(end.side);
		if (sh && eh) {
			const se = extension(start);
			const ee = extension(end);
			const sRight = se.x > S.x;
			const eRight = ee.x > E.x;
			pts.push(se);
			if (sRight === eRight) {
				const x = sRight ? Math.max(se.x, ee.x) + OUTSIDE : Math.min(se.x, ee.x) - OUTSIDE;
				pts.push({ x, y: S.y }, { x, y: E.y });
			} else {
				const x = (se.x + ee.x) / 2;
				pts.push({ x, y: S.y }, { x, y: E.y });
			}
			pts.push(ee);
		} else if (!sh && !eh) {
			const sBelow = S.y > partCentre(start.part).y;
			const eBelow = E.y > partCentre(end.part).y;
			let y: number;
			if (sBelow && eBelow) y = Math.max(S.y, E.y) + OUTSIDE;
			else if (!sBelow && !eBelow) y = Math.min(S.y, E.y) - OUTSIDE;
			else y = (S.y + E.y) / 2;
			pts.push({ x: S.x, y }, { x: E.x, y });
		} else if (sh) {
			const se = extension(start);
			pts.push(se, { x: E.x, y: S.y });
		} else {
			const ee = extension(end);
			pts.push({ x: S.x, y: E.y }, ee);
		}
	} else if (start.part) {
		if (isHorizontal(start.side)) {
			const se = extension(start);
			pts.push(se, { x: se.x, y: E.y });
		} else {
			const so = verticalOut(start);
			pts.push(so, { x: E.x, y: so.y });
		}
	} else if (Math.abs(E.x - S.x) > Math.abs(E.y - S.y)) pts.push({ x: E.x, y: S.y });
	else pts.push({ x: S.x, y: E.y });
	pts.push(E);
	return pts.filter((p, i) => i === 0 || p.x !== pts[i - 1].x || p.y !== pts[i - 1].y);
}
