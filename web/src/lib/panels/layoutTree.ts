// Pure functions over the layout tree. None of them changes a record in place: an edit gives a
// new node along the path it touched and the same objects everywhere else, so an edit that
// touched nothing gives the very node it was given.
import type { LayoutNode, LeafNode, PanelTab, SplitDirection, SplitNode, SplitPosition, WorkspaceLayout } from './types';
import { newId } from './ids';

/** Every leaf, depth-first, `first` before `second`. */
export function leavesOf(node: LayoutNode, out: LeafNode[] = []): LeafNode[] {
	if (node.type === 'leaf') out.push(node);
	else {
		leavesOf(node.first, out);
		leavesOf(node.second, out);
	}
	return out;
}

export function splitsOf(node: LayoutNode, out: SplitNode[] = []): SplitNode[] {
	if (node.type === 'split') {
		out.push(node);
		splitsOf(node.first, out);
		splitsOf(node.second, out);
	}
	return out;
}

export function findNode(node: LayoutNode, id: string): LayoutNode | null {
	if (node.id === id) return node;
	if (node.type === 'leaf') return null;
	return findNode(node.first, id) ?? findNode(node.second, id);
}

export function findLeaf(node: LayoutNode, id: string): LeafNode | null {
	const n = findNode(node, id);
	return n && n.type === 'leaf' ? n : null;
}

export interface TabPlace {
	leaf: LeafNode;
	index: number;
}

/** The first tab matching, depth-first. */
export function findTabWhere(node: LayoutNode, test: (tab: PanelTab) => boolean): TabPlace | null {
	for (const leaf of leavesOf(node)) {
		const index = leaf.tabs.findIndex(test);
		if (index >= 0) return { leaf, index };
	}
	return null;
}

export const findTab = (node: LayoutNode, tabId: string) => findTabWhere(node, (t) => t.id === tabId);

/**
 * Applies `edit` to the node with the target id (not descending below it). An edit that gives
 * null removes the node, and its parent split is replaced by the other child. Nothing found:
 * the same node back.
 */
export function rebuild(node: LayoutNode, targetId: string, edit: (n: LayoutNode) => LayoutNode | null): LayoutNode | null {
	if (node.id === targetId) return edit(node);
	if (node.type === 'leaf') return node;
	const first = rebuild(node.first, targetId, edit);
	const second = rebuild(node.second, targetId, edit);
	if (first === null) return second;
	if (second === null) return first;
	if (first === node.first && second === node.second) return node;
	return { ...node, first, second };
}

/** A rebuild that only touches leaves: `edit` gets the leaf; other kinds stay. */
export function editLeaf(node: LayoutNode, leafId: string, edit: (leaf: LeafNode) => LeafNode | null): LayoutNode | null {
	return rebuild(node, leafId, (n) => (n.type === 'leaf' ? edit(n) : n));
}

/** Every split's ratio through `fn`; splits whose ratio stays keep their record. */
export function mapRatios(node: LayoutNode, fn: (split: SplitNode) => number): LayoutNode {
	if (node.type === 'leaf') return node;
	const first = mapRatios(node.first, fn);
	const second = mapRatios(node.second, fn);
	const ratio = fn(node);
	if (first === node.first && second === node.second && ratio === node.ratio) return node;
	return { ...node, first, second, ratio };
}

/** The splits from the root down to the leaf, with the side the leaf lies on; null when absent. */
export function pathTo(node: LayoutNode, leafId: string): { split: SplitNode; side: 'first' | 'second' }[] | null {
	if (node.type === 'leaf') return node.id === leafId ? [] : null;
	for (const side of ['first', 'second'] as const) {
		const rest = pathTo(node[side], leafId);
		if (rest) return [{ split: node, side }, ...rest];
	}
	return null;
}

export function makeSplit(
	existing: LayoutNode,
	added: LayoutNode,
	direction: SplitDirection,
	position: SplitPosition,
	ratio: number
): SplitNode {
	const before = position === 'before';
	return { type: 'split', id: newId(), direction, ratio, first: before ? added : existing, second: before ? existing : added };
}

export const makeLeaf = (tabs: PanelTab[], activeTabIndex = 0): LeafNode => ({ type: 'leaf', id: newId(), tabs, activeTabIndex });

export const clampIndex = (index: number, count: number) => Math.max(0, Math.min(index, count - 1));

/** The leaf without the tab at `index`; its active index kept within the rest. */
export function withoutTab(leaf: LeafNode, index: number): LeafNode {
	const tabs = leaf.tabs.filter((_, i) => i !== index);
	return { ...leaf, tabs, activeTabIndex: clampIndex(leaf.activeTabIndex, tabs.length) };
}

/**
 * The layout in a value from elsewhere (the proxy, a file, a server workspace), with what a
 * reader may take as absent filled in: a tab without a state gets an empty one, an active index
 * that is not a whole number in range becomes 0, a ratio that is not a number between 0 and 1
 * becomes 0.5. Null when there is no tree to show (no root, a node of unknown kind).
 */
export function normalizeLayout(value: unknown): WorkspaceLayout | null {
	if (!value || typeof value !== 'object' || Array.isArray(value)) return null;
	const rec = value as Record<string, unknown>;
	const root = normalizeNode(rec.root);
	if (!root) return null;
	const focused = typeof rec.focusedPanelId === 'string' ? rec.focusedPanelId : null;
	const out: WorkspaceLayout = { ...(rec as object), root, focusedPanelId: focused } as WorkspaceLayout;
	if (rec.meta !== undefined && (!rec.meta || typeof rec.meta !== 'object')) delete out.meta;
	return out;
}

function normalizeNode(value: unknown): LayoutNode | null {
	if (!value || typeof value !== 'object') return null;
	const n = value as Record<string, unknown>;
	if (typeof n.id !== 'string') return null;
	if (n.type === 'leaf') {
		if (!Array.isArray(n.tabs)) return null;
		const tabs: PanelTab[] = [];
		for (const t of n.tabs) {
			if (!t || typeof t !== 'object') return null;
			const tab = t as Record<string, unknown>;
			if (typeof tab.id !== 'string' || typeof tab.panelType !== 'string') return null;
			const state = tab.panelState && typeof tab.panelState === 'object' && !Array.isArray(tab.panelState) ? tab.panelState : {};
			tabs.push({ ...(tab as object), panelState: state } as PanelTab);
		}
		const a = n.activeTabIndex;
		const active = typeof a === 'number' && Number.isInteger(a) && a >= 0 && a < tabs.length ? a : 0;
		return { ...(n as object), type: 'leaf', tabs, activeTabIndex: active } as LeafNode;
	}
	if (n.type === 'split') {
		if (n.direction !== 'horizontal' && n.direction !== 'vertical') return null;
		const first = normalizeNode(n.first);
		const second = normalizeNode(n.second);
		if (!first || !second) return null;
		const r = n.ratio;
		const ratio = typeof r === 'number' && Number.isFinite(r) && r > 0 && r < 1 ? r : 0.5;
		return { ...(n as object), type: 'split', first, second, ratio } as SplitNode;
	}
	return null;
}

/** JSON with the members of every object sorted: two texts are equal when the values are. */
export function canonicalJson(value: unknown): string {
	return JSON.stringify(value, (_, v) =>
		v && typeof v === 'object' && !Array.isArray(v)
			? Object.fromEntries(Object.keys(v).sort().map((k) => [k, (v as Record<string, unknown>)[k]]))
			: v
	);
}
