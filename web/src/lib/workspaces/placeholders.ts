// After an apply: the tabs the bench could not open for real (their app was not installed or did
// not start) are found, marked and filled in once the app's launch log names an address that
// answers; a failed package install is tried once more.
import { writable } from 'svelte/store';
import { asRecord, type JsonRecord } from '$lib/bridge/payload';
import { toastStore } from '$lib/stores/toastStore';
import { shellQuote } from '$lib/layout/linkOpening';
import { workspaceLayout } from '$lib/panels/workspaceLayout';
import { leavesOf } from '$lib/panels/layoutTree';
import { wikiBaseUrl } from '$lib/panels/defaults';
import type { PanelTab } from '$lib/panels/types';
import { wsExec } from '$lib/dock/launcher';
import { base64 } from '$lib/widgets/widgets';
import portsScript from './scripts/launch_ports.sh?raw';
import renameScript from './scripts/rename_launches.py?raw';

/** Tab name -> the note the web-view panel shows on a placeholder tab. */
export const placeholderNotes = writable<Record<string, string>>({});

export interface Placeholder {
	name: string;
	ref: string;
	reason: string;
}

export interface RepairTiming {
	findTries: number;
	findMs: number;
	probeMs: number;
	probeForMs: number;
}
export const DEFAULT_REPAIR_TIMING: RepairTiming = { findTries: 10, findMs: 2000, probeMs: 5000, probeForMs: 75_000 };

const SUFFIXES = [' (not available)', ' (not started)'];
const suffixOf = (name: string) => SUFFIXES.find((s) => name.endsWith(s));
const nameOf = (t: PanelTab) => String(t.panelState.displayName ?? '');
const sleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));

export function placeholdersOf(data: JsonRecord): Placeholder[] {
	return (Array.isArray(data.placeholders) ? data.placeholders : []).map((p) => {
		const r = asRecord(p);
		return { name: String(r.name ?? ''), ref: String(r.ref ?? r.app ?? ''), reason: String(r.reason ?? 'unavailable') };
	});
}

function findTab(p: Placeholder): PanelTab | null {
	const tabs = leavesOf(workspaceLayout.get().root).flatMap((l) => l.tabs);
	return (
		tabs.find((t) => p.name && nameOf(t) === p.name) ??
		tabs.find((t) => suffixOf(nameOf(t)) !== undefined && (t.panelState.app === p.ref || String(t.panelState.url ?? '').startsWith(`${wikiBaseUrl()}/${p.ref}`))) ??
		null
	);
}

/** The line of an installer's output that says why it failed. */
export function installError(out: string, rc: string): string {
	const lines = out.split('\n').map((l) => l.trim()).filter(Boolean);
	return (
		lines.find((l) => /no such file|not found|permission denied|command not found/i.test(l)) ??
		[...lines].reverse().find((l) => /error|cannot|failed|denied/i.test(l)) ??
		lines.at(-1) ??
		`the installer exited ${rc}`
	);
}

function note(name: string, text: string): void {
	placeholderNotes.update((n) => ({ ...n, [name]: text }));
}

export async function repairPlaceholders(identity: string, list: Placeholder[], timing: RepairTiming = DEFAULT_REPAIR_TIMING): Promise<number> {
	let found: { p: Placeholder; tab: PanelTab }[] = [];
	for (let i = 0; i < timing.findTries; i++) {
		found = list.flatMap((p) => {
			const tab = findTab(p);
			return tab ? [{ p, tab }] : [];
		});
		if (found.length === list.length) break;
		await sleep(timing.findMs);
	}
	for (const { p, tab } of found) workspaceLayout.updateTabState(tab.id, { placeholder: true, placeholderReason: p.reason });

	// A failed install is tried once more per app.
	const retried = new Set<string>();
	for (const { p, tab } of found.filter((f) => f.p.reason.startsWith('pkg install failed'))) {
		if (retried.has(p.ref)) continue;
		retried.add(p.ref);
		const a = await wsExec(`export PATH=$HOME/.local/bin:$PATH; out=$(velk-wiki pkg install ${shellQuote(p.ref)} 2>&1); rc=$?; printf %s "$out" | tail -8; echo; echo "RC=$rc"`, 600);
		const rc = /RC=(\d+)/.exec(a.stdout)?.[1] ?? String(a.exitCode ?? '');
		note(
			nameOf(tab),
			rc === '0'
				? 'Its package installed on a second try. Click Re-apply workspace to open it.'
				: `Its package did not install: ${installError(a.stdout.replace(/RC=\d+\s*$/, ''), rc)}. Re-apply retries once the cause is fixed.`
		);
	}

	let waiting = found.filter((f) => !f.p.reason.startsWith('pkg install failed'));
	const renamed: Record<string, string> = {};
	let filled = 0;
	const deadline = Date.now() + timing.probeForMs;
	while (waiting.length > 0 && Date.now() <= deadline) {
		const input = waiting
			.map((w, i) => {
				const log = /\(log: ([^)\s]+)\)/.exec(w.p.reason)?.[1] ?? '';
				return `${i} ${w.p.ref.replace(/\s/g, '')} ${log.replace(/\s/g, '')}`;
			})
			.join('\n');
		const a = await wsExec(`echo ${base64(input + '\n')} | base64 -d | sh -c "$(echo ${base64(portsScript)} | base64 -d)"`, 60);
		const still: typeof waiting = [];
		for (const line of a.stdout.split('\n')) {
			const [i, port, code] = line.trim().split(/\s+/);
			const w = waiting[Number(i)];
			if (!w || !/^\d+$/.test(port ?? '')) continue;
			const n = Number(port);
			const c = Number(code);
			if (n >= 1024 && c >= 200 && c < 400) {
				const shown = nameOf(w.tab);
				const name = shown.slice(0, shown.length - (suffixOf(shown)?.length ?? 0));
				if (name !== nameOf(w.tab)) renamed[nameOf(w.tab)] = name;
				workspaceLayout.updateTabState(w.tab.id, {
					url: `http://127.0.0.1:${n}/`,
					displayName: name,
					placeholder: false,
					keepNameOnce: true,
					healedBench: identity,
					navToken: (Number(w.tab.panelState.navToken) || 0) + 1
				});
				filled++;
				continue;
			}
			if (n >= 1024) note(nameOf(w.tab), `The app's launch log names http://127.0.0.1:${n}/ but nothing answers there yet. Tessaren keeps checking for a minute after apply.`);
			still.push(w);
		}
		waiting = still;
		if (waiting.length > 0) await sleep(timing.probeMs);
	}
	for (const w of waiting) {
		const log = /\(log: ([^)\s]+)\)/.exec(w.p.reason)?.[1] ?? `~/.velk/launch-logs/${w.p.ref}-*.log`;
		note(nameOf(w.tab), `No answering address in the app's launch log (${log}) within a minute of apply.`);
	}
	if (Object.keys(renamed).length > 0) {
		void wsExec(`echo ${base64(JSON.stringify({ identity, names: renamed }))} | base64 -d | python3 -c "$(echo ${base64(renameScript)} | base64 -d)"`, 20);
	}
	if (filled > 0) toastStore.addToast('success', `<b>${filled} placeholder tab(s) filled in</b> The app's real address came from its launch log.`, 6000);
	return filled;
}
