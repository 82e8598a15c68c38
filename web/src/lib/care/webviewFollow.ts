// Brings to the front of each pane the web view that belongs to the AI chat the user is working
// in, and lets a chat adopt a web view it keeps in front.
import { isInsideShell, listen } from '$lib/bridge';
import { asRecord, type JsonRecord } from '$lib/bridge/payload';
import { getUserSetting, setUserSetting } from '$lib/stores/settings';
import { workspaceLayout } from '$lib/panels/workspaceLayout';
import { leavesOf } from '$lib/panels/layoutTree';
import { WEBVIEW_PANEL_TYPE } from '$lib/panels/ids';
import type { LeafNode, PanelTab } from '$lib/panels/types';

export const FOLLOW_KEY = 'td.webviewFollow';
export const ADOPT_MS = 3000;
export const USED_MS = 1500;
const STANDING = new Set(['wiki', 'welcome', 'snapreel', 'project page']);

export type Ownership = Record<string, { owner: string; used: number }>;
export interface Chat {
	key: string;
	sid: string;
	ai: string;
	label: string;
}

export function loadOwnership(): Ownership {
	try {
		const v = asRecord(JSON.parse(localStorage.getItem(FOLLOW_KEY) ?? '{}'));
		const out: Ownership = {};
		for (const [tab, e] of Object.entries(v)) {
			const r = asRecord(e);
			if (typeof r.owner === 'string' && r.owner && !r.owner.includes(':')) out[tab] = { owner: r.owner, used: Number(r.used) || 0 };
		}
		return out;
	} catch {
		return {};
	}
}

function saveOwnership(map: Ownership): void {
	try {
		localStorage.setItem(FOLLOW_KEY, JSON.stringify(map));
	} catch {
		// the map stays in memory
	}
}

const nameOf = (t: PanelTab) => String(t.panelState.displayName ?? t.panelState.title ?? t.panelState.name ?? '');

export function followable(t: PanelTab): boolean {
	if (t.panelType !== WEBVIEW_PANEL_TYPE || t.id.startsWith('desktop-tab-')) return false;
	if (['displayName', 'title', 'name'].some((k) => STANDING.has(String(t.panelState[k] ?? '').trim().toLowerCase()))) return false;
	const url = String(t.panelState.url ?? '');
	if (/^https?:\/\/(8820\.localhost|localhost:8820|127\.0\.0\.1:8820)(?!\d)/i.test(url)) return false;
	return !/\/welcome\.html(\?|#|$)/.test(url);
}

export function ownerOf(tab: PanelTab, map: Ownership): string | null {
	const stored = map[tab.id];
	const opened = typeof tab.panelState.openedBySession === 'string' ? tab.panelState.openedBySession : '';
	const openedAt = Number(tab.panelState.openedAt) || 0;
	if (opened && (!stored || openedAt >= stored.used)) return opened;
	return stored?.owner ?? null;
}

export function pickForChat(leaf: LeafNode, chat: Pick<Chat, 'sid'>, map: Ownership): number {
	if (!chat.sid) return -1;
	let best = -1;
	let used = -1;
	leaf.tabs.forEach((t, i) => {
		if (followable(t) && ownerOf(t, map) === chat.sid && (map[t.id]?.used ?? 0) > used) {
			best = i;
			used = map[t.id]?.used ?? 0;
		}
	});
	return best;
}

const enabled = () => {
	try {
		return getUserSetting('tessaren.webview_follows_chat') !== false;
	} catch {
		return true;
	}
};

export interface FollowState {
	chat: Chat | null;
	map: Ownership;
	watches: Map<string, { tabId: string; since: number; chat: string; marked: boolean }>;
}

/** Brings each pane's web view of the chat to the front; panes showing other kinds stay. */
export function followChat(state: FollowState, chat: Chat): void {
	state.chat = chat;
	if (!enabled() || !chat.sid) return;
	for (const leaf of leavesOf(workspaceLayout.get().root)) {
		const active = leaf.tabs[leaf.activeTabIndex];
		if (active && active.panelType !== WEBVIEW_PANEL_TYPE) continue;
		const pick = pickForChat(leaf, chat, state.map);
		if (pick < 0 || pick === leaf.activeTabIndex) continue;
		workspaceLayout.setActiveTab(leaf.id, pick);
		console.info(`[webview-follow] ${chat.ai} "${chat.label}": showing "${nameOf(leaf.tabs[pick])}" in ${leaf.id}`);
	}
}

/** One second's look at the panes: ownership is marked used or adopted. */
export function followTick(state: FollowState, now = Date.now()): void {
	const chat = state.chat;
	if (!enabled() || !chat) return;
	let changed = false;
	for (const leaf of leavesOf(workspaceLayout.get().root)) {
		const active = leaf.tabs[leaf.activeTabIndex];
		if (!active || !followable(active)) {
			state.watches.delete(leaf.id);
			continue;
		}
		const w = state.watches.get(leaf.id);
		if (!w || w.tabId !== active.id || w.chat !== chat.key) {
			state.watches.set(leaf.id, { tabId: active.id, since: now, chat: chat.key, marked: false });
			continue;
		}
		if (w.marked || !chat.sid) continue;
		const owner = ownerOf(active, state.map);
		if (owner === chat.sid && now - w.since >= USED_MS) {
			state.map[active.id] = { owner: chat.sid, used: now };
			w.marked = true;
			changed = true;
		} else if (!owner && now - w.since >= ADOPT_MS && pickForChat(leaf, chat, state.map) < 0) {
			state.map[active.id] = { owner: chat.sid, used: now };
			w.marked = true;
			changed = true;
			console.info(`[webview-follow] "${nameOf(active)}" now belongs to ${chat.ai} "${chat.label}"`);
		}
	}
	if (changed) saveOwnership(state.map);
}

export function pruneOwnership(state: FollowState): void {
	const ids = new Set(leavesOf(workspaceLayout.get().root).flatMap((l) => l.tabs.map((t) => t.id)));
	let changed = false;
	for (const id of Object.keys(state.map)) {
		if (!ids.has(id)) {
			delete state.map[id];
			changed = true;
		}
	}
	if (changed) saveOwnership(state.map);
}

let booted = false;

export function bootWebviewFollow(): void {
	if (booted) return;
	booted = true;
	const state: FollowState = { chat: null, map: loadOwnership(), watches: new Map() };
	(window as unknown as Record<string, unknown>).__webviewFollow = {
		state: () => ({ enabled: enabled(), chat: state.chat, map: state.map, focused: workspaceLayout.get().focusedPanelId }),
		setEnabled: (value: unknown) => {
			try {
				setUserSetting('tessaren.webview_follows_chat', value !== false);
			} catch {
				// no signed-in user yet
			}
			return { enabled: enabled(), chat: state.chat, map: state.map, focused: workspaceLayout.get().focusedPanelId };
		}
	};
	setInterval(() => followTick(state), 1000);
	setInterval(() => pruneOwnership(state), 60000);
	if (!isInsideShell()) return;
	void listen('webview-follow-active-chat', (ev) => {
		const p: JsonRecord = asRecord(ev.payload);
		if (typeof p.key !== 'string' || !p.key) return;
		followChat(state, { key: p.key, sid: String(p.sid ?? ''), ai: String(p.ai ?? ''), label: String(p.label ?? '') });
	}).catch(() => {});
}
