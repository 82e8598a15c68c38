// The layouts a main page can start with, and the rule that adds or removes the AI threads pane.
import { AI_THREADS_PANEL_TYPE, EDITOR_PANEL_TYPE, WEBVIEW_PANEL_TYPE, newId } from './ids';
import { leavesOf } from './layoutTree';
import type { LayoutNode, LeafNode, PanelTab, WorkspaceLayout } from './types';

export const AI_THREADS_PANE_ID = 'ai-threads-debug-pane';
export const AI_THREADS_TAB_ID = 'ai-threads-debug-tab';
export const AI_THREADS_SPLIT_ID = 'ai-threads-debug-split';
export const AI_THREADS_WIDTH_PX = 252;

/** The control port in a control URL; "47084" when it names none. */
export function controlPortOf(controlUrl: string): string {
	try {
		return new URL(controlUrl).port || '47084';
	} catch {
		return '47084';
	}
}

export function welcomeUrl(controlUrl: string): string {
	return `${controlUrl}/welcome.html?control=${controlPortOf(controlUrl)}`;
}

export function defaultDesktopLayout(controlUrl: string, wikiHome: string, now = new Date()): WorkspaceLayout {
	const tab = (id: string, panelType: string, displayName: string, displayIcon: string, extra: Record<string, unknown> = {}): PanelTab => ({
		id,
		panelType,
		panelState: { displayName, displayIcon, ...extra }
	});
	return {
		root: {
			type: 'split',
			id: 'desktop-root-split',
			direction: 'horizontal',
			ratio: 0.5,
			first: {
				type: 'leaf',
				id: 'desktop-pane-left',
				tabs: [tab('desktop-tab-vscode', EDITOR_PANEL_TYPE, 'VS Code', 'mdi:microsoft-visual-studio-code')],
				activeTabIndex: 0
			},
			second: {
				type: 'leaf',
				id: 'desktop-pane-right',
				tabs: [
					tab('desktop-tab-welcome', WEBVIEW_PANEL_TYPE, 'Welcome', 'mdi:hand-wave', { url: welcomeUrl(controlUrl) }),
					tab('desktop-tab-webview', WEBVIEW_PANEL_TYPE, 'Wiki', 'mdi:book-open-variant', { url: wikiHome })
				],
				activeTabIndex: 0
			}
		},
		focusedPanelId: 'desktop-pane-left',
		meta: { name: 'Desktop Default', createdAt: now.toISOString() }
	};
}

const hasAiThreadsTab = (root: LayoutNode) => leavesOf(root).some((l) => l.tabs.some((t) => t.panelType === AI_THREADS_PANEL_TYPE));

/** The share of the width the AI threads pane takes: 252 px of the window, kept within 0.1 to 0.2. */
export const aiThreadsRatio = (windowWidth: number | undefined) =>
	Math.max(0.1, Math.min(0.2, AI_THREADS_WIDTH_PX / (windowWidth && windowWidth > 0 ? windowWidth : 1600)));

function withoutTabId(node: LayoutNode, tabId: string): LayoutNode | null {
	if (node.type === 'leaf') {
		if (!node.tabs.some((t) => t.id === tabId)) return node;
		const tabs = node.tabs.filter((t) => t.id !== tabId);
		if (tabs.length === 0) return null;
		return { ...node, tabs, activeTabIndex: Math.min(node.activeTabIndex, tabs.length - 1) };
	}
	const first = withoutTabId(node.first, tabId);
	const second = withoutTabId(node.second, tabId);
	if (!first) return second;
	if (!second) return first;
	return first === node.first && second === node.second ? node : { ...node, first, second };
}

/** Adds the AI threads pane on the left when the setting is on; takes it out when off. */
export function applyAiThreadsRule(layout: WorkspaceLayout, on: boolean, windowWidth?: number): WorkspaceLayout {
	if (on) {
		if (!layout.root || hasAiThreadsTab(layout.root)) return layout;
		const pane: LeafNode = {
			type: 'leaf',
			id: AI_THREADS_PANE_ID,
			tabs: [{ id: AI_THREADS_TAB_ID, panelType: AI_THREADS_PANEL_TYPE, panelState: { displayName: 'AI Threads', displayIcon: 'mdi:family-tree' } }],
			activeTabIndex: 0
		};
		return {
			...layout,
			root: { type: 'split', id: AI_THREADS_SPLIT_ID, direction: 'horizontal', ratio: aiThreadsRatio(windowWidth), first: pane, second: layout.root }
		};
	}
	const root = withoutTabId(layout.root, AI_THREADS_TAB_ID);
	if (!root || root === layout.root) return layout;
	const ids = new Set(leavesOf(root).map((l) => l.id));
	return { ...layout, root, focusedPanelId: layout.focusedPanelId && ids.has(layout.focusedPanelId) ? layout.focusedPanelId : leavesOf(root)[0].id };
}

/** A popped-out pane as the whole layout. */
export function popoutLayout(pane: { tabs: PanelTab[]; activeTabIndex: number }, now = new Date()): WorkspaceLayout {
	return {
		root: { type: 'leaf', id: newId(), tabs: pane.tabs, activeTabIndex: Math.max(0, Math.min(pane.activeTabIndex, pane.tabs.length - 1)) },
		focusedPanelId: null,
		meta: { name: 'Popped Out Pane', createdAt: now.toISOString() }
	};
}
