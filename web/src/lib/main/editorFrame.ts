// The editor's frame in the main page's workspace slot: where it points, when code-server is
// ready to be shown, when the editor counts as painted, and its reloads. Reachability probes read
// nothing of the answers; the frame never talks to code-server except through its own page.
import { get, writable, type Readable } from 'svelte/store';
import { invoke, isInsideShell, listen } from '$lib/bridge';
import { controlPost, controlRequest } from '$lib/api/control';
import { getUserSetting } from '$lib/stores/settings';
import { codeServerUrl, initPorts } from '$lib/stores/portStore';

export const FRAME_ALLOW =
	'clipboard-read *; clipboard-write *; popups; popups-to-escape-sandbox; autoplay; camera; microphone; display-capture; fullscreen; screen-wake-lock';
const EXTENSION_HEALTH = 'http://127.0.0.1:8821/health';

export interface EditorFrameState {
	src: string | null; // null until code-server is ready
	ready: boolean;
	painted: boolean;
	message: string;
}

export interface EditorFrameTiming {
	readinessEvery: number;
	readyAfterAnswer: number;
	paintEvery: number;
	paintCover: number;
	reloadGap: number;
	folderCheck: number;
}
export const EDITOR_FRAME_TIMING: EditorFrameTiming = {
	readinessEvery: 2000,
	readyAfterAnswer: 25000,
	paintEvery: 500,
	paintCover: 20000,
	reloadGap: 60,
	folderCheck: 8000
};

export interface EditorFrame {
	state: Readable<EditorFrameState>;
	reload(): void;
	destroy(): void;
}

type Health = { editor_will_load?: unknown } | null;

async function reachable(url: string): Promise<boolean> {
	try {
		await fetch(url, { mode: 'no-cors', cache: 'no-store' });
		return true;
	} catch {
		return false;
	}
}

async function workspaceHealth(): Promise<Health> {
	try {
		return await controlRequest<{ editor_will_load?: unknown }>('/workspace/health', undefined, 'GET');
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

/** The folder single-quoted for the shell, each quote written as '\''. */
export const shellQuoted = (text: string) => `'${text.replace(/'/g, `'\\''`)}'`;

function log(line: string): void {
	void invoke('log_frontend_error', { error: `[editor] ${line}` }).catch(() => {});
}

export function createEditorFrame(win: Window = window, timing: EditorFrameTiming = EDITOR_FRAME_TIMING): EditorFrame {
	const state = writable<EditorFrameState>({ src: null, ready: false, painted: false, message: 'Starting AI Environment...' });
	const patch = (p: Partial<EditorFrameState>) => state.update((s) => ({ ...s, ...p }));
	let gone = false;
	let folder = standardFolder();
	let folderConfirmed = false;
	let firstAnswer: number | null = null;
	let readinessTimer: ReturnType<typeof setInterval> | undefined;
	let paintTimer: ReturnType<typeof setInterval> | undefined;
	let coverStart = 0;
	let reloads = 0;
	let healthyReload = false;
	let readinessBusy = false;
	let paintBusy = false;
	const unlisteners: Array<() => void> = [];

	const frameUrl = () => `${codeServerUrl()}/?folder=${encodeURIComponent(folder)}`;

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
			const answer = await Promise.race([
				controlRequest<{ stdout?: unknown }>('/workspace/exec', { command: `test -d ${shellQuoted(last)} && echo yes`, timeoutSec: 5 }),
				new Promise<never>((_, reject) => setTimeout(() => reject(new Error('timed out')), timing.folderCheck))
			]);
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

	function stopReadiness(): void {
		clearInterval(readinessTimer);
		readinessTimer = undefined;
	}
	function stopPaint(): void {
		clearInterval(paintTimer);
		paintTimer = undefined;
	}

	async function markReady(): Promise<void> {
		stopReadiness();
		await confirmLastFolder();
		if (gone) return;
		patch({ ready: true, message: 'Loading VS Code...', src: frameUrl() });
		startPaintWatch();
	}

	async function readinessTick(): Promise<void> {
		if (readinessBusy || get(state).ready) return;
		readinessBusy = true;
		try {
			if ((await reachable(`${codeServerUrl()}/`)) && firstAnswer === null) {
				firstAnswer = Date.now();
				patch({ message: 'Starting your container…' });
			}
			const health = await workspaceHealth();
			const waited = firstAnswer !== null && Date.now() - firstAnswer >= timing.readyAfterAnswer;
			if (!gone && (health === null || health.editor_will_load === true || waited)) await markReady();
		} finally {
			readinessBusy = false;
		}
	}

	function startReadiness(): void {
		stopReadiness();
		firstAnswer = null;
		readinessTimer = setInterval(() => void readinessTick(), timing.readinessEvery);
		void readinessTick();
	}

	function reloadFrame(): void {
		const url = frameUrl();
		patch({ src: 'about:blank' });
		setTimeout(() => {
			if (!gone) patch({ src: url });
		}, timing.reloadGap);
	}

	function painted(timedOut: boolean): void {
		stopPaint();
		patch({ painted: true });
		(win as unknown as Record<string, unknown>).__tdEditorPainted = true;
		win.dispatchEvent(new CustomEvent('td-editor-painted', { detail: { timedOut } }));
		void controlPost('/vscode/hide-activity-items?confirm=1');
	}

	async function paintTick(): Promise<void> {
		if (paintBusy || get(state).painted) return;
		paintBusy = true;
		try {
			const answered = await reachable(EXTENSION_HEALTH);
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
		if (get(state).painted) return;
		stopPaint();
		coverStart = Date.now();
		paintTimer = setInterval(() => void paintTick(), timing.paintEvery);
	}

	const keep = (p: Promise<() => void>) => void p.then((u) => (gone ? u() : unlisteners.push(u))).catch(() => {});

	if (!isInsideShell()) {
		patch({ ready: true, message: 'Loading VS Code...', src: frameUrl() });
		startPaintWatch();
	} else {
		void initPorts().then(() => {
			if (gone) return;
			startReadiness();
			keep(
				listen('reload-vscode-iframe', () => {
					if (get(state).src) reloadFrame();
					else startReadiness();
				})
			);
		});
	}

	return {
		state: { subscribe: state.subscribe },
		reload: reloadFrame,
		destroy() {
			gone = true;
			stopReadiness();
			stopPaint();
			for (const u of unlisteners.splice(0)) u();
		}
	};
}
