// After the computer wakes: wait until the control API and the workspace answer again, then
// tell the page's views (the dock, the widgets, the web-view panels) to refresh.
import { isInsideShell, listen } from '$lib/bridge';
import { asRecord } from '$lib/bridge/payload';
import { controlUrl } from '$lib/stores/portStore';

export const RESUME_STEPS_S = [1, 2, 4, 8, 15, 15, 15, 15, 15];

let armed = false;
let inFlight = false;
let refreshDock: () => Promise<void> = async () => {};

/** The Dock Bar's refresh, run after every reconcile whether the workspace came back or not. */
export function setResumeDock(fn: () => Promise<void>): void {
	refreshDock = fn;
}

async function answers(path: string): Promise<boolean> {
	try {
		const r = await fetch(`${controlUrl()}${path}`, { cache: 'no-store', signal: AbortSignal.timeout(2500) });
		return r.ok;
	} catch {
		return false;
	}
}

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

export async function resumeReconcile(reason = 'manual'): Promise<void> {
	if (inFlight) return;
	inFlight = true;
	const start = Date.now();
	try {
		let ready = false;
		for (const step of RESUME_STEPS_S) {
			await sleep(step * 1000);
			if ((await answers('/health')) && (await answers('/container-status'))) {
				ready = true;
				break;
			}
		}
		const n = Math.floor((Date.now() - start) / 1000);
		// The views are reconciled either way: a silent workspace still gets its dock and panels re-checked.
		console.info(`[resume] ${reason}: workspace ${ready ? 'answering' : 'still silent'} after ${n}s, reconciling views`);
		try {
			await refreshDock();
		} catch {
			console.warn('[resume] dock refresh failed');
		}
		window.dispatchEvent(new CustomEvent('tessaren-resume', { detail: { reason, ready, at: Date.now() } }));
	} finally {
		inFlight = false;
	}
}

export function armResumeReconcile(): void {
	if (armed) return;
	armed = true;
	(window as unknown as Record<string, unknown>).__tdResumeReconcile = (reason?: unknown) =>
		resumeReconcile(typeof reason === 'string' && reason ? reason : 'manual');
	if (!isInsideShell()) return;
	void listen('wake-status', (ev) => {
		const p = asRecord(ev.payload);
		if (p.preview) return;
		if (p.phase === 'detected') void resumeReconcile(`wake:${typeof p.wake_kind === 'string' && p.wake_kind ? p.wake_kind : 'unknown'}`);
	}).catch(() => {});
}
