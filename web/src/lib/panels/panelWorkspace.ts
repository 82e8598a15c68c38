// The main page's panel workspace outside its markup: which layout it starts with, how the layout
// stays in step with the local proxy's copy and its event stream, and the requests that arrive
// on that stream. The view (PanelWorkspace.svelte) waits for `ready` before it draws any pane.
import { get, writable } from 'svelte/store';
import { invoke, isInsideShell } from '$lib/bridge';
import { asRecord } from '$lib/bridge/payload';
import { getApiBase } from '$lib/apiBase';
import { controlUrl, initPorts } from '$lib/stores/portStore';
import { getUserSettingOrDefault, setNavMinimized, toggleNavMinimized } from '$lib/stores/settings';
import { hideCaption, showCaption } from '$lib/ui/caption';
import { setWindowModeLocal } from '$lib/main/stores';
import { createCaptureRequests } from '$lib/capture/requests';
import { initGlobalDropZone } from './dropZones';
import {
	EDITOR_CLIENT_ID,
	editorEventsUrl,
	getDefaultWorkspace,
	getEditorCurrentWorkspace,
	getProxyRev,
	noteProxyRev,
	pushEditorCurrentWorkspace,
	putRepoCurrentWorkspace,
	savedWorkspacesStore,
	setEditorCurrentWorkspace
} from './layoutClient';
import { canonicalJson, leavesOf, normalizeLayout } from './layoutTree';
import { applyAiThreadsRule, defaultDesktopLayout, popoutLayout } from './startLayout';
import { alertTab, clearAllTabAlerts, clearTabAlert } from './tabAlerts';
import type { PanelTab, WorkspaceLayout } from './types';
import { selectWebviewTab, webviewControlState } from './webviewTabs';
import { postToWebView } from './webviewFrames';
import type { WorkspaceLayoutStore } from './workspaceLayout';

export interface SyncTiming {
	startDelay: number;
	watchdogEvery: number;
	streamDeadAfter: number;
	cloudDebounce: number;
	hiddenRewriteAfter: number;
	notFoundAnswerDelay: number;
}

export const SYNC_TIMING: SyncTiming = {
	startDelay: 100,
	watchdogEvery: 20000,
	streamDeadAfter: 45000,
	cloudDebounce: 1500,
	hiddenRewriteAfter: 30000,
	notFoundAnswerDelay: 1500
};

/** What the page needs of an EventSource. */
export interface StreamLike {
	readonly readyState: number;
	onopen: ((ev: Event) => void) | null;
	onmessage: ((ev: MessageEvent) => void) | null;
	onerror: ((ev: Event) => void) | null;
	close(): void;
}

export interface PanelWorkspaceOptions {
	layout: WorkspaceLayoutStore;
	win?: Window;
	/** The owner and repository of the page's route, when it has them. */
	route?: { owner?: string; repo?: string };
	/** The maker's wiki home page (the default web view address). */
	wikiHome: string;
	/** True when a signed-in user should get the repository's cloud copy too. */
	cloudCopy?: () => boolean;
	openStream?: (url: string) => StreamLike;
	/** The connection to the container's workcell, made before the view is ready. */
	workcell?: { start(): Promise<void>; destroy(): void };
	timing?: SyncTiming;
	now?: () => number;
}

/** The route's owner and repository, else the first two path segments, else inside the shell local/workspace. */
export function resolveOwnerRepo(pathname: string, route: { owner?: string; repo?: string } = {}): { owner: string; repo: string } | null {
	if (route.owner && route.repo) return { owner: route.owner, repo: route.repo };
	const parts = pathname.split('/').filter(Boolean);
	if (parts.length >= 2) return { owner: decodeURIComponent(parts[0]), repo: decodeURIComponent(parts[1]) };
	return isInsideShell() ? { owner: 'local', repo: 'workspace' } : null;
}

export function log(line: string): void {
	console.log(line);
	void invoke('log_frontend_error', { error: line }).catch(() => {});
}

const readSetting = (key: string): unknown => {
	try {
		return getUserSettingOrDefault(key);
	} catch {
		return undefined;
	}
};

const isEmptyLayout = (l: WorkspaceLayout) => leavesOf(l.root).every((leaf) => leaf.tabs.length === 0);

