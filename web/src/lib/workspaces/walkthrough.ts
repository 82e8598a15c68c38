// The narrated walkthrough of project workspaces, paced by the user from the companion bridge
// app's demo panel: the menu, applying an example bench beside the user's tabs, unloading it.
// The bridge app shows the captions and the panel; this page runs each beat's action.
import { get, writable } from 'svelte/store';
import { asRecord, type JsonRecord } from '$lib/bridge/payload';
import { controlUrl } from '$lib/stores/portStore';
import { toastStore } from '$lib/stores/toastStore';
import { shellQuote } from '$lib/layout/linkOpening';
import { escapeHtml } from '$lib/richText';
import { wsExec } from '$lib/dock/launcher';
import { PROJECT_REF, benchRun, benches, findBench, projectMenuOpen, refreshBenches, runBench, type Bench } from './benches';

export const walkthroughRunning = writable(false);
export const TOUR_ID = 'pw-tour';
const TOUR_KEY = 'tessaren.pw.tourBenches';
const REASON = 'Project workspaces walkthrough, started from the menu; the user paces it from the demo panel';
/** The example benches, tried in order. */
export const EXAMPLE_BENCHES = ['velk/tessaren-example-bench', 'velk/tessaren-bootstrap'];

export interface TourTiming {
	beatMs: [number, number, number];
	pausedMs: number;
	endMs: number;
}
export const DEFAULT_TOUR_TIMING: TourTiming = { beatMs: [9000, 4000, 3000], pausedMs: 2500, endMs: 6000 };

/** One verb of the bridge app through the control API. */
export async function vbVerb(command: string, args: JsonRecord, timeoutMs = 15_000): Promise<JsonRecord> {
	const res = await fetch(`${controlUrl()}/vb/verb`, {
		method: 'POST',
		headers: { 'Content-Type': 'application/json' },
		body: JSON.stringify({ command, args, timeoutMs }),
		signal: AbortSignal.timeout(timeoutMs + 3000)
	});
	return asRecord(await res.json());
}

const panel = (args: JsonRecord) => vbVerb('demo_panel', { id: TOUR_ID, ...args });
const caption = (text: string, duration = 25_000) => vbVerb('caption', { id: TOUR_ID, text, position: 'bottom-left', size: 'medium', duration, reason: REASON }).catch(() => ({}));
const sleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));

function remember(b: Bench): void {
	try {
		const v = JSON.parse(localStorage.getItem(TOUR_KEY) ?? '[]');
		const list = Array.isArray(v) ? v.map(String) : [];
		if (!list.includes(b.identity)) localStorage.setItem(TOUR_KEY, JSON.stringify([...list, b.identity]));
	} catch {
		// best effort
	}
}

/** The first example bench that is in the checkout, cloning it when it is not. */
async function exampleBench(): Promise<Bench | string> {
	let last = '';
	for (const ref of EXAMPLE_BENCHES) {
		if (!PROJECT_REF.test(ref)) continue;
		let b = findBench(get(benches), ref);
		if (!b) {
			void caption(`One moment: fetching the example bench ${ref} from the wiki.`);
			const slug = ref.split('/')[1];
			const a = await wsExec(
				`cd ~/project 2>/dev/null || { mkdir -p ~/project && cd ~/project; }; if [ -d ${shellQuote(slug)} ]; then echo HAVE; else export PATH=$HOME/.local/bin:$PATH; out=$(velk-wiki repo clone ${shellQuote(ref)} 2>&1) && echo CLONED || { printf '%s\\n' "$out" | tail -1; echo MISSING; }; fi`,
				120
			);
			const lines = a.stdout.trim().split('\n');
			if (lines.at(-1) !== 'HAVE' && lines.at(-1) !== 'CLONED') {
				const why = /not.?found|404/i.test(a.stdout) ? 'it is no longer on the wiki' : lines.at(-2) || a.stderr.trim() || 'the clone failed';
				toastStore.addToast('warning', `<b>Walkthrough: example bench missing</b> ${escapeHtml(ref)}: ${escapeHtml(why)}`, 6000);
				last = why;
				continue;
			}
			b = findBench(await refreshBenches(), ref);
		}
		if (b) {
			remember(b);
			return b;
		}
	}
	return last || 'none of the example benches is in the checkout';
}

