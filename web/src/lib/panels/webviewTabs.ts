// Web-view tabs as other parts of the program address them: by tab id, by pane or by display
// name; the state changes the layout API's panel-control requests ask for; and the host the
// root layout's link opening adds web-view tabs through.
import type { WebviewTabHost } from '$lib/layout/linkOpening';
import { asRecord, type JsonRecord } from '$lib/bridge/payload';
import { EXTERNAL_WEBVIEW_PANEL_TYPE, WEBVIEW_PANEL_TYPE } from './ids';
import { findLeaf, findTab, leavesOf } from './layoutTree';
import type { WorkspaceLayoutStore } from './workspaceLayout';
import type { PanelTab, WorkspaceLayout } from './types';

export type TabSelection =
	| { ok: true; tab: PanelTab; panelId: string }
	| { ok: false; status: 'not_found' | 'not_webview'; error: string };

const isWebview = (t: PanelTab) => t.panelType === WEBVIEW_PANEL_TYPE || t.panelType === EXTERNAL_WEBVIEW_PANEL_TYPE;

export function selectWebviewTab(layout: WorkspaceLayout, selector: unknown): TabSelection {
	const s = asRecord(selector);
	const tabId = typeof s.tabId === 'string' && s.tabId ? s.tabId : null;
	const panelId = typeof s.panelId === 'string' && s.panelId ? s.panelId : null;
	const name = typeof s.name === 'string' && s.name ? s.name : null;
	let found: { tab: PanelTab; panelId: string } | null = null;
	let label: string;
	if (tabId) {
		label = tabId;
		const place = findTab(layout.root, tabId);
		if (place) found = { tab: place.leaf.tabs[place.index], panelId: place.leaf.id };
	} else if (panelId) {
		label = panelId;
		const leaf = findLeaf(layout.root, panelId);
		const tab = leaf?.tabs[leaf.activeTabIndex];
		if (leaf && tab) found = { tab, panelId: leaf.id };
	} else if (name) {
		label = name;
		const matches = leavesOf(layout.root).flatMap((leaf) =>
			leaf.tabs.filter((t) => t.panelState.displayName === name).map((tab) => ({ tab, panelId: leaf.id }))
		);
		if (matches.length > 1) return { ok: false, status: 'not_found', error: `${matches.length} tabs are named '${name}'; use tabId` };
		found = matches[0] ?? null;
	} else {
		return { ok: false, status: 'not_found', error: 'name, panelId or tabId is required' };
	}
	if (!found) return { ok: false, status: 'not_found', error: `no tab '${label}' in this window` };
	if (!isWebview(found.tab)) {
		return { ok: false, status: 'not_webview', error: `tab '${label}' is not a Web View (it is ${found.tab.panelType})` };
	}
	return { ok: true, ...found };
}

const count = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

/** The tab state a "webview_control" message asks for, or null when it asks for nothing known. */
export function webviewControlState(tab: PanelTab, message: unknown): JsonRecord | null {
	const m = asRecord(message);
	const session: JsonRecord = {};
	if (typeof m.openedBySession === 'string') {
		session.openedBySession = m.openedBySession;
		session.openedAt = Date.now();
	}
	switch (m.action) {
		case 'navigate':
			if (typeof m.url !== 'string' || !m.url) return null;
			return {
				url: m.url,
				navToken: count(tab.panelState.navToken) + 1,
				keepNameOnce: true,
				placeholder: false,
				placeholderReason: null,
				...session
			};
		case 'refresh':
			return { refreshToken: count(tab.panelState.refreshToken) + 1, ...session };
		case 'setHeaderHidden':
			return typeof m.hidden === 'boolean' ? { headerHidden: m.hidden } : null;
		case 'setProxyEnabled':
			return typeof m.enabled === 'boolean' ? { proxyEnabled: m.enabled } : null;
		default:
			return null;
	}
}

/** Link opening's way into the layout: a new tab in the focused pane (else the first). */
export function layoutWebviewHost(layout: WorkspaceLayoutStore): WebviewTabHost {
	return {
		addWebviewTab({ name, icon, url, panelType }) {
			const l = layout.get();
			const leaves = leavesOf(l.root);
			const pane = (l.focusedPanelId && leaves.find((x) => x.id === l.focusedPanelId)) || leaves[0];
			if (!pane) return false;
			return layout.addTab(pane.id, panelType, { displayName: name, displayIcon: icon, initialState: { url } }) !== null;
		}
	};
}

/** The host the root layout reaches; set while a panel workspace is mounted. */
let currentHost: WebviewTabHost | null = null;
export const webviewTabHost = () => currentHost;
export function setWebviewTabHost(host: WebviewTabHost | null): void {
	currentHost = host;
}
