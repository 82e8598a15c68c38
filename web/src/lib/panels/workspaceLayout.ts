// The layout store every panel, drag handler, menu and bridge edits. Each operation replaces the
// layout value; a refused or unmatched edit leaves it exactly as it was.
import { derived, get, writable, type Readable } from 'svelte/store';
import { IS_LINUX_HOST } from '$lib/stores/settings';
import { toastStore } from '$lib/stores/toastStore';
import { EDITOR_PANEL_TYPE, VSCODE_BARE_ID, newId } from './ids';
import {
	clampIndex,
	editLeaf,
	findLeaf,
	findTab,
	findTabWhere,
	leavesOf,
	makeLeaf,
	makeSplit,
	mapRatios,
	normalizeLayout,
	pathTo,
	rebuild,
	splitsOf,
	withoutTab
} from './layoutTree';
import { panelRegistry, type PanelRegistry } from './registry';
import type { JsonRecord, LayoutNode, LeafNode, PanelTab, SplitDirection, SplitPosition, WorkspaceLayout } from './types';

export const LINUX_SECOND_EDITOR_NOTE =
	'VS Code is already open, so Tessaren showed it. On Linux every VS Code view shares one web process, and a second one can run this computer out of memory.';

export interface LayoutStoreOptions {
	registry?: PanelRegistry;
	now?: () => Date;
	linux?: boolean;
	/** The info toast of the one-editor rule. */
	notify?: (message: string) => void;
}

export interface AddTabOptions {
	displayName?: string;
	displayIcon?: string;
	initialState?: JsonRecord;
	userChose?: boolean;
}

export interface ActivateResult {
	activated: boolean;
	panelId?: string;
	prevTabIndex?: number;
	tabIndex?: number;
}

export function emptyLayout(now = new Date()): WorkspaceLayout {
	return {
		root: { type: 'leaf', id: newId(), tabs: [], activeTabIndex: 0 },
		focusedPanelId: null,
		meta: { name: 'Loading...', createdAt: now.toISOString() }
	};
}

/** The first of the base name, then "<base> 2", "<base> 3" ... that no tab uses (case ignored). */
export function uniqueName(base: string, used: Set<string>): string {
	if (!used.has(base.toLowerCase())) return base;
	for (let n = 2; ; n++) {
		const name = `${base} ${n}`;
		if (!used.has(name.toLowerCase())) return name;
	}
}

export function namesInUse(root: LayoutNode): Set<string> {
	const used = new Set<string>();
	for (const leaf of leavesOf(root)) {
		for (const t of leaf.tabs) if (typeof t.panelState.displayName === 'string') used.add(t.panelState.displayName.toLowerCase());
	}
	return used;
}

