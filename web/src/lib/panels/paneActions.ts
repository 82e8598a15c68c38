// What a pane's menus do: closing tabs (one, or in bulk, never the editor that hosts the AI
// chats), reloading a tab's live content, screenshots of a pane, and the pane memory figures of
// the hover card.
import { emit, invoke, isInsideShell } from '$lib/bridge';
import { asRecord, num, str } from '$lib/bridge/payload';
import { controlRequest } from '$lib/api/control';
import { toastStore } from '$lib/stores/toastStore';
import { extensionUrl } from '$lib/stores/portStore';
import { showConfirm } from '$lib/ui/confirm';
import { capturePanel, isCaptureActive } from '$lib/ui/screenCapture';
import { EDITOR_PANEL_TYPE, RELOADABLE_PANEL_TYPES } from './ids';
import { findLeaf, leavesOf } from './layoutTree';
import type { LeafNode, PanelTab } from './types';
import type { WorkspaceLayoutStore } from './workspaceLayout';

export const BULK_CLOSE_DISMISSED_KEY = 'tabBulkCloseConfirmDismissed';
export const EDITOR_STAYS = 'VS Code stays open: it hosts your AI chats. Close the other tabs instead.';
export const NOTHING_TO_CLOSE = 'Nothing to close here: VS Code stays open because it hosts your AI chats.';

export type BulkClose = 'others' | 'right' | 'left' | 'all';

/** The only editor tab left in the whole layout. */
export function isLastEditorTab(layout: WorkspaceLayoutStore, tab: PanelTab): boolean {
	return layout.isVsCode(tab.panelType) && layout.vsCodeTabCount() <= 1;
}

/** Closes one tab: the last tab of a pane closes the pane; the last editor tab never closes. */
export function closeTab(layout: WorkspaceLayoutStore, panelId: string, tabIndex: number): void {
	const leaf = findLeaf(layout.get().root, panelId);
	const tab = leaf?.tabs[tabIndex];
	if (!leaf || !tab) return;
	if (isLastEditorTab(layout, tab)) {
		toastStore.addToast('info', EDITOR_STAYS, 5000);
		return;
	}
	if (leaf.tabs.length <= 1) layout.closePanel(panelId);
	else layout.removeTab(panelId, tabIndex);
	layout.ensureVsCodePanel();
}

/** The indexes a bulk close would remove (editor tabs never), highest first. */
export function bulkTargets(layout: WorkspaceLayoutStore, leaf: LeafNode, kind: BulkClose, index: number): number[] {
	const out: number[] = [];
	leaf.tabs.forEach((t, i) => {
		if (layout.isVsCode(t.panelType)) return;
		if (kind === 'others' && i === index) return;
		if (kind === 'right' && i <= index) return;
		if (kind === 'left' && i >= index) return;
		out.push(i);
	});
	return out.reverse();
}

function bulkDismissed(): boolean {
	try {
		return localStorage.getItem(BULK_CLOSE_DISMISSED_KEY) === 'true';
	} catch {
		return false;
	}
}

export async function bulkClose(layout: WorkspaceLayoutStore, panelId: string, kind: BulkClose, index: number): Promise<void> {
	const leaf = findLeaf(layout.get().root, panelId);
	if (!leaf) return;
	const hasEditor = leaf.tabs.some((t) => layout.isVsCode(t.panelType));
	const many = leavesOf(layout.get().root).length > 1;
	if (kind === 'all' && !hasEditor && many) {
		layout.closePanel(panelId);
		layout.ensureVsCodePanel();
		return;
	}
	if (kind === 'all' && hasEditor && leaf.tabs.length === 1) {
		toastStore.addToast('info', NOTHING_TO_CLOSE, 5000);
		return;
	}
	const targets = bulkTargets(layout, leaf, kind, index);
	if (targets.length === 0) return;
	if (targets.length >= 5 && !bulkDismissed()) {
		const answer = await showConfirm(`This will close ${targets.length} tabs in this pane.`, `Close ${targets.length} tabs?`, 'Close', 'Cancel', "Don't ask again");
		if (!answer.confirmed) return;
		if (answer.checkboxValue) {
			try {
				localStorage.setItem(BULK_CLOSE_DISMISSED_KEY, 'true');
			} catch {
				// best effort
			}
		}
	}
	for (const i of targets) {
		const now = findLeaf(layout.get().root, panelId);
		if (!now || now.tabs.length <= 1) break;
		layout.removeTab(panelId, i);
	}
	layout.ensureVsCodePanel();
}

export const isReloadable = (panelType: string) => RELOADABLE_PANEL_TYPES.includes(panelType);

export async function reloadTab(layout: WorkspaceLayoutStore, tab: PanelTab): Promise<void> {
	if (tab.panelType === EDITOR_PANEL_TYPE || layout.isVsCode(tab.panelType)) {
		try {
			await emit('reload-vscode-iframe', {});
		} catch {
			window.dispatchEvent(new CustomEvent('td-reset-vscode-iframe', { detail: {} }));
		}
		return;
	}
	const token = typeof tab.panelState.refreshToken === 'number' ? tab.panelState.refreshToken : 0;
	layout.updateTabState(tab.id, { refreshToken: token + 1 }, '1.0');
}

/** "screenshot-<UTC time>" with ":" and "." replaced by "-" (first 19 characters of the ISO time). */
export const screenshotName = (prefix: string, ext: string, now = new Date()) =>
	`${prefix}-${now.toISOString().slice(0, 19).replace(/[:.]/g, '-')}.${ext}`;

