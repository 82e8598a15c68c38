// The editor panel outside its markup: where the editor's frame points, when code-server is ready
// to be shown, when the editor counts as painted, and everything around the frame that keeps the
// user informed: the stopped workspace, a backend that stopped answering, workspace updates, an
// editor open outside the project folder, the set-up glass and the first-run AI check. The frame
// never talks to code-server except through its own page and two reachability probes.
import { get, writable, type Readable } from 'svelte/store';
import { invoke, isInsideShell, listen } from '$lib/bridge';
import { asRecord, bool, str, strList } from '$lib/bridge/payload';
import { controlPost, controlRequest } from '$lib/api/control';
import { shellQuote } from '$lib/layout/linkOpening';
import { EDITOR_FOLDER_BACK, EDITOR_FOLDER_SHOW, editorFolderState } from '$lib/main/stores';
import { DISK_CRITICAL_MB, formatFreeGb, hostDisk } from '$lib/main/disk';
import { getUserSetting, readUserFlag, saveUserFlag } from '$lib/stores/settings';
import { codeServerUrl, controlUrl, extensionUrl, initPorts, portStore } from '$lib/stores/portStore';
import { toastStore } from '$lib/stores/toastStore';
import { ownedTimeouts } from '$lib/ui/timeouts';

export const FRAME_ALLOW =
	'clipboard-read *; clipboard-write *; popups; popups-to-escape-sandbox; autoplay; camera; microphone; display-capture; fullscreen; screen-wake-lock';
const extensionHealth = () => `${extensionUrl()}/health`;
export const DISMISSED_FOLDERS_KEY = 'tessaren.editor.outsideFolderDismissed';
export const DEFAULT_LOADING = 'Starting AI Environment...';
const AI_USER_FLAG = 'tessaren.ai_accounts_done';
const FIRST_CHAT_ORDER = ['claude', 'codex', 'kimi', 'antigravity'];

export type DownLayer = 'editor' | 'distro';

export interface EditorPanelState {
	src: string | null; // null until code-server is ready
	ready: boolean;
	painted: boolean;
	stopped: boolean;
	message: string;
	openFolder: string | null;
	standard: string;
	dismissed: string[];
	backendDown: boolean;
	layer: DownLayer;
	healing: boolean;
	updateMessage: string | null;
	setupGlass: boolean;
	aiDialog: { manage: boolean } | null;
	splash: { message: string | null; margin: number } | null;
}

export interface EditorFrameTiming {
	readinessEvery: number;
	readyAfterAnswer: number;
	paintEvery: number;
	paintCover: number;
	/** The longest wait for the blank page of a reload before the editor's address goes back. */
	reloadBlankLimit: number;
	folderCheck: number;
	containerEvery: number;
	backendEvery: number;
	backendAbort: number;
	healEditor: number;
	healDistro: number;
	aiAfterPaint: number;
	aiWithoutPaint: number;
	aiRetry: (attempt: number) => number;
	glassToastGap: number;
	settingsPaintWait: number;
	settingsAfterPaint: number;
}

export const EDITOR_FRAME_TIMING: EditorFrameTiming = {
	readinessEvery: 2000,
	readyAfterAnswer: 25000,
	paintEvery: 500,
	paintCover: 20000,
	reloadBlankLimit: 5000,
	folderCheck: 8000,
	containerEvery: 15000,
	backendEvery: 8000,
	backendAbort: 15000,
	healEditor: 8000,
	healDistro: 15000,
	aiAfterPaint: 6000,
	aiWithoutPaint: 30000,
	aiRetry: (attempt) => (attempt <= 6 ? 20000 : attempt <= 22 ? 30000 : 300000),
	glassToastGap: 4000,
	settingsPaintWait: 60000,
	settingsAfterPaint: 2500
};

export interface EditorPanel {
	state: Readable<EditorPanelState>;
	reload(): void;
	/** The frame finished loading a page (its load event). */
	frameLoaded(frame?: HTMLIFrameElement): void;
	startWorkspace(): Promise<void>;
	reconnect(): void;
	backToProject(): void;
	dismissFolder(): void;
	applyUpdates(): void;
	dismissUpdates(): void;
	glassTouched(): void;
	closeAiDialog(result?: { manage?: boolean; skipped?: boolean; signedIn?: string[] }): void;
	destroy(): void;
}

type Health = Record<string, unknown> | null;

async function reachable(url: string): Promise<boolean> {
	try {
		await fetch(url, { mode: 'no-cors', cache: 'no-store' });
		return true;
	} catch {
		return false;
	}
}