export function createWorkspaceLayoutStore(options: LayoutStoreOptions = {}) {
	const registry = options.registry ?? panelRegistry;
	const now = options.now ?? (() => new Date());
	const linux = options.linux ?? IS_LINUX_HOST;
	const notify = options.notify ?? ((m: string) => toastStore.addToast('info', m, 6000));
	const store = writable<WorkspaceLayout>(emptyLayout(now()));
	let snapshot: { leafId: string; ratios: Map<string, number> } | null = null;

	const current = () => get(store);
	const registryName = (panelType: string) => registry.get(panelType)?.name;
	const baseName = (panelType: string, displayName?: unknown) =>
		(typeof displayName === 'string' && displayName) || registryName(panelType) || 'Unknown';
	const isVsCode = (panelType: string) =>
		panelType === VSCODE_BARE_ID || panelType === EDITOR_PANEL_TYPE || registry.get(panelType)?.name === 'Visual Studio Code';
	const hasVsCode = (leaf: LeafNode) => leaf.tabs.some((t) => isVsCode(t.panelType));

	function touched(l: WorkspaceLayout): WorkspaceLayout {
		return l.meta ? { ...l, meta: { ...l.meta, updatedAt: now().toISOString() } } : l;
	}

	/** Sets a changed tree (and focus); the same root and focus leave the layout alone. */
	function commit(root: LayoutNode | null, focus: string | null | undefined, touch: boolean): boolean {
		const l = current();
		if (!root) return false;
		const focusedPanelId = focus === undefined ? l.focusedPanelId : focus;
		if (root === l.root && focusedPanelId === l.focusedPanelId) return false;
		const next = { ...l, root, focusedPanelId };
		store.set(touch && root !== l.root ? touched(next) : next);
		return true;
	}

	function backfill(l: WorkspaceLayout): WorkspaceLayout {
		const used = namesInUse(l.root);
		let changed = false;
		const fill = (node: LayoutNode): LayoutNode => {
			if (node.type === 'split') {
				const first = fill(node.first);
				const second = fill(node.second);
				return first === node.first && second === node.second ? node : { ...node, first, second };
			}
			let tabs = node.tabs;
			node.tabs.forEach((t, i) => {
				if (typeof t.panelState.displayName === 'string' && t.panelState.displayName) return;
				const name = uniqueName(baseName(t.panelType), used);
				used.add(name.toLowerCase());
				if (tabs === node.tabs) tabs = [...node.tabs];
				tabs[i] = { ...t, panelState: { ...t.panelState, displayName: name } };
				changed = true;
			});
			return tabs === node.tabs ? node : { ...node, tabs };
		};
		const root = fill(l.root);
		return changed ? { ...l, root } : l;
	}

	function newTab(panelType: string, name: string, state: JsonRecord = {}, icon?: string): PanelTab {
		const panelState: JsonRecord = { ...state, displayName: name };
		if (icon) panelState.displayIcon = icon;
		return { id: newId(), panelType, panelState };
	}

	function setLayout(layout: WorkspaceLayout): void {
		snapshot = null;
		store.set(backfill(layout));
	}

	function reset(): void {
		snapshot = null;
		store.set(emptyLayout(now()));
	}

	function deserialize(json: string): boolean {
		let layout: WorkspaceLayout | null;
		try {
			layout = normalizeLayout(JSON.parse(json));
			if (!layout) throw new Error('not a layout');
		} catch (err) {
			console.error('[WorkspaceLayout] Failed to deserialize layout:', err);
			return false;
		}
		setLayout(layout);
		return true;
	}

	function splitPanel(
		panelId: string,
		direction: SplitDirection,
		newPanelType: string,
		position: SplitPosition = 'after',
		ratio = 0.5,
		initialState?: JsonRecord
	): string | null {
		const l = current();
		if (!findLeaf(l.root, panelId)) return null;
		const tab = newTab(newPanelType, uniqueName(baseName(newPanelType, initialState?.displayName), namesInUse(l.root)), initialState);
		const leaf = makeLeaf([tab]);
		const root = rebuild(l.root, panelId, (n) => makeSplit(n, leaf, direction, position, ratio));
		commit(root, leaf.id, true);
		return leaf.id;
	}

	function closePanel(panelId: string): void {
		const l = current();
		if (!findLeaf(l.root, panelId)) return;
		const leaves = leavesOf(l.root);
		if (leaves.length <= 1) {
			console.warn('[WorkspaceLayout] Cannot close the last panel');
			return;
		}
		const root = rebuild(l.root, panelId, () => null);
		if (!root) return;
		const focus = l.focusedPanelId === panelId ? leavesOf(root)[0].id : l.focusedPanelId;
		commit(root, focus, true);
	}

	function toggleExpandLeaf(leafId: string): void {
		const l = current();
		if (snapshot && snapshot.leafId === leafId) {
			const saved = snapshot.ratios;
			snapshot = null;
			commit(mapRatios(l.root, (s) => saved.get(s.id) ?? s.ratio), undefined, true);
			return;
		}
		const path = pathTo(l.root, leafId);
		if (!path) return;
		const ratios = snapshot ? snapshot.ratios : new Map(splitsOf(l.root).map((s) => [s.id, s.ratio]));
		snapshot = { leafId, ratios };
		const sides = new Map(path.map((p) => [p.split.id, p.side]));
		commit(mapRatios(l.root, (s) => (sides.has(s.id) ? (sides.get(s.id) === 'first' ? 0.85 : 0.15) : s.ratio)), undefined, true);
	}

	const isLeafExpanded = (leafId: string) => snapshot?.leafId === leafId;

	function resizeSplit(splitId: string, ratio: number): void {
		const l = current();
		const r = Math.max(0.1, Math.min(0.9, Number.isFinite(ratio) ? ratio : 0.5));
		const root = rebuild(l.root, splitId, (n) => (n.type === 'split' && n.ratio !== r ? { ...n, ratio: r } : n));
		if (root !== l.root) snapshot = null;
		commit(root, undefined, true);
	}

	function focusPanel(id: string): void {
		if (findLeaf(current().root, id)) commit(current().root, id, false);
	}

	function focusStep(step: 1 | -1): void {
		const l = current();
		const leaves = leavesOf(l.root);
		if (leaves.length === 0) return;
		const at = leaves.findIndex((x) => x.id === l.focusedPanelId);
		let next: number;
		if (step === 1) next = at < 0 ? 0 : (at + 1) % leaves.length;
		else next = at <= 0 ? leaves.length - 1 : at - 1;
		commit(l.root, leaves[next].id, false);
	}

	function replacePanel(panelId: string, newPanelType: string): void {
		const root = editLeaf(current().root, panelId, (leaf) => {
			const t = leaf.tabs[leaf.activeTabIndex];
			if (!t || t.panelType === newPanelType) return leaf;
			const tabs = [...leaf.tabs];
			tabs[leaf.activeTabIndex] = { ...t, panelType: newPanelType };
			return { ...leaf, tabs };
		});
		commit(root, undefined, true);
	}

	/** Replaces the tab `index` of the leaf with `fn`'s tab; unchanged when fn gives the same. */
	function editTab(leafId: string, index: number, fn: (t: PanelTab) => PanelTab, touch: boolean): void {
		const root = editLeaf(current().root, leafId, (leaf) => {
			const t = leaf.tabs[index];
			if (!t) return leaf;
			const next = fn(t);
			if (next === t) return leaf;
			const tabs = [...leaf.tabs];
			tabs[index] = next;
			return { ...leaf, tabs };
		});
		commit(root, undefined, touch);
	}

	function switchTabType(tabId: string, panelType: string, state: JsonRecord = {}): string | null {
		const place = findTab(current().root, tabId);
		if (!place) return null;
		const id = newId();
		editTab(
			place.leaf.id,
			place.index,
			(t) => {
				const kept: JsonRecord = {};
				if (t.panelState.displayName !== undefined) kept.displayName = t.panelState.displayName;
				if (t.panelState.displayIcon !== undefined) kept.displayIcon = t.panelState.displayIcon;
				return { id, panelType, panelState: { ...kept, ...state } };
			},
			true
		);
		return id;
	}

	const merged = (t: PanelTab, state: JsonRecord, panelVersion?: string): PanelTab => {
		const next: PanelTab = { ...t, panelState: { ...t.panelState, ...state } };
		if (panelVersion !== undefined) next.panelVersion = panelVersion;
		return next;
	};

	function updateTabState(tabId: string, state: JsonRecord, panelVersion?: string): void {
		const place = findTab(current().root, tabId);
		if (place) editTab(place.leaf.id, place.index, (t) => merged(t, state, panelVersion), true);
	}

	function updatePanelState(panelId: string, state: JsonRecord, panelVersion?: string): void {
		const leaf = findLeaf(current().root, panelId);
		if (leaf) editTab(panelId, leaf.activeTabIndex, (t) => merged(t, state, panelVersion), false);
	}

	function updateTabPanelState(panelId: string, tabIndex: number, state: JsonRecord): void {
		editTab(panelId, tabIndex, (t) => merged(t, state), false);
	}

	function updateTabDisplay(panelId: string, tabIndex: number, display: { displayName?: string | null; displayIcon?: string | null }): void {
		editTab(
			panelId,
			tabIndex,
			(t) => {
				const panelState = { ...t.panelState };
				for (const key of ['displayName', 'displayIcon'] as const) {
					if (!(key in display)) continue;
					if (display[key] === null) delete panelState[key];
					else panelState[key] = display[key];
				}
				return { ...t, panelState };
			},
			true
		);
	}

	function addTab(panelId: string, panelType: string, options: AddTabOptions = {}): string | null {
		const l = current();
		let target = findLeaf(l.root, panelId);
		if (!target) return null;
		const vs = isVsCode(panelType);
		if (linux && vs) {
			const existing = findTabWhere(l.root, (t) => isVsCode(t.panelType));
			if (existing) {
				setActiveTab(existing.leaf.id, existing.index);
				notify(LINUX_SECOND_EDITOR_NOTE);
				return existing.leaf.tabs[existing.index].id;
			}
		}
		const tab = newTab(panelType, uniqueName(baseName(panelType, options.displayName), namesInUse(l.root)), options.initialState, options.displayIcon);
		if (!vs && !options.userChose && hasVsCode(target)) {
			const leaves = leavesOf(l.root);
			const right = leaves.find((x) => x.id === 'desktop-pane-right' && !hasVsCode(x));
			let other = right ?? null;
			if (!other) {
				for (const x of leaves) if (!hasVsCode(x) && (!other || x.tabs.length > other.tabs.length)) other = x;
			}
			if (!other) {
				const editorLeaf = target;
				commit(rebuild(l.root, editorLeaf.id, (n) => makeSplit(n, makeLeaf([tab]), 'horizontal', 'after', 0.5)), undefined, true);
				return tab.id;
			}
			target = other;
		}
		const root = editLeaf(l.root, target.id, (leaf) => ({ ...leaf, tabs: [...leaf.tabs, tab], activeTabIndex: leaf.tabs.length }));
		commit(root, undefined, true);
		return tab.id;
	}

	function removeTab(panelId: string, tabIndex: number): void {
		const root = editLeaf(current().root, panelId, (leaf) =>
			leaf.tabs.length <= 1 || !leaf.tabs[tabIndex] ? leaf : withoutTab(leaf, tabIndex)
		);
		commit(root, undefined, true);
	}

	function splitPanelAndMoveTab(
		panelId: string,
		direction: SplitDirection,
		tabIndex: number,
		position: SplitPosition = 'after',
		ratio = 0.5
	): string | null {
		const leaf = findLeaf(current().root, panelId);
		const tab = leaf?.tabs[tabIndex];
		if (!leaf || !tab || leaf.tabs.length <= 1) return null;
		return splitPanelWithDraggedContent(panelId, panelId, tab.id, direction, position, ratio);
	}

	function splitPanelWithDraggedContent(
		targetPanelId: string,
		sourcePanelId: string,
		sourceTabId: string | null,
		direction: SplitDirection,
		position: SplitPosition = 'after',
		ratio = 0.5
	): string | null {
		const l = current();
		const target = findLeaf(l.root, targetPanelId);
		const source = findLeaf(l.root, sourcePanelId);
		if (!target || !source) {
			console.warn('[WorkspaceLayout] Source node not found or not a leaf');
			return null;
		}
		let moved: LeafNode;
		let root: LayoutNode | null;
		if (sourceTabId === null) {
			if (targetPanelId === sourcePanelId) return null;
			moved = makeLeaf(source.tabs, source.activeTabIndex);
			root = rebuild(l.root, sourcePanelId, () => null);
		} else {
			const index = source.tabs.findIndex((t) => t.id === sourceTabId);
			if (index < 0) {
				console.warn('[WorkspaceLayout] Source tab not found');
				return null;
			}
			if (targetPanelId === sourcePanelId && source.tabs.length <= 1) return null;
			moved = makeLeaf([source.tabs[index]]);
			root = editLeaf(l.root, sourcePanelId, (leaf) => (leaf.tabs.length <= 1 ? null : withoutTab(leaf, index)));
		}
		if (!root || !findLeaf(root, targetPanelId)) return null;
		root = rebuild(root, targetPanelId, (n) => makeSplit(n, moved, direction, position, ratio));
		commit(root, moved.id, true);
		return moved.id;
	}

	function setActiveTab(panelId: string, tabIndex: number): void {
		const root = editLeaf(current().root, panelId, (leaf) =>
			tabIndex < 0 || tabIndex >= leaf.tabs.length || !Number.isInteger(tabIndex) || leaf.activeTabIndex === tabIndex
				? leaf
				: { ...leaf, activeTabIndex: tabIndex }
		);
		commit(root, undefined, false);
	}

	function findAndActivateTabByName(name: string): ActivateResult {
		const q = String(name ?? '').toLowerCase();
		if (!q) return { activated: false };
		for (const leaf of leavesOf(current().root)) {
			const index = leaf.tabs.findIndex((t) => String(t.panelState.displayName ?? '').toLowerCase().includes(q));
			if (index < 0) continue;
			const prev = leaf.activeTabIndex;
			setActiveTab(leaf.id, index);
			return { activated: prev !== index, panelId: leaf.id, prevTabIndex: prev, tabIndex: index };
		}
		return { activated: false };
	}

	function updateTabOrder(panelId: string, newTabs: PanelTab[]): void {
		const root = editLeaf(current().root, panelId, (leaf) => {
			const activeId = leaf.tabs[leaf.activeTabIndex]?.id;
			const at = newTabs.findIndex((t) => t.id === activeId);
			return { ...leaf, tabs: [...newTabs], activeTabIndex: at < 0 ? 0 : at };
		});
		commit(root, undefined, true);
	}

	function moveTabBetweenPanes(sourcePanelId: string, tabId: string, targetPanelId: string, targetIndex?: number): void {
		const l = current();
		const source = findLeaf(l.root, sourcePanelId);
		const target = findLeaf(l.root, targetPanelId);
		if (!source || !target) {
			console.warn('[WorkspaceLayout] Source node not found or not a leaf');
			return;
		}
		const index = source.tabs.findIndex((t) => t.id === tabId);
		if (index < 0) {
			console.warn('[WorkspaceLayout] Source tab not found');
			return;
		}
		const tab = source.tabs[index];
		const insert = (leaf: LeafNode): LeafNode => {
			const tabs = [...leaf.tabs];
			const at = targetIndex === undefined || targetIndex < 0 ? tabs.length : Math.min(targetIndex, tabs.length);
			tabs.splice(at, 0, tab);
			return { ...leaf, tabs, activeTabIndex: at };
		};
		if (sourcePanelId === targetPanelId) {
			commit(editLeaf(l.root, sourcePanelId, (leaf) => insert(withoutTab(leaf, index))), targetPanelId, true);
			return;
		}
		const many = leavesOf(l.root).length > 1;
		let root = editLeaf(l.root, sourcePanelId, (leaf) => (leaf.tabs.length <= 1 && many ? null : withoutTab(leaf, index)));
		if (!root) return;
		root = editLeaf(root, targetPanelId, insert);
		commit(root, targetPanelId, true);
	}

	/** The two panes of a move or swap between panes, or null (with the warning) when they are one or missing. */
	function twoPanes(l: WorkspaceLayout, sourcePanelId: string, targetPanelId: string, samePane: string) {
		if (sourcePanelId === targetPanelId) {
			console.warn(`[WorkspaceLayout] ${samePane}`);
			return null;
		}
		const source = findLeaf(l.root, sourcePanelId);
		const target = findLeaf(l.root, targetPanelId);
		if (!source || !target) {
			console.warn('[WorkspaceLayout] Source node not found or not a leaf');
			return null;
		}
		return { source, target };
	}

	function moveEntirePane(sourcePanelId: string, targetPanelId: string): void {
		const l = current();
		const panes = twoPanes(l, sourcePanelId, targetPanelId, 'Cannot move to same pane');
		if (!panes) return;
		const { source } = panes;
		if (leavesOf(l.root).length <= 1) {
			console.warn('[WorkspaceLayout] Cannot move - only one pane exists');
			return;
		}
		let root = rebuild(l.root, sourcePanelId, () => null);
		if (!root) return;
		root = editLeaf(root, targetPanelId, (leaf) => ({
			...leaf,
			tabs: [...leaf.tabs, ...source.tabs],
			activeTabIndex: leaf.tabs.length + source.activeTabIndex
		}));
		commit(root, targetPanelId, true);
	}

	function swapTabs(sourcePanelId: string, sourceTabId: string | null, targetPanelId: string): void {
		const l = current();
		const panes = twoPanes(l, sourcePanelId, targetPanelId, 'Cannot swap with same pane');
		if (!panes) return;
		const { source, target } = panes;
		let root: LayoutNode | null;
		if (sourceTabId === null) {
			root = editLeaf(l.root, sourcePanelId, (leaf) => ({ ...leaf, tabs: target.tabs, activeTabIndex: clampIndex(leaf.activeTabIndex, target.tabs.length) }));
			root = root && editLeaf(root, targetPanelId, (leaf) => ({ ...leaf, tabs: source.tabs, activeTabIndex: clampIndex(leaf.activeTabIndex, source.tabs.length) }));
		} else {
			const si = source.tabs.findIndex((t) => t.id === sourceTabId);
			const arriving = source.tabs[si];
			const leaving = target.tabs[target.activeTabIndex];
			if (si < 0 || !arriving) {
				console.warn('[WorkspaceLayout] Source tab not found');
				return;
			}
			if (!leaving) return;
			root = editLeaf(l.root, sourcePanelId, (leaf) => {
				const tabs = [...leaf.tabs];
				tabs[si] = leaving;
				return { ...leaf, tabs };
			});
			root = root && editLeaf(root, targetPanelId, (leaf) => {
				const tabs = [...leaf.tabs];
				tabs[leaf.activeTabIndex] = arriving;
				return { ...leaf, tabs };
			});
		}
		commit(root, targetPanelId, true);
	}

	const vsCodeTabCount = () => leavesOf(current().root).reduce((n, leaf) => n + leaf.tabs.filter((t) => isVsCode(t.panelType)).length, 0);

	function ensureVsCodePanel(): void {
		const l = current();
		if (vsCodeTabCount() > 0) return;
		const leaf = (l.focusedPanelId && findLeaf(l.root, l.focusedPanelId)) || leavesOf(l.root)[0];
		if (!leaf) return;
		const tab = newTab(EDITOR_PANEL_TYPE, uniqueName('VS Code', namesInUse(l.root)), {}, 'mdi:microsoft-visual-studio-code');
		const root = editLeaf(l.root, leaf.id, (x) => ({ ...x, tabs: [...x.tabs, tab], activeTabIndex: x.tabs.length }));
		commit(root, leaf.id, true);
	}

	const getPanelIds = () => leavesOf(current().root).map((x) => x.id);
	const getPanelTypes = () =>
		leavesOf(current().root)
			.map((x) => x.tabs[x.activeTabIndex]?.panelType)
			.filter((t): t is string => typeof t === 'string');
	function findTabByType(panelType: string): { panelId: string; tabIndex: number } | null {
		const place = findTabWhere(current().root, (t) => t.panelType === panelType);
		return place ? { panelId: place.leaf.id, tabIndex: place.index } : null;
	}

	return {
		subscribe: store.subscribe,
		get: current,
		isVsCode,
		setLayout,
		reset,
		serialize: () => JSON.stringify(current()),
		deserialize,
		splitPanel,
		closePanel,
		toggleExpandLeaf,
		isLeafExpanded,
		resizeSplit,
		focusPanel,
		focusNext: () => focusStep(1),
		focusPrevious: () => focusStep(-1),
		replacePanel,
		switchTabType,
		updateTabState,
		updatePanelState,
		updateTabPanelState,
		updateTabDisplay,
		addTab,
		removeTab,
		splitPanelAndMoveTab,
		splitPanelWithDraggedContent,
		setActiveTab,
		findAndActivateTabByName,
		updateTabOrder,
		moveTabBetweenPanes,
		moveEntirePane,
		swapTabs,
		ensureVsCodePanel,
		vsCodeTabCount,
		getPanelIds,
		getPanelTypes,
		findTabByType
	};
}

export type WorkspaceLayoutStore = ReturnType<typeof createWorkspaceLayoutStore>;

/** The main page's layout. */
export const workspaceLayout = createWorkspaceLayoutStore();

export const focusedPanelId: Readable<string | null> = derived(workspaceLayout, (l) => l.focusedPanelId);
export const allPanels: Readable<LeafNode[]> = derived(workspaceLayout, (l) => leavesOf(l.root));
export const panelCount: Readable<number> = derived(allPanels, (list) => list.length);

export interface DragSource {
	panelId: string;
	/** Null while a whole pane is dragged. */
	tabId: string | null;
}

/** What is being dragged; while set the body carries "tessaren-tab-dragging". */
export const dragSource = writable<DragSource | null>(null);
dragSource.subscribe((d) => {
	if (typeof document !== 'undefined') document.body?.classList.toggle('tessaren-tab-dragging', d !== null);
});