async function pngOf(dataUrl: string): Promise<string | null> {
	const img = new Image();
	await new Promise<void>((resolve, reject) => {
		img.onload = () => resolve();
		img.onerror = () => reject(new Error('image'));
		img.src = dataUrl;
	});
	const scale = Math.min(1, 1568 / Math.max(img.width, img.height, 1));
	const canvas = document.createElement('canvas');
	canvas.width = Math.max(1, Math.round(img.width * scale));
	canvas.height = Math.max(1, Math.round(img.height * scale));
	canvas.getContext('2d')?.drawImage(img, 0, 0, canvas.width, canvas.height);
	return canvas.toDataURL('image/png');
}

/** The pane's picture, scaled down to fit 1568 x 1568, as PNG base64 (no data: prefix); null on failure. */
export async function paneScreenshot(layout: WorkspaceLayoutStore, panelId: string, tabIndex: number): Promise<string | null> {
	layout.setActiveTab(panelId, tabIndex);
	await new Promise((r) => setTimeout(r, 250));
	try {
		const shot = isCaptureActive() ? await capturePanel(panelId) : null;
		if (!shot) return null;
		const png = await pngOf(shot);
		return png ? png.slice(png.indexOf(',') + 1) : null;
	} catch {
		return null;
	}
}

export async function screenshotToClipboard(layout: WorkspaceLayoutStore, panelId: string, tabIndex: number): Promise<void> {
	const png = await paneScreenshot(layout, panelId, tabIndex);
	if (!png) return void toastStore.addToast('error', 'Screenshot capture failed', 4000);
	try {
		if (isInsideShell()) await invoke('clipboard_set_png', { png });
		else {
			const blob = await (await fetch(`data:image/png;base64,${png}`)).blob();
			await navigator.clipboard.write([new ClipboardItem({ 'image/png': blob })]);
		}
		toastStore.addToast('success', 'Screenshot copied to clipboard', 3000);
	} catch {
		toastStore.addToast('error', 'Failed to copy screenshot to clipboard', 4000);
	}
}

export async function screenshotToContainer(layout: WorkspaceLayoutStore, panelId: string, tabIndex: number): Promise<void> {
	const png = await paneScreenshot(layout, panelId, tabIndex);
	if (!png) return void toastStore.addToast('error', 'Screenshot capture failed', 4000);
	const name = screenshotName('screenshot', 'png');
	try {
		const answer = asRecord(
			await controlRequest('/files/inject', { subdir: 'screenshots', files: [{ name, data: png, size: Math.floor((png.length * 3) / 4) }] })
		);
		const written = Array.isArray(answer.written) ? asRecord(answer.written[0]) : {};
		const path = str(written, 'path');
		if (answer.ok === false || !path) throw new Error(str(answer, 'error') || 'Failed to save screenshot to container');
		toastStore.addToast('success', `Screenshot saved to ${path}`, 5000);
		void fetch(`${extensionUrl()}/reveal`, {
			method: 'POST',
			headers: { 'Content-Type': 'application/json' },
			body: JSON.stringify({ path })
		}).catch(() => {});
	} catch (err) {
		toastStore.addToast('error', err instanceof Error && err.message ? err.message : 'Failed to save screenshot to container', 5000);
	}
}

export interface PaneMemory {
	url: string;
	title: string;
	jsHeapMB: number;
	jsHeapLimitMB: number;
	pct: number;
	canvases: number;
}

let memoryCache: { at: number; panes: PaneMemory[] } | null = null;

/** GET /panes/memory, kept 5 s. */
export async function paneMemory(): Promise<PaneMemory[]> {
	if (memoryCache && Date.now() - memoryCache.at < 5000) return memoryCache.panes;
	try {
		const answer = asRecord(await controlRequest('/panes/memory', undefined, 'GET'));
		const panes = (Array.isArray(answer.panes) ? answer.panes : []).map((p) => {
			const r = asRecord(p);
			return { url: str(r, 'url'), title: str(r, 'title'), jsHeapMB: num(r, 'jsHeapMB'), jsHeapLimitMB: num(r, 'jsHeapLimitMB'), pct: num(r, 'pct'), canvases: num(r, 'canvases') };
		});
		memoryCache = { at: Date.now(), panes };
		return panes;
	} catch {
		return [];
	}
}

function hostPath(url: string): string {
	try {
		const u = new URL(url);
		return `${u.host}${u.pathname}`.replace(/\/+$/, '');
	} catch {
		return url.replace(/\/+$/, '');
	}
}

/** The memory record of a tab: by URL (equal, then either a prefix of the other), else by exact title. */
export function matchPaneMemory(panes: PaneMemory[], url: string, title: string): PaneMemory | null {
	const want = url ? hostPath(url) : '';
	if (want) {
		const equal = panes.find((p) => p.url && hostPath(p.url) === want);
		if (equal) return equal;
		const prefix = panes.find((p) => {
			const have = p.url ? hostPath(p.url) : '';
			return have !== '' && (have.startsWith(want) || want.startsWith(have));
		});
		if (prefix) return prefix;
	}
	return panes.find((p) => title && p.title === title) ?? null;
}

export function memoryLine(m: PaneMemory): string {
	let line = `Memory: ${Math.round(m.jsHeapMB)} MB JavaScript heap`;
	if (m.jsHeapLimitMB > 0) line += ` (${Math.round(m.pct)}% of this pane's ${Math.round(m.jsHeapLimitMB)} MB ceiling)`;
	if (m.canvases > 0) line += `, ${m.canvases} ${m.canvases === 1 ? 'canvas' : 'canvases'}`;
	return line;
}