const BEATS = [
	'Project workspaces: the icon right of the Velk logo lists every bench a project ships, grouped by project.',
	"Apply adds the bench's panes and tabs next to yours. The VS Code pane is never touched.",
	'Unload removes only what Apply created and puts the layout back.'
];

export async function runWalkthrough(timing: TourTiming = DEFAULT_TOUR_TIMING): Promise<JsonRecord> {
	if (get(walkthroughRunning)) {
		toastStore.addToast('info', 'The walkthrough is already running.', 4000);
		return { ok: false, note: 'the walkthrough is already running' };
	}
	if (get(benchRun)) {
		toastStore.addToast('info', 'A workspace command is running; try again when it finishes.', 4000);
		return { ok: false, note: 'a workspace command is running' };
	}
	walkthroughRunning.set(true);
	let note = 'done';
	let bench: Bench | null = null;
	try {
		let shown: JsonRecord;
		try {
			shown = await panel({ action: 'show', title: 'Project workspaces', stops: ['The menu', 'Apply a bench', 'Unload it'], stage: 0, state: 'playing', reason: REASON });
		} catch {
			shown = { ok: false };
		}
		if (shown.ok === false) {
			toastStore.addToast('warning', `<b>Walkthrough needs Velk Bridge</b> ${escapeHtml(typeof shown.error === 'string' ? shown.error : 'Velk Bridge did not answer')}`, 6000);
			return { ok: false, note: String(shown.error ?? 'Velk Bridge did not answer') };
		}
		let stage = 0;
		while (stage < BEATS.length) {
			await panel({ action: 'stage', stage }).catch(() => ({}));
			void caption(BEATS[stage]);
			if (stage === 0) {
				projectMenuOpen.set(true);
				if (get(benches).length === 0) await refreshBenches();
			} else if (stage === 1) {
				projectMenuOpen.set(false);
				const b = await exampleBench();
				if (typeof b === 'string') {
					toastStore.addToast('warning', `<b>Walkthrough stopped</b> No example bench could be fetched: ${escapeHtml(b)}`, 8000);
					note = b;
					return { ok: false, note };
				}
				bench = b;
				const r = await runBench('apply', b, { replace: false });
				if (!r.ok) throw new Error(r.error ?? 'the apply failed');
			} else if (bench) {
				const r = await runBench('teardown', bench);
				if (!r.ok) throw new Error(r.error ?? 'the unload failed');
			}
			await sleep(timing.beatMs[stage]);
			let next = stage + 1;
			for (;;) {
				const p = await panel({ action: 'poll' }).catch(() => ({}) as JsonRecord);
				const ev = typeof p.event === 'string' ? p.event : '';
				if (ev === 'stop' || p.state === 'stopped') {
					note = 'stopped from the panel';
					return { ok: true, note };
				}
				if ((ev === 'next' || ev === 'back') && typeof p.stage === 'number') next = Math.max(0, Math.min(BEATS.length, p.stage));
				if (p.state === 'paused') {
					await sleep(timing.pausedMs);
					continue;
				}
				break;
			}
			stage = next;
		}
		void caption('That is Project workspaces. The same file and commands work on Tessaren Cloud.', 8000);
		await sleep(timing.endMs);
		return { ok: true, note };
	} catch (e) {
		note = (e as Error).message;
		void caption(`Something went wrong: ${note}`, 8000);
		return { ok: false, note };
	} finally {
		void vbVerb('caption', { id: TOUR_ID, hide: true }).catch(() => {});
		void panel({ action: 'hide' }).catch(() => {});
		walkthroughRunning.set(false);
	}
}

export const isWalkthroughRunning = () => get(walkthroughRunning);
