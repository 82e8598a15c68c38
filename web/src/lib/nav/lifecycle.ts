// Starting, stopping and restarting the workspace from the title bar. Each step is announced to
// the lifecycle window by the window event "tessaren-container-lifecycle"; a failure leaves the
// state where it was (a failed restart stays "restarting" until the workspace says it is back).
import { get } from 'svelte/store';
import { invoke } from '$lib/bridge';
import { containerState, type ContainerState } from '$lib/main/stores';

export const LIFECYCLE_EVENT = 'tessaren-container-lifecycle';

export interface LifecycleOptions {
	win?: Window;
	closeMenu?: () => void;
	clearRestartNeeded?: () => void;
}

const text = (err: unknown, fallback: string) => (err instanceof Error ? err.message : typeof err === 'string' ? err : '') || fallback;

export function createLifecycle(options: LifecycleOptions = {}) {
	const win = options.win ?? window;
	const send = (detail: Record<string, unknown>) => win.dispatchEvent(new CustomEvent(LIFECYCLE_EVENT, { detail }));
	const step = (s: string) => send({ action: 'step', step: s });
	const set = (s: ContainerState) => containerState.set(s);

	async function restart(): Promise<void> {
		options.closeMenu?.();
		set('restarting');
		send({ action: 'restart' });
		options.clearRestartNeeded?.();
		try {
			step('Stopping workspace…');
			await invoke('stop_container');
			step('✓ Workspace stopped');
			step('Starting workspace…');
			await invoke('setup_and_start');
			step('✓ Workspace started');
			set('running');
			send({ action: 'done' });
		} catch (err) {
			send({ action: 'error', message: text(err, 'Restart failed') });
		}
	}

	async function stop(): Promise<void> {
		const before = get(containerState);
		try {
			send({ action: 'stop' });
			step('Stopping workspace…');
			await invoke('stop_container');
			set('stopped');
			send({ action: 'stopped' });
		} catch (err) {
			set(before);
			send({ action: 'error', message: text(err, 'Stop failed') });
		}
	}

	async function start(): Promise<void> {
		set('starting');
		send({ action: 'start' });
		try {
			step('Starting workspace…');
			await invoke('setup_and_start');
			set('running');
			send({ action: 'done' });
		} catch (err) {
			send({ action: 'error', message: text(err, 'Start failed') });
		}
	}

	/** "td-workspace-recovered": a pending restart or start counts as done. */
	function recovered(): void {
		const s = get(containerState);
		if (s === 'restarting' || s === 'starting') set('running');
	}

	return { restart, stop, start, recovered };
}

export type Lifecycle = ReturnType<typeof createLifecycle>;