function withLimit<T>(p: Promise<T>, ms: number, what = 'timed out'): Promise<T> {
	return Promise.race([p, new Promise<never>((_, reject) => setTimeout(() => reject(new Error(what)), ms))]);
}

async function workspaceHealth(limit = 15000): Promise<Health> {
	try {
		return asRecord(await withLimit(controlRequest('/workspace/health', undefined, 'GET'), limit));
	} catch {
		return null;
	}
}

export function standardFolder(): string {
	try {
		return getUserSetting('general.editor.workspace_folder') === 'home' ? '/home/velk' : '/home/velk/project';
	} catch {
		return '/home/velk/project';
	}
}

/** Neither the standard folder nor inside it. */
export function isOutside(folder: string | null, standard: string): boolean {
	if (!folder) return false;
	const f = folder.replace(/\/+$/, '') || '/';
	return f !== standard && !f.startsWith(`${standard}/`);
}

export function loadDismissed(): string[] {
	try {
		const v = JSON.parse(localStorage.getItem(DISMISSED_FOLDERS_KEY) ?? '[]');
		return Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string').slice(-50) : [];
	} catch {
		return [];
	}
}

/** The dismissed list with the folder at its end, at most the 50 newest. */
export function withDismissed(list: string[], folder: string): string[] {
	return [...list.filter((f) => f !== folder), folder].slice(-50);
}

function saveDismissed(list: string[]): void {
	try {
		localStorage.setItem(DISMISSED_FOLDERS_KEY, JSON.stringify(list));
	} catch {
		// storage is best effort
	}
}

function log(line: string): void {
	void invoke('log_frontend_error', { error: `[editor] ${line}` }).catch(() => {});
}

export interface EditorPanelOptions {
	win?: Window;
	timing?: Partial<EditorFrameTiming>;
	/** The cloud editor's address, when the container has one (lightweight images never). */
	cloudEditorUrl?: () => string | null;
	/** Brings the editor's tab to the front of its pane. */
	showEditorTab?: () => void;
}

