// The workspace lifecycle card's behaviour without its drawing: the log it shows for the steps
// whoever drives a start, stop or restart announces, the tail of the application log, the checks
// of the end state and the watch that hides a failed card once the workspace answers again.
import { writable, get } from 'svelte/store';
import { invoke } from '$lib/bridge';
import { asRecord } from '$lib/bridge/payload';
import { controlFetch } from '$lib/api/control';

export const TAIL_PREFIXES = ['[cmd]', '[wsl]', '[wsl-startup]', '[machine', '[setup', '[container', '[wake-heal]'];
export const TAIL_KEEP = 12;
export const RECOVERED_EVENT = 'td-workspace-recovered';
export const PAINTED_EVENT = 'td-editor-painted';

export type ActionType = 'restart' | 'stop' | 'start';

export interface CardState {
	visible: boolean;
	dismissed: boolean;
	log: string[];
	running: boolean;
	error: boolean;
	actionType: ActionType;
	stallSeconds: number;
}

const WORD: Record<ActionType, string> = { restart: 'Restart', stop: 'Stop', start: 'Start' };

export function cardTitle(s: Pick<CardState, 'running' | 'error' | 'actionType'>): string {
	if (s.running) return s.actionType === 'stop' ? 'Stopping Workspace...' : s.actionType === 'start' ? 'Starting Workspace...' : 'Workspace Restarting...';
	if (s.error) return `${WORD[s.actionType]} Failed`;
	return s.actionType === 'stop' ? 'Workspace Stopped' : s.actionType === 'start' ? 'Workspace Started' : 'Restart Complete';
}

/** The lines of a tailed chunk the card shows: tagged lines without their time stamp, the last 12. */
export function tailLines(data: string): string[] {
	return String(data ?? '')
		.split('\n')
		.filter((l) => TAIL_PREFIXES.some((p) => l.includes(p)))
		.map((l) => '    ' + l.replace(/^\s*\S+\s?/, '').trim())
		.filter((l) => l.trim() !== '')
		.slice(-TAIL_KEEP);
}

export interface CardTiming {
	tailMs: number;
	healthWaitMs: number;
	healthAttempts: number;
	paintWaitMs: number;
	recoveryWaitMs: number;
	recoveryAttempts: number;
	recoveryHideMs: number;
}
export const DEFAULT_CARD_TIMING: CardTiming = {
	tailMs: 1000,
	healthWaitMs: 5000,
	healthAttempts: 24,
	paintWaitMs: 120_000,
	recoveryWaitMs: 5000,
	recoveryAttempts: 180,
	recoveryHideMs: 4000
};

const sleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));

async function editorWillLoad(): Promise<boolean> {
	try {
		const res = await controlFetch('/workspace/health', undefined, 'GET');
		return asRecord(await res.json()).editor_will_load === true;
	} catch {
		return false;
	}
}