export function createPanelWorkspace(options: PanelWorkspaceOptions) {
	const win = options.win ?? window;
	const store = options.layout;
	const timing = options.timing ?? SYNC_TIMING;
	const now = options.now ?? Date.now;
	const openStream = options.openStream ?? ((url: string) => new EventSource(url) as StreamLike);
	const where = resolveOwnerRepo(win.location.pathname, options.route);
	const capture = where ? createCaptureRequests({ where, activateTab: (panelId, tabIndex) => store.setActiveTab(panelId, tabIndex) }) : null;
	const ready = writable(false);
	/** The workspace named by the page's address could not be loaded: the view shows why. */
	const loadError = writable(false);
	const cleanups: (() => void)[] = [];
	let gone = false;

	let confirmed: string | null = null;
	let adopting = false;
	let pushing = false;
	let pushAgain = false;
	let stream: StreamLike | null = null;
	let lastMessage = 0;
	let hiddenAt: number | null = null;
	let changesSeen = 0;
	let skipNextUpdate = false;
	let cloudTimer: ReturnType<typeof setTimeout> | undefined;

	const withRule = (l: WorkspaceLayout) => applyAiThreadsRule(l, readSetting('tessaren.ai_threads_on_startup') === true, win.innerWidth);

	/** Loads a layout the proxy holds, remembered as confirmed so that it is not pushed back. */
	function loadConfirmed(l: WorkspaceLayout): void {
		// The store tells its subscribers before `confirmed` can follow: its change is not pushed.
		adopting = true;
		try {
			store.setLayout(l);
		} finally {
			adopting = false;
		}
		confirmed = canonicalJson(store.get());
	}

	async function pushOnce(): Promise<void> {
		if (!where) return log('[pushLayoutToProxy] skipped: no owner and repository for this page');
		const layout = store.get();
		let text: string;
		try {
			text = canonicalJson(layout);
		} catch (err) {
			return log(`[pushLayoutToProxy] skipped: the layout cannot be serialised (${String(err)})`);
		}
		if (isEmptyLayout(layout)) return log('[pushLayoutToProxy] skipped: the layout is empty');
		if (text === confirmed) return;
		const result = await pushEditorCurrentWorkspace(where.owner, where.repo, layout);
		if (result.ok) {
			confirmed = text;
			log(`[pushLayoutToProxy] pushed at rev ${result.rev ?? 'unknown'}`);
		} else if (result.stale) {
			log(`[pushLayoutToProxy] PUT refused: proxy is at rev ${result.rev ?? 'unknown'}`);
			await resync();
		} else {
			log('[pushLayoutToProxy] PUT failed; the layout stays as shown');
		}
	}

	/** One push at a time; pushes asked for meanwhile run once more afterwards. */
	async function pushLayoutToProxy(): Promise<void> {
		if (!isInsideShell() || gone) return;
		if (pushing) {
			pushAgain = true;
			return;
		}
		pushing = true;
		try {
			do {
				pushAgain = false;
				await pushOnce();
			} while (pushAgain && !gone);
		} finally {
			pushing = false;
		}
	}

	async function resync(): Promise<void> {
		if (!where) return;
		const copy = normalizeLayout(await getEditorCurrentWorkspace(where.owner, where.repo));
		if (!copy || gone) return;
		loadConfirmed(copy);
		writeCloudCopy();
	}

	/** The page shows a change of its own that the proxy has not confirmed. */
	function unconfirmed(): boolean {
		try {
			return canonicalJson(store.get()) !== confirmed;
		} catch {
			return true;
		}
	}

	/**
	 * The stream has just connected. A change the proxy took between the page's read of its
	 * layout and this subscription (a tab the control API opened while the page was loading, or
	 * while the stream was down) was announced to no stream of this page: a page with nothing of
	 * its own to send reads the proxy's copy again when its revision moved on; otherwise it pushes.
	 */
	async function catchUp(): Promise<void> {
		if (!where || gone) return;
		if (confirmed === null || unconfirmed()) return pushLayoutToProxy();
		const seen = getProxyRev();
		const copy = normalizeLayout(await getEditorCurrentWorkspace(where.owner, where.repo));
		if (gone) return;
		if (!copy || getProxyRev() === seen || unconfirmed()) return pushLayoutToProxy();
		loadConfirmed(copy);
		writeCloudCopy();
	}

	function writeCloudCopy(): void {
		if (!where || !options.cloudCopy?.()) return;
		skipNextUpdate = true;
		void putRepoCurrentWorkspace(where.owner, where.repo, store.get());
	}

	function onLayoutChange(): void {
		if (gone) return;
		const switching = savedWorkspacesStore.getState().isSwitchingWorkspace;
		if (!switching && !adopting) void pushLayoutToProxy();
		changesSeen += 1;
		if (switching) return savedWorkspacesStore.clearSwitchingFlag();
		if (changesSeen === 1 || !options.cloudCopy?.()) return;
		clearTimeout(cloudTimer);
		cloudTimer = setTimeout(writeCloudCopy, timing.cloudDebounce);
	}

	function answerPostMessage(key: unknown, answer: Record<string, unknown>, late: boolean): void {
		if (!where || typeof key !== 'string') return;
		const send = () =>
			void fetch(`${getApiBase()}/api/panels/webview/${encodeURIComponent(where.owner)}/${encodeURIComponent(where.repo)}`, {
				method: 'PUT',
				credentials: isInsideShell() ? 'omit' : 'include',
				headers: { 'Content-Type': 'application/json' },
				body: JSON.stringify({ key, ...answer })
			}).catch(() => {});
		if (late) setTimeout(send, timing.notFoundAnswerDelay);
		else send();
	}

	function onStreamRecord(m: Record<string, unknown>): void {
		switch (m.type) {
			case 'workspace_updated':
				if (m.source === EDITOR_CLIENT_ID) return noteProxyRev(m.rev);
				if (m.source === undefined && skipNextUpdate) {
					skipNextUpdate = false;
					return;
				}
				void resync();
				return;
			case 'window_mode_changed':
				if (m.window_mode === 'webview' || m.window_mode === 'vrix') setWindowModeLocal(m.window_mode);
				return;
			case 'caption':
				if (m.action === 'hide') return hideCaption();
				if (typeof m.text === 'string' && m.text) {
					const seconds = typeof m.duration === 'number' ? m.duration : 0;
					showCaption(m.text, seconds * 1000, typeof m.position === 'string' ? m.position : 'center', typeof m.size === 'string' ? m.size : 'medium');
				}
				return;
			case 'nav':
				if (m.action === 'toggle') toggleNavMinimized();
				else if (m.action === 'set' && typeof m.minimized === 'boolean') setNavMinimized(m.minimized);
				return;
			case 'tab_alert':
				if (m.action === 'clear') {
					if (typeof m.tabId === 'string' && m.tabId) clearTabAlert(m.tabId);
					else clearAllTabAlerts();
				} else if (m.action === 'alert' && typeof m.tabId === 'string' && m.tabId) {
					alertTab(m.tabId, typeof m.duration === 'number' && m.duration > 0 ? m.duration * 1000 : 0);
				}
				return;
			case 'webview_control': {
				const sel = selectWebviewTab(store.get(), m);
				if (!sel.ok) return;
				const state = webviewControlState(sel.tab, m);
				if (state) store.updateTabState(sel.tab.id, state, '1.0');
				return;
			}
			case 'webview_post_message': {
				const sel = selectWebviewTab(store.get(), m.selector);
				if (!sel.ok) return answerPostMessage(m.bridgeKey, { status: sel.status, error: sel.error }, sel.status === 'not_found');
				const reply = asRecord(m.awaitReply);
				// A navigation or reload asked for just before goes first: the message is for that page.
				const tabState = asRecord(sel.tab.panelState);
				const token = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
				void postToWebView({
					tabId: sel.tab.id,
					tokens: { navToken: token(tabState.navToken), refreshToken: token(tabState.refreshToken) },
					message: asRecord(m.message),
					awaitReply: typeof reply.type === 'string' ? { type: reply.type, matchId: reply.matchId !== false } : undefined,
					timeoutMs: typeof m.timeoutMs === 'number' && m.timeoutMs > 0 ? m.timeoutMs : undefined
				}).then((answer) => answerPostMessage(m.bridgeKey, answer, false));
				return;
			}
			default:
				capture?.handle(m);
		}
	}

	function openEventStream(): void {
		if (!where || gone) return;
		stream?.close();
		const s = openStream(editorEventsUrl(where.owner, where.repo));
		stream = s;
		lastMessage = now();
		s.onopen = () => {
			lastMessage = now();
			void catchUp();
		};
		s.onmessage = (ev) => {
			lastMessage = now();
			let record: unknown;
			try {
				record = JSON.parse(String(ev.data));
			} catch {
				return;
			}
			onStreamRecord(asRecord(record));
		};
		s.onerror = () => {};
	}

	const streamDead = () => !stream || stream.readyState !== 1 || now() - lastMessage > timing.streamDeadAfter;
	function reviveStream(): void {
		if (streamDead()) openEventStream();
	}

	function onVisibility(): void {
		if (win.document.visibilityState === 'hidden') {
			hiddenAt = now();
			return;
		}
		const away = hiddenAt === null ? 0 : now() - hiddenAt;
		hiddenAt = null;
		reviveStream();
		if (away >= timing.hiddenRewriteAfter && where && isInsideShell() && !isEmptyLayout(store.get())) {
			void setEditorCurrentWorkspace(where.owner, where.repo, store.get());
		}
	}

	function takePopout(): boolean {
		const url = new URL(win.location.href);
		const key = url.searchParams.get('popoutPane');
		if (key === null) return false;
		try {
			const pane = asRecord(JSON.parse(win.sessionStorage.getItem(key) ?? 'null'));
			if (Array.isArray(pane.tabs)) {
				const l = normalizeLayout(popoutLayout({ tabs: pane.tabs as PanelTab[], activeTabIndex: Number(pane.activeTabIndex) || 0 }));
				if (l) store.setLayout(l);
			}
			win.sessionStorage.removeItem(key);
		} catch {
			// a broken entry keeps the layout chosen before
		}
		url.searchParams.delete('popoutPane');
		win.history.replaceState(win.history.state, '', url.pathname + url.search + url.hash);
		return true;
	}

	/**
	 * The saved workspace the page's address names ("workspace"): loaded with the AI threads rule
	 * and made the editor's current workspace; the parameter is then dropped from the address.
	 * False when it names none; a workspace that cannot be loaded sets `loadError`.
	 */
	async function takeNamedWorkspace(): Promise<boolean> {
		const url = new URL(win.location.href);
		const id = url.searchParams.get('workspace');
		if (!id) return false;
		const l = normalizeLayout(await savedWorkspacesStore.loadWorkspace(id));
		if (gone) return true;
		if (!l) {
			log(`[PanelWorkspace] workspace '${id}' could not be loaded`);
			loadError.set(true);
			return true;
		}
		store.setLayout(withRule(l));
		// The switch is over once the layout shows; the start's own first change is not a user's.
		savedWorkspacesStore.clearSwitchingFlag();
		if (where) void setEditorCurrentWorkspace(where.owner, where.repo, store.get());
		url.searchParams.delete('workspace');
		win.history.replaceState(win.history.state, '', url.pathname + url.search + url.hash);
		return true;
	}

	async function chooseLayout(): Promise<void> {
		// The proxy's and the control API's addresses come with the port set.
		if (isInsideShell()) await initPorts();
		const named = await takeNamedWorkspace();
		if (!get(loadError)) cleanups.push(initGlobalDropZone(win));
		if (named) return;
		if (isInsideShell() && where) {
			const copy = normalizeLayout(await getEditorCurrentWorkspace(where.owner, where.repo));
			if (copy && !gone) {
				const ruled = withRule(copy);
				if (ruled === copy) loadConfirmed(copy);
				else store.setLayout(ruled);
				log('Restored last session layout from the proxy');
				return;
			}
		}
		store.setLayout(withRule(defaultDesktopLayout(controlUrl(), options.wikiHome)));
	}

	async function mount(): Promise<void> {
		await options.workcell?.start().catch((e) => console.warn('[PanelWorkspace] the workcell connection failed:', e));
		if (gone) return;
		await chooseLayout();
		if (gone) return;
		// A page that shows why its workspace did not load keeps nothing in step.
		if (get(loadError)) return ready.set(true);
		takePopout();
		ready.set(true);
		const startTimer = setTimeout(() => {
			if (gone) return;
			let first = true;
			cleanups.push(
				store.subscribe(() => {
					// The subscription's own first call is the layout just chosen, not a change.
					if (first) {
						first = false;
						return;
					}
					onLayoutChange();
				})
			);
			void pushLayoutToProxy();
			openEventStream();
			const watchdog = setInterval(reviveStream, timing.watchdogEvery);
			cleanups.push(() => clearInterval(watchdog));
		}, timing.startDelay);
		cleanups.push(() => clearTimeout(startTimer));
		win.addEventListener('online', reviveStream);
		win.document.addEventListener('visibilitychange', onVisibility);
		cleanups.push(() => {
			win.removeEventListener('online', reviveStream);
			win.document.removeEventListener('visibilitychange', onVisibility);
		});
	}

	/** "Restore default layout" of the empty view: the cloud default, with the AI threads rule. */
	async function restoreDefaultLayout(): Promise<void> {
		const answer = await getDefaultWorkspace();
		const l = normalizeLayout(answer?.workspace_data);
		if (!l) {
			console.warn('[PanelWorkspace] the default workspace could not be loaded');
			return;
		}
		store.setLayout(withRule(l));
	}

	function destroy(): void {
		gone = true;
		options.workcell?.destroy();
		clearTimeout(cloudTimer);
		stream?.close();
		stream = null;
		for (const fn of cleanups.splice(0)) fn();
	}

	return {
		ready: { subscribe: ready.subscribe },
		loadError: { subscribe: loadError.subscribe },
		/** "Try Again" of the load-error view: the page starts over. */
		retry: () => win.location.reload(),
		mount,
		destroy,
		restoreDefaultLayout,
		pushLayoutToProxy,
		/** For tests: whether the event stream counts as dead now. */
		streamDead,
		isReady: () => get(ready)
	};
}

export type PanelWorkspace = ReturnType<typeof createPanelWorkspace>;