export function createEditorPanel(options: EditorPanelOptions = {}): EditorPanel {
	const win = options.win ?? window;
	const timing: EditorFrameTiming = { ...EDITOR_FRAME_TIMING, ...options.timing };
	const cloudUrl = () => options.cloudEditorUrl?.() ?? null;
	const state = writable<EditorPanelState>({
		src: null,
		ready: false,
		painted: false,
		stopped: false,
		message: DEFAULT_LOADING,
		openFolder: null,
		standard: standardFolder(),
		dismissed: loadDismissed(),
		backendDown: false,
		layer: 'editor',
		healing: false,
		updateMessage: null,
		setupGlass: false,
		aiDialog: null,
		splash: null
	});
	const patch = (p: Partial<EditorPanelState>) => state.update((s) => ({ ...s, ...p }));
	const now = () => get(state);
	let gone = false;
	let folder = standardFolder();
	let folderConfirmed = false;
	let firstAnswer: number | null = null;
	let readyAt: number | null = null;
	let coverStart = 0;
	let reloads = 0;
	let healthyReload = false;
	let restorations = 0;
	let reloadTo: { url: string } | null = null;
	let misses = 0;
	let readinessBusy = false;
	let paintBusy = false;
	let backendBusy = false;
	let lastGlassToast = 0;
	let aiAttempt = 0;
	let aiDecided = false;
	let aiScheduled = false;
	const timers = ownedTimeouts();
	const intervals: Record<string, ReturnType<typeof setInterval> | undefined> = {};
	const unlisteners: Array<() => void> = [];

	const later = timers.later;
	const every = (name: string, fn: () => void, ms: number) => {
		clearInterval(intervals[name]);
		intervals[name] = setInterval(fn, ms);
	};
	const stop = (name: string) => {
		clearInterval(intervals[name]);
		intervals[name] = undefined;
	};

	const frameUrl = () => cloudUrl() ?? `${codeServerUrl()}/?folder=${encodeURIComponent(folder)}`;
	const reloadUrl = () => cloudUrl() ?? `${codeServerUrl()}/?folder=${encodeURIComponent(now().openFolder ?? folder)}`;

	function publishFolder(): void {
		const s = now();
		const outside = cloudUrl() === null && isOutside(s.openFolder, s.standard);
		editorFolderState.set({
			outside,
			folder: s.openFolder ?? '',
			standard: s.standard,
			dismissed: !!s.openFolder && s.dismissed.includes(s.openFolder)
		});
	}

	async function confirmLastFolder(): Promise<void> {
		if (folderConfirmed) return;
		folderConfirmed = true;
		const standard = standardFolder();
		let last: unknown = null;
		try {
			last = await invoke('get_editor_last_folder');
		} catch {
			last = null;
		}
		if (typeof last !== 'string' || last === '' || last === standard) return;
		try {
			const answer = await withLimit(
				controlRequest<{ stdout?: unknown }>('/workspace/exec', { command: `test -d ${shellQuote(last)} && echo yes`, timeoutSec: 5 }),
				timing.folderCheck
			);
			if (typeof answer.stdout === 'string' && answer.stdout.trim() === 'yes') {
				folder = last;
				log(`reopening the folder from last run: ${last}`);
			} else {
				log(`the folder from last run is gone (${last}); opening the default`);
			}
		} catch (e) {
			log(`could not check the folder from last run (${e instanceof Error ? e.message : String(e)}); opening the default`);
		}
	}

	async function markReady(): Promise<void> {
		stop('readiness');
		await confirmLastFolder();
		if (gone) return;
		readyAt = Date.now();
		patch({ ready: true, message: 'Loading VS Code...', src: frameUrl() });
		startPaintWatch();
		if (!aiScheduled) later(() => !aiScheduled && !now().painted && firstAiCheck(), timing.aiWithoutPaint);
	}

	async function readinessTick(): Promise<void> {
		if (readinessBusy || now().ready) return;
		readinessBusy = true;
		try {
			// Only the program can tell that the editor port is its own front: another account that holds
			// it would otherwise be framed as the editor, and trusted as its origin, and it would hear this
			// page's probes. Without that word (no health answer, or the port held by someone else) the
			// frame keeps waiting and nothing is sent there.
			const health = await workspaceHealth();
			const ours = health !== null && health.editor_front === true;
			if (ours && (await reachable(`${codeServerUrl()}/`)) && firstAnswer === null) {
				firstAnswer = Date.now();
				patch({ message: 'Starting your container…' });
			}
			const waited = firstAnswer !== null && Date.now() - firstAnswer >= timing.readyAfterAnswer;
			if (!gone && ours && (health.editor_will_load === true || waited)) await markReady();
		} finally {
			readinessBusy = false;
		}
	}

	function startReadiness(): void {
		firstAnswer = null;
		every('readiness', () => void readinessTick(), timing.readinessEvery);
		void readinessTick();
	}

	// The old page leaves first (it saves and closes its connection), and the editor's address goes
	// back only once the blank page has loaded: set while the blank page's navigation was still
	// waiting, the engine could drop the second navigation and leave the frame holding the old page,
	// unloaded and answering nothing. A frame that never reports its blank page gets the address
	// back after a limit.
	function reloadFrame(): void {
		const pending = { url: reloadUrl() };
		reloadTo = pending;
		patch({ src: 'about:blank' });
		later(() => backToEditor(pending), timing.reloadBlankLimit);
	}

	function backToEditor(pending: { url: string }): void {
		if (reloadTo !== pending) return;
		reloadTo = null;
		patch({ src: pending.url });
	}

	/** Whether the frame holds the blank page now: the editor's page is another origin and unreadable. */
	function holdsBlank(frame: HTMLIFrameElement | undefined): boolean {
		try {
			return frame?.contentWindow?.location.href === 'about:blank';
		} catch {
			return false;
		}
	}

	function painted(timedOut: boolean): void {
		stop('paint');
		patch({ painted: true });
		(win as unknown as Record<string, unknown>).__tdEditorPainted = true;
		win.dispatchEvent(new CustomEvent('td-editor-painted', { detail: { timedOut } }));
		void controlPost('/vscode/hide-activity-items?confirm=1');
		if (!aiScheduled) later(() => !aiScheduled && firstAiCheck(), timing.aiAfterPaint);
	}

	async function paintTick(): Promise<void> {
		if (paintBusy || now().painted) return;
		paintBusy = true;
		try {
			const answered = await reachable(extensionHealth());
			const timedOut = Date.now() - coverStart > timing.paintCover;
			if (timedOut && !answered) {
				const willLoad = (await workspaceHealth())?.editor_will_load === true;
				if (!willLoad && reloads < 8) {
					reloads++;
					patch({ message: 'Reconnecting to your container…' });
					reloadFrame();
					coverStart = Date.now();
					return;
				}
				if (willLoad && !healthyReload) {
					healthyReload = true;
					patch({ message: 'Loading VS Code…' });
					reloadFrame();
					coverStart = Date.now();
					return;
				}
			}
			if (!gone && (answered || timedOut)) painted(!answered);
		} finally {
			paintBusy = false;
		}
	}

	function startPaintWatch(): void {
		if (now().painted) return;
		coverStart = Date.now();
		every('paint', () => void paintTick(), timing.paintEvery);
	}

	/** Back to "not ready": the frame is restarted and the readiness poll runs again. */
	function restartEditor(message = DEFAULT_LOADING): void {
		stop('paint');
		reloadTo = null;
		(win as unknown as Record<string, unknown>).__tdEditorPainted = false;
		patch({ ready: false, painted: false, src: null, message });
		reloads = 0;
		healthyReload = false;
		if (isInsideShell()) startReadiness();
		else void markReady();
	}

	async function containerTick(): Promise<void> {
		try {
			const s = asRecord(await invoke('get_container_status'));
			const stopped = s.runtime_available === true && s.workspace_installed === true && s.container_exists === true && s.container_running !== true;
			if (stopped !== now().stopped) patch({ stopped });
		} catch {
			// an unreadable status changes nothing
		}
	}

	async function backendTick(): Promise<void> {
		if (backendBusy || !now().ready) return;
		backendBusy = true;
		try {
			const h = await workspaceHealth(timing.backendAbort);
			if (h && h.editor_will_load === true) {
				misses = 0;
				patch({ backendDown: false, layer: 'editor' });
				return;
			}
			misses++;
			const layer: DownLayer = h && h.distro_registered === true && h.distro_running === false ? 'distro' : 'editor';
			patch({ backendDown: misses >= 2 && !(h && h.user_stopped === true), layer });
		} finally {
			backendBusy = false;
		}
	}

	async function frameLoaded(frame?: HTMLIFrameElement): Promise<void> {
		const src = now().src;
		if (src === 'about:blank' && reloadTo !== null && holdsBlank(frame)) backToEditor(reloadTo);
		if (!src || src === 'about:blank') return;
		if (isInsideShell() && cloudUrl() === null) {
			try {
				const open = await invoke('get_editor_last_folder');
				if (typeof open === 'string' && open) {
					if (isOutside(open, now().standard)) log(`working outside the standard folder (${now().standard}): ${open}`);
					patch({ openFolder: open });
					publishFolder();
				}
			} catch {
				// the folder stays as it was
			}
		}
		let offWeb: string[] = [];
		try {
			offWeb = strList(asRecord(await controlRequest('/webview/frames', undefined, 'GET')), 'off_web');
		} catch {
			offWeb = [];
		}
		if (offWeb.length === 0 || restorations >= 3 || gone) return;
		restorations++;
		const address = offWeb[0];
		reloadFrame();
		patch({ painted: false });
		(win as unknown as Record<string, unknown>).__tdEditorPainted = false;
		startPaintWatch();
		if (address.startsWith('settings:')) {
			toastStore.addToast(
				'info',
				'Antigravity sent the editor to settings://, a link meant for its standalone app. Restoring the editor and opening Antigravity settings here.',
				8000
			);
			const started = Date.now();
			while (!now().painted && Date.now() - started < timing.settingsPaintWait && !gone) await new Promise((r) => setTimeout(r, 500));
			await new Promise((r) => setTimeout(r, timing.settingsAfterPaint));
			try {
				const res = asRecord(await controlRequest('/vscode/command', { command: 'antigravity.openSettings', args: [] }));
				if (res.ok === false) throw new Error(str(res, 'error'));
			} catch {
				toastStore.addToast('warning', 'The editor is back, but Antigravity settings did not open. Use the Antigravity side bar menu.', 8000);
			}
			return;
		}
		toastStore.addToast('warning', `A link sent the editor to ${address}, which is not a page. Restored the editor.`, 8000);
	}

	function onLifecycle(ev: Event): void {
		const d = asRecord((ev as CustomEvent).detail);
		switch (d.action) {
			case 'stopped':
				patch({ stopped: true, message: DEFAULT_LOADING });
				restartEditor();
				break;
			case 'done':
				patch({ stopped: false });
				if (!now().ready) restartEditor(now().message);
				break;
			case 'restart':
			case 'start':
				restartEditor(now().message);
				break;
		}
	}

	async function startWorkspace(): Promise<void> {
		const send = (detail: Record<string, unknown>) => win.dispatchEvent(new CustomEvent('tessaren-container-lifecycle', { detail }));
		send({ action: 'start' });
		send({ action: 'step', step: 'Starting the workspace machine' });
		try {
			await invoke('setup_and_start');
			send({ action: 'step', step: '✓ Workspace setup completed' });
			send({ action: 'done' });
			patch({ stopped: false });
		} catch (err) {
			send({ action: 'error', message: err instanceof Error ? err.message : String(err) });
		}
	}

	function reconnect(): void {
		const distro = now().layer === 'distro';
		patch({ healing: true });
		void controlPost('/container-start');
		later(() => patch({ healing: false }), distro ? timing.healDistro : timing.healEditor);
	}

	function backToProject(): void {
		const standard = now().standard;
		patch({ openFolder: standard });
		folder = standard;
		publishFolder();
		reloadTo = null;
		patch({ src: frameUrl() });
	}

	function dismissFolder(): void {
		const f = now().openFolder;
		if (!f) return;
		const dismissed = withDismissed(now().dismissed, f);
		saveDismissed(dismissed);
		patch({ dismissed });
		publishFolder();
	}

	function showFolderAgain(): void {
		const f = now().openFolder;
		if (!f) return;
		const dismissed = now().dismissed.filter((x) => x !== f);
		saveDismissed(dismissed);
		patch({ dismissed });
		publishFolder();
	}

	function glassTouched(): void {
		if (Date.now() - lastGlassToast < timing.glassToastGap) return;
		lastGlassToast = Date.now();
		toastStore.addToast(
			'info',
			'Just for now: the AI is using VS Code to set things up. It unlocks automatically the moment setup finishes, then it\'s yours.',
			5000
		);
	}

	function setGlass(active: boolean): void {
		if (active === now().setupGlass) return;
		patch({ setupGlass: active });
		if (active) {
			(win.document.activeElement as HTMLElement | null)?.blur?.();
			win.focus();
		} else {
			toastStore.addToast('success', 'Setup is done: VS Code is all yours now. Click in and start using it.', 5000);
		}
	}

	function firstAiCheck(): void {
		aiScheduled = true;
		void aiCheck();
	}

	function scheduleAiRetry(): void {
		later(() => void aiCheck(), timing.aiRetry(aiAttempt));
	}

	/** The first-run AI check: show "Choose your AI" once, unless an AI is signed in already. */
	async function aiCheck(): Promise<void> {
		if (aiDecided || gone || !isInsideShell() || now().aiDialog) return;
		aiDecided = true; // one check at a time; undecided ones clear it again
		aiAttempt++;
		const undecided = () => {
			aiDecided = false;
			scheduleAiRetry();
		};
		let setup: Record<string, unknown>;
		try {
			setup = asRecord(await withLimit(controlRequest('/agents/setup-state', undefined, 'GET'), 4000));
		} catch {
			return undecided();
		}
		if (setup.done === true) return;
		let agents: Record<string, unknown>[];
		try {
			const catalog = asRecord(await withLimit(controlRequest('/agents/catalog', undefined, 'GET'), 45000));
			agents = (Array.isArray(catalog.agents) ? catalog.agents : []).map(asRecord);
		} catch {
			return undecided();
		}
		const notAnswering = agents.length === 0 || agents.some((a) => a.desktop_app !== true && (a.unreachable === true || typeof a.installed !== 'boolean'));
		if (notAnswering) return undecided();
		const signedIn = agents.filter((a) => a.authed === true).map((a) => str(a, 'key'));
		const presented = setup.presented === true;
		if (signedIn.length > 0 || (readUserFlag(AI_USER_FLAG) === true && presented)) {
			void controlPost('/agents/setup-done', { skipped: false, agents: signedIn });
			void saveUserFlag(AI_USER_FLAG, true);
			return;
		}
		if (presented) return;
		void controlPost('/agents/present', {});
		patch({ aiDialog: { manage: false } });
		options.showEditorTab?.();
	}

	function closeAiDialog(result?: { manage?: boolean; skipped?: boolean; signedIn?: string[] }): void {
		const dialog = now().aiDialog;
		patch({ aiDialog: null });
		if (!dialog || !result) return;
		if (!dialog.manage) void saveUserFlag(AI_USER_FLAG, true);
		const first = FIRST_CHAT_ORDER.find((k) => result.signedIn?.includes(k));
		if (first) void controlPost('/ai-threads/new', { type: first, fast: true });
	}

	const keep = (p: Promise<() => void>) => void p.then((u) => (gone ? u() : unlisteners.push(u))).catch(() => {});
	const onWindow = (name: string, fn: (ev: Event) => void) => {
		win.addEventListener(name, fn);
		unlisteners.push(() => win.removeEventListener(name, fn));
	};

	onWindow('tessaren-container-lifecycle', onLifecycle);
	onWindow(EDITOR_FOLDER_SHOW, showFolderAgain);
	onWindow(EDITOR_FOLDER_BACK, backToProject);
	onWindow('tessaren-ai-accounts-close', () => closeAiDialog());
	onWindow('td-escape', () => closeAiDialog());
	onWindow('td-reset-vscode-iframe', (ev) => restartEditor(str(asRecord((ev as CustomEvent).detail), 'message') || DEFAULT_LOADING));
	let splashTimer: ReturnType<typeof setTimeout> | undefined;
	onWindow('td-debug-splash', (ev) => {
		const d = asRecord((ev as CustomEvent).detail);
		const seconds = typeof d.seconds === 'number' ? d.seconds : 30;
		clearTimeout(splashTimer);
		if (seconds <= 0) return patch({ splash: null });
		patch({ splash: { message: typeof d.message === 'string' ? d.message : null, margin: typeof d.margin === 'number' ? d.margin : 76 } });
		splashTimer = later(() => patch({ splash: null }), seconds * 1000);
	});

	publishFolder();
	if (!isInsideShell()) {
		patch({ ready: true, message: 'Loading VS Code...', src: frameUrl() });
		startPaintWatch();
	} else {
		void initPorts().then(() => {
			if (gone) return;
			void containerTick();
			every('container', () => void containerTick(), timing.containerEvery);
			every('backend', () => void backendTick(), timing.backendEvery);
			startReadiness();
			keep(
				listen('reload-vscode-iframe', () => {
					if (now().src) reloadFrame();
					else startReadiness();
				})
			);
			keep(
				listen('agent-setup', (ev) => {
					const p = asRecord(ev.payload);
					if (p.active === false) return patch({ aiDialog: null });
					patch({ aiDialog: { manage: bool(p, 'manage') } });
					options.showEditorTab?.();
				})
			);
			keep(listen('workspace-update-available', (ev) => patch({ updateMessage: str(asRecord(ev.payload), 'message') || 'Workspace updates available: reload to apply' })));
			keep(listen('setup-glass', (ev) => setGlass(asRecord(ev.payload).active === true)));
		});
	}

	return {
		state: { subscribe: state.subscribe },
		reload: reloadFrame,
		frameLoaded: (frame) => void frameLoaded(frame),
		startWorkspace,
		reconnect,
		backToProject,
		dismissFolder,
		applyUpdates() {
			void controlPost('/workspace/apply-updates', {});
		},
		dismissUpdates: () => patch({ updateMessage: null }),
		glassTouched,
		closeAiDialog,
		destroy() {
			gone = true;
			for (const name of Object.keys(intervals)) stop(name);
			timers.stop();
			clearTimeout(splashTimer);
			for (const u of unlisteners.splice(0)) u();
		}
	};
}