export function createLifecycleCard(win: Window = window, timing: CardTiming = DEFAULT_CARD_TIMING) {
	const state = writable<CardState>({ visible: false, dismissed: false, log: [], running: false, error: false, actionType: 'restart', stallSeconds: 0 });
	const patch = (p: Partial<CardState>) => state.update((s) => ({ ...s, ...p }));
	const append = (...lines: string[]) => state.update((s) => ({ ...s, log: [...s.log, ...lines] }));
	// Each operation and each recovery watch take the next value; an older one stops when it moved.
	let recoveryWatch = 0;
	let operation = 0;
	let tailOffset = 0;
	let tailPrimed = false;
	let lastLineAt = Date.now();
	let tailTimer: ReturnType<typeof setInterval> | undefined;
	let stallTimer: ReturnType<typeof setInterval> | undefined;

	async function poll(): Promise<void> {
		try {
			const res = await controlFetch(`/logs/tail?offset=${tailOffset}`, undefined, 'GET');
			const j = asRecord(await res.json());
			if (typeof j.offset === 'number') tailOffset = typeof j.size === 'number' ? j.size : j.offset;
			// The first answer after a start is the end of the log: it sets the place, nothing more.
			if (!tailPrimed) {
				tailPrimed = true;
				return;
			}
			const lines = tailLines(typeof j.data === 'string' ? j.data : '');
			if (lines.length > 0) {
				append(...lines);
				lastLineAt = Date.now();
				patch({ stallSeconds: 0 });
			}
		} catch {
			// a missed poll is caught up by the next
		}
	}
	function stopTail(): void {
		clearInterval(tailTimer);
		clearInterval(stallTimer);
		tailTimer = stallTimer = undefined;
		patch({ stallSeconds: 0 });
	}
	function startTail(): void {
		stopTail();
		tailOffset = 0;
		tailPrimed = false;
		lastLineAt = Date.now();
		void poll();
		tailTimer = setInterval(() => void poll(), timing.tailMs);
		stallTimer = setInterval(() => patch({ stallSeconds: get(state).running ? Math.floor((Date.now() - lastLineAt) / 1000) : 0 }), 1000);
	}
	async function flushTail(): Promise<void> {
		await poll();
		stopTail();
	}

	async function recovery(): Promise<void> {
		const mine = ++recoveryWatch;
		for (let i = 0; i < timing.recoveryAttempts; i++) {
			await sleep(timing.recoveryWaitMs);
			const s = get(state);
			if (mine !== recoveryWatch || s.running || !s.error) return;
			if (!(await editorWillLoad())) continue;
			if (mine !== recoveryWatch) return;
			append('', '  ✓ The workspace is answering again, so this error no longer applies.');
			win.dispatchEvent(new CustomEvent(RECOVERED_EVENT));
			await sleep(timing.recoveryHideMs);
			const now = get(state);
			if (mine === recoveryWatch && now.error && !now.running) patch({ visible: false, dismissed: false, error: false });
			return;
		}
	}

	function painted(): Promise<boolean> {
		if ((win as unknown as { __tdEditorPainted?: boolean }).__tdEditorPainted === true) return Promise.resolve(true);
		return new Promise((resolve) => {
			const done = (v: boolean) => {
				clearTimeout(timer);
				win.removeEventListener(PAINTED_EVENT, onPaint);
				resolve(v);
			};
			const onPaint = () => done(true);
			const timer = setTimeout(() => done(false), timing.paintWaitMs);
			win.addEventListener(PAINTED_EVENT, onPaint);
		});
	}

	async function editorWait(op: number): Promise<void> {
		let healthy = false;
		for (let attempt = 1; attempt <= timing.healthAttempts; attempt++) {
			await sleep(timing.healthWaitMs);
			if (op !== operation) return;
			if (await editorWillLoad()) {
				healthy = true;
				break;
			}
			if (attempt % 4 === 0) append(`  Waiting for the container... (${attempt * 5}s)`);
		}
		if (op !== operation) return;
		if (!healthy) {
			append('  ✗ Workspace did not report healthy within 2 minutes');
			patch({ running: false, error: true });
			void recovery();
			return;
		}
		append('  ✓ Workspace healthy (verified: code-server answering)');
		const ok = await painted();
		if (op !== operation) return;
		if (ok) append('  ✓ VS Code editor loaded (verified: workbench painted)', '', '=== Done ===');
		else {
			append('  ✗ VS Code editor did not paint within 2 minutes, try Restart Container');
			patch({ error: true });
		}
		patch({ running: false });
	}

	async function stopped(): Promise<void> {
		patch({ running: false });
		await flushTail();
		let line = '  ✓ Workspace stopped';
		try {
			const st = asRecord(await invoke('get_container_stats'));
			if (st.stopped === true || st.user_stopped === true) line = '  ✓ Workspace stopped (verified: the workspace machine is down)';
			else if (st.ok === true) line = '  ⚠ Workspace is RUNNING again, something restarted it (another agent or terminal is using it)';
		} catch {
			// the plain line
		}
		append('', line);
	}

	async function failed(message: string): Promise<void> {
		const s = get(state);
		patch({ running: false, error: true, ...(s.dismissed ? { visible: true, dismissed: false } : {}) });
		void recovery();
		await flushTail();
		append('', `  ✗ Error: ${message || 'Unknown error'}`);
	}

	function handle(detail: unknown): void {
		const d = asRecord(detail);
		const action = typeof d.action === 'string' ? d.action : '';
		const s = get(state);
		switch (action) {
			case 'show':
				if (s.log.length === 0) return;
				patch({ visible: true, dismissed: false });
				if (s.running) startTail();
				return;
			case 'restart':
			case 'stop':
			case 'start':
				recoveryWatch++;
				operation++;
				patch({ visible: true, running: true, dismissed: false, error: false, actionType: action, log: [`=== Workspace ${WORD[action]} ===`] });
				startTail();
				return;
			case 'step': {
				const step = typeof d.step === 'string' ? d.step : '';
				if (step) append(`  ${step.replace(/(\.\.\.|…)$/, '')}...`);
				return;
			}
			case 'done':
				void flushTail().then(() => append('', s.actionType === 'start' ? '  ✓ Workspace started' : '  ✓ Workspace restarted', '  Waiting for VS Code to reconnect...'));
				void editorWait(operation);
				return;
			case 'stopped':
				void stopped();
				return;
			case 'error':
				void failed(typeof d.message === 'string' ? d.message : '');
				return;
		}
	}

	/** The user closed the card: the operation and its log go on; a failure stays a failure. */
	function close(): void {
		const s = get(state);
		recoveryWatch++;
		patch({ visible: false, dismissed: s.running });
	}

	function destroy(): void {
		recoveryWatch++;
		operation++;
		stopTail();
	}

	return { state, handle, close, destroy };
}