/** The backend banner's text and button for the layer that is down (Linux wording). */
export function backendBanner(layer: DownLayer, healing: boolean, disk: { free_mb?: number; drive?: string } | null) {
	const lowDisk = disk && typeof disk.free_mb === 'number' && disk.free_mb < DISK_CRITICAL_MB;
	const drive = disk?.drive || '/';
	if (layer === 'distro') {
		return {
			text: healing
				? 'Starting your workspace…'
				: lowDisk
					? `Your ${drive} drive is almost full (${formatFreeGb(disk!.free_mb!)} free), so your Linux workspace stopped. Your files are safe. Free up some space on that disk, then press Start.`
					: 'Your Linux workspace has stopped. Your files are safe; Start brings it back.',
			button: healing ? 'Starting…' : 'Start workspace'
		};
	}
	return {
		text: healing
			? 'Reconnecting your workspace…'
			: lowDisk
				? `Your ${drive} drive is almost full (${formatFreeGb(disk!.free_mb!)} free), so your workspace can't save files and stopped answering. Your files are safe. Free up some space on that disk, then press Reconnect.`
				: 'The editor backend (code-server) is not answering right now. Your files are safe; press Reconnect to reattach.',
		button: healing ? 'Reconnecting…' : 'Reconnect'
	};
}

export const orbitalLoaderUrl = (margin: number) => `${controlUrl()}/orbital-loader.html?bg=transparent&emerge=1&margin=${margin}`;
export { hostDisk };
