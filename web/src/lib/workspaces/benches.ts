// Project workspaces ("benches"): editor layouts a project ships in tessaren/workspace.json (and
// tessaren/workspaces/*.json), found in the checkout or in the layout service's mirror; applied
// and unloaded with the maker's command-line tool inside the workspace, and saved from the live
// layout. The title bar's menu and the dock command wire's `workspaces` channel use this store.
import { get, writable } from 'svelte/store';
import { asRecord, type JsonRecord } from '$lib/bridge/payload';
import { getApiBase } from '$lib/apiBase';
import { portStore } from '$lib/stores/portStore';
import { toastStore, user as userRecord } from '$lib/stores/toastStore';
import { invoke } from '$lib/bridge';
import { shellQuote } from '$lib/layout/linkOpening';
import { escapeHtml } from '$lib/richText';
import { closeLaunchConsole, launchConsoleFailed, launchConsoleLog, launchConsoleStatus, openLaunchConsole, wsExec } from '$lib/dock/launcher';
import { base64 } from '$lib/widgets/widgets';
import { projectMenuOpen } from '$lib/main/stores';
import { workspaceLayout } from '$lib/panels/workspaceLayout';
import { leavesOf } from '$lib/panels/layoutTree';
import { placeholdersOf, repairPlaceholders } from './placeholders';
import scanScript from './scripts/bench_scan.py?raw';
import dirsScript from './scripts/bench_dirs.py?raw';

export const PROJECT_ROOT = '/home/velk/project';
const CLI_PREFIX =
	'export PATH="$HOME/.local/bin:/usr/local/bin:$PATH"; command -v velk-cli >/dev/null 2>&1 || { echo "velk-cli is not installed in the workspace (velk-wiki pkg install velk/velk-cli)" >&2; exit 127; }; ';

export interface Bench {
	identity: string;
	project: string | null;
	name: string;
	path: string;
	dir: string;
	source: 'checkout' | 'mirror';
	legacy: boolean;
	error: string | null;
	requires: JsonRecord;
	tabs: number;
	panels: string[];
	workspace: unknown;
	slug: string | null;
}

export interface BenchRun {
	action: 'apply' | 'teardown' | 'save';
	bench: Bench | null;
	startedAt: number;
	label: string;
}

export const benches = writable<Bench[]>([]);
export const benchesLoading = writable(false);
export const benchesError = writable<string | null>(null);
export const benchRun = writable<BenchRun | null>(null);
export const appliedBenches = writable<Record<string, { created: unknown[]; reused: unknown[]; at: number; bench: Bench }>>({});
export const benchLastRun = writable<JsonRecord | null>(null);
export { projectMenuOpen };

// ---- the records ----

/** A project reference is owner/slug: word characters, dots and dashes on both sides of one slash. */
export const PROJECT_REF = /^[A-Za-z0-9_.-]+\/[A-Za-z0-9_.-]+$/;

function layoutCounts(workspace: unknown): { tabs: number; panels: string[] } {
	const panels = new Set<string>();
	let tabs = 0;
	const walk = (node: unknown) => {
		const n = asRecord(node);
		if (Array.isArray(n.tabs)) {
			for (const t of n.tabs) {
				tabs++;
				const p = asRecord(t).panel;
				if (typeof p === 'string') panels.add(p);
			}
		}
		if (n.first) walk(n.first);
		if (n.second) walk(n.second);
	};
	const w = asRecord(workspace);
	walk(w.layout ?? w.root ?? w);
	return { tabs, panels: [...panels] };
}

export function toBench(row: unknown, source: 'checkout' | 'mirror'): Bench {
	const r = asRecord(row);
	const path = typeof r.path === 'string' ? r.path : '';
	const ws = asRecord(r.workspace);
	const project = typeof r.project === 'string' && PROJECT_REF.test(r.project) ? r.project : null;
	const file = path.split('/').pop() ?? '';
	const name = (typeof ws.name === 'string' && ws.name) || (typeof r.name === 'string' && r.name) || file.replace(/\.json$/, '') || 'workspace';
	const inDir = path.includes('tessaren/') ? 'tessaren/' + path.split('tessaren/').slice(1).join('tessaren/') : path;
	const { tabs, panels } = layoutCounts(r.workspace);
	return {
		identity: project ? `${project}#${inDir}` : path,
		project,
		name,
		path,
		dir: typeof r.dir === 'string' && r.dir ? r.dir : PROJECT_ROOT,
		source,
		legacy: r.legacy === true,
		error: typeof r.error === 'string' && r.error ? r.error : null,
		requires: asRecord(ws.requires),
		tabs,
		panels,
		workspace: r.workspace ?? null,
		slug: typeof r.slug === 'string' ? r.slug : null
	};
}

export function sortBenches(list: Bench[]): Bench[] {
	return [...list].sort((a, b) => (a.project ?? '~').localeCompare(b.project ?? '~') || a.name.localeCompare(b.name));
}

export interface BenchGroup {
	project: string | null;
	label: string;
	benches: Bench[];
}
export function groupBenches(list: Bench[]): BenchGroup[] {
	const map = new Map<string, BenchGroup>();
	for (const b of list) {
		const key = b.project ?? '';
		if (!map.has(key)) map.set(key, { project: b.project, label: b.project ?? 'Unassigned', benches: [] });
		map.get(key)!.benches.push(b);
	}
	return [...map.values()].sort((a, b) => (a.project === null ? 1 : b.project === null ? -1 : a.project.localeCompare(b.project)));
}

const isMainFile = (b: Bench) => b.path === 'tessaren/workspace.json' || b.path.endsWith('/tessaren/workspace.json');

/** A bench by identity, then path, then the project's main file, then any bench of the project. */
export function findBench(list: Bench[], ref: string): Bench | null {
	const r = ref.trim();
	if (!r) return null;
	return (
		list.find((b) => b.identity === r) ??
		list.find((b) => b.path === r) ??
		list.find((b) => b.project === r && isMainFile(b)) ??
		list.find((b) => b.project === r) ??
		null
	);
}

/** The file a save writes, from the typed name. */
export function saveOut(name: string): string {
	const t = name.trim();
	if (!t) return 'tessaren/workspace.json';
	return `tessaren/workspaces/${t.replace(/[^A-Za-z0-9._-]+/g, '-').replace(/\.json$/i, '')}.json`;
}

/** The bench a tessaren:// link names in its `workspace` query value. */
export function workspaceOfLink(url: string): string {
	try {
		return new URL(url).searchParams.get('workspace') ?? '';
	} catch {
		const m = /workspace=([^&]*)/.exec(url);
		try {
			return m ? decodeURIComponent(m[1]) : '';
		} catch {
			return m ? m[1] : '';
		}
	}
}

// ---- commands ----

function relativeSource(b: Bench): string {
	const inRoot = b.dir === PROJECT_ROOT;
	if (inRoot) return b.path;
	const rel = `${b.dir.replace(PROJECT_ROOT + '/', '')}/`;
	return b.path.startsWith(rel) ? b.path.slice(rel.length) : b.path;
}
export function benchSource(b: Bench): string {
	return b.source === 'mirror' && b.project ? b.project : relativeSource(b);
}

export function applyCommand(b: Bench, o: { replace?: boolean; dryRun?: boolean } = {}): string {
	return `velk-cli tessaren workspace apply ${shellQuote(benchSource(b))}${o.replace ? ' --replace' : ''}${o.dryRun ? ' --dry-run' : ''}`;
}
export function unloadSources(b: Bench): string[] {
	const src = benchSource(b);
	const out: string[] = [];
	if (b.project) out.push(`${b.project}#tessaren/${b.path.split('tessaren/').slice(1).join('tessaren/')}`);
	out.push(src);
	if (b.source === 'checkout' && !src.startsWith('/')) out.push(`${b.dir}/${src}`);
	return [...new Set(out)];
}
export function teardownCommand(b: Bench, o: { dryRun?: boolean } = {}, source = benchSource(b)): string {
	return `velk-cli tessaren workspace teardown ${shellQuote(source)}${o.dryRun ? ' --dry-run' : ''}`;
}

/** The command-line tool's answer: the JSON object that starts on the first line opening with "{". */
export function envelopeOf(text: string): JsonRecord | null {
	const lines = text.split('\n');
	const i = lines.findIndex((l) => l.trimStart().startsWith('{'));
	const rest = (i < 0 ? lines : lines.slice(i)).join('\n');
	const start = rest.indexOf('{');
	if (start < 0) return null;
	const body = rest.slice(start);
	for (const candidate of [body, body.slice(0, body.lastIndexOf('}') + 1)]) {
		try {
			const v = JSON.parse(candidate);
			if (v && typeof v === 'object' && !Array.isArray(v)) return v as JsonRecord;
		} catch {
			// try the shorter form
		}
	}
	return null;
}

// ---- running in the workspace ----

let extensionPort: { port: number; at: number } | null = null;

/** The editor extension's port: the live one of those it may listen on, the newest start winning. */
async function liveExtensionPort(): Promise<number | null> {
	if (extensionPort && Date.now() - extensionPort.at < 30_000) return extensionPort.port;
	const named = get(portStore).extension;
	const ports = typeof named === 'number' ? [named] : [8821, 8822, 8823, 8824, 8825];
	const answers = await Promise.all(
		ports.map(async (port) => {
			try {
				const r = asRecord(await (await fetch(`http://127.0.0.1:${port}/health`, { signal: AbortSignal.timeout(1500) })).json());
				if (r.detached === true) return null;
				return { port, startedAt: Number(r.startedAt) || 0 };
			} catch {
				return null;
			}
		})
	);
	const best = answers.filter((a): a is { port: number; startedAt: number } => a !== null).sort((a, b) => b.startedAt - a.startedAt)[0];
	extensionPort = best ? { port: best.port, at: Date.now() } : null;
	return best?.port ?? null;
}

export interface StreamResult {
	exitCode: number | null;
	timedOut: boolean;
	stdout: string;
	stderr: string;
}

function eventText(data: string): string {
	try {
		const v = JSON.parse(data);
		if (typeof v === 'string') return v;
		if (v && typeof v === 'object' && typeof v.data === 'string') return v.data;
	} catch {
		// raw text
	}
	return data;
}

/** Runs a command in a folder, streaming its lines to `onLine`; buffered through exec without a stream. */
export async function runStreamed(command: string, cwd: string, timeoutSec: number, onLine: (line: string, err: boolean) => void): Promise<StreamResult> {
	const port = await liveExtensionPort();
	let reason = 'no live editor extension';
	if (port !== null) {
		try {
			const res = await fetch(`http://127.0.0.1:${port}/exec/stream`, {
				method: 'POST',
				headers: { 'Content-Type': 'application/json' },
				body: JSON.stringify({ command, cwd, timeoutSec }),
				signal: AbortSignal.timeout((timeoutSec + 30) * 1000)
			});
			if (!res.ok || !res.body) throw new Error(`HTTP ${res.status}`);
			if (!(res.headers.get('content-type') ?? '').includes('text/event-stream')) throw new Error('the answer is not an event stream');
			const out: StreamResult = { exitCode: null, timedOut: false, stdout: '', stderr: '' };
			const reader = res.body.getReader();
			const dec = new TextDecoder();
			let buf = '';
			const take = (block: string) => {
				let event = 'message';
				const data: string[] = [];
				for (const l of block.split('\n')) {
					if (l.startsWith('event:')) event = l.slice(6).trim();
					else if (l.startsWith('data:')) data.push(l.slice(5).replace(/^ /, ''));
				}
				const text = data.join('\n');
				if (event === 'stdout' || event === 'stderr') {
					const t = eventText(text);
					out[event] += t;
					for (const line of t.split('\n')) if (line) onLine(line, event === 'stderr');
				} else if (event === 'exit') {
					const e = asRecord((() => { try { return JSON.parse(text); } catch { return {}; } })());
					out.exitCode = typeof e.exitCode === 'number' ? e.exitCode : null;
					out.timedOut = e.timedOut === true;
				}
			};
			for (;;) {
				const { value, done } = await reader.read();
				if (done) break;
				buf += dec.decode(value, { stream: true }).replace(/\r\n/g, '\n');
				let cut: number;
				while ((cut = buf.indexOf('\n\n')) >= 0) {
					take(buf.slice(0, cut));
					buf = buf.slice(cut + 2);
				}
			}
			if (buf.trim()) take(buf);
			return out;
		} catch (e) {
			reason = (e as Error).message;
		}
	}
	onLine(`(stream route unavailable: ${reason}; running buffered)`, false);
	const a = await wsExec(`cd ${shellQuote(cwd)} && ${command}`, timeoutSec);
	for (const line of a.stdout.split('\n')) if (line) onLine(line, false);
	for (const line of a.stderr.split('\n')) if (line) onLine(line, true);
	return { exitCode: a.exitCode ?? (a.ok ? 0 : 1), timedOut: false, stdout: a.stdout, stderr: a.stderr };
}

// ---- listing ----

let mirrorRepo: { owner: string; repo: string } | null = null;
async function workspaceRepo(): Promise<{ owner: string; repo: string }> {
	if (mirrorRepo) return mirrorRepo;
	try {
		const r = asRecord(await (await fetch(`${getApiBase()}/containers/local`, { signal: AbortSignal.timeout(5000) })).json());
		const repo = asRecord(r.repository);
		const owner = asRecord(repo.owner).name;
		mirrorRepo = { owner: typeof owner === 'string' && owner ? owner : 'local', repo: typeof repo.name === 'string' && repo.name ? repo.name : 'workspace' };
	} catch {
		return { owner: 'local', repo: 'workspace' };
	}
	return mirrorRepo;
}

async function mirrorBenches(): Promise<Bench[]> {
	try {
		const { owner, repo } = await workspaceRepo();
		const r = asRecord(await (await fetch(`${getApiBase()}/api/workspaces/editor/${encodeURIComponent(owner)}/${encodeURIComponent(repo)}/shared`)).json());
		return (Array.isArray(r.workspaces) ? r.workspaces : []).map((w) => toBench(w, 'mirror'));
	} catch {
		return [];
	}
}

export async function refreshBenches(): Promise<Bench[]> {
	benchesLoading.set(true);
	try {
		const [scan, mirror] = await Promise.all([wsExec(`echo ${base64(scanScript)} | base64 -d | python3 -`, 30), mirrorBenches()]);
		const line = scan.stdout.split('\n').find((l) => l.startsWith('@@BENCHES@@'));
		let checkout: Bench[] = [];
		if (line) {
			try {
				const rows = JSON.parse(line.slice('@@BENCHES@@'.length));
				checkout = (Array.isArray(rows) ? rows : []).map((r) => toBench(r, 'checkout'));
				benchesError.set(null);
			} catch {
				benchesError.set('scan output did not parse');
			}
		} else benchesError.set(scan.stderr.trim() || `scan failed (exit ${scan.exitCode ?? 'unknown'})`);
		const ids = new Set(checkout.map((b) => b.identity));
		const list = sortBenches([...checkout, ...mirror.filter((b) => !ids.has(b.identity))]);
		benches.set(list);
		return list;
	} finally {
		benchesLoading.set(false);
	}
}

export async function listSaveDirs(): Promise<{ dir: string; project: string | null }[]> {
	const a = await wsExec(`echo ${base64(dirsScript)} | base64 -d | python3 -`, 20);
	const line = a.stdout.split('\n').find((l) => l.startsWith('@@DIRS@@'));
	try {
		const rows = line ? JSON.parse(line.slice('@@DIRS@@'.length)) : null;
		if (Array.isArray(rows) && rows.length > 0) return rows.map((r) => ({ dir: String(asRecord(r).dir), project: typeof asRecord(r).project === 'string' ? String(asRecord(r).project) : null }));
	} catch {
		// the default below
	}
	return [{ dir: PROJECT_ROOT, project: null }];
}

// ---- apply, unload, save ----

const MAX_TRANSCRIPT = 400;
const failureReason = (r: StreamResult, env: JsonRecord | null) => {
	if (r.timedOut) return 'timed out after 10 minutes';
	const errEnv = envelopeOf(r.stderr);
	if (errEnv && typeof errEnv.error === 'string') return errEnv.error;
	if (env && typeof env.error === 'string') return env.error;
	const last = r.stderr.split('\n').map((l) => l.trim()).filter((l) => l && !/^[\[\]{}()]+$/.test(l)).pop();
	return last ?? `exit ${r.exitCode ?? 'unknown'}`;
};
const names = (v: unknown) =>
	(Array.isArray(v) ? v : []).map((x) => (typeof x === 'string' ? x : String(asRecord(x).name ?? asRecord(x).ref ?? asRecord(x).app ?? '')));
const listLine = (label: string, v: unknown) => {
	const n = names(v).filter(Boolean);
	return n.length ? `${label}: ${n.slice(0, 6).join(', ')}${n.length > 6 ? ` (+${n.length - 6})` : ''}` : '';
};

/** Apps an earlier apply started that this one left running: the user is told how to stop them. */
const lingeringLine = (bench: Bench, v: unknown) => {
	const apps = names(v).filter(Boolean);
	return apps.length ? `still running from an earlier apply: ${apps.join(', ')}; unload with: ${teardownCommand(bench)}` : '';
};

interface Outcome {
	ok: boolean;
	summary: string;
	envelope: JsonRecord | null;
	console: string[];
	error?: string;
}

async function consoleRun(kind: BenchRun['action'], title: string, bench: Bench | null, label: string, status: string, budget: number, work: (log: (l: string) => void) => Promise<Outcome>): Promise<Outcome> {
	if (get(benchRun)) {
		toastStore.addToast('warning', 'A workspace command is already running. Wait for it to finish.', 5000);
		return { ok: false, summary: '', envelope: null, console: [], error: 'a workspace command is already running' };
	}
	const startedAt = Date.now();
	benchRun.set({ action: kind, bench, startedAt, label });
	const transcript: string[] = [];
	const slug = await openLaunchConsole(title, label).catch(() => null);
	const log = (l: string) => {
		transcript.push(l);
		if (transcript.length > MAX_TRANSCRIPT) transcript.shift();
		if (slug) launchConsoleLog(slug, l);
	};
	if (slug) launchConsoleStatus(slug, status, budget);
	let out: Outcome;
	try {
		out = await work(log);
	} catch (e) {
		out = { ok: false, summary: '', envelope: null, console: [], error: (e as Error).message };
	} finally {
		benchRun.set(null);
	}
	out.console = transcript;
	benchLastRun.set({ action: kind, identity: bench?.identity ?? null, label, ok: out.ok, summary: out.summary, envelope: out.envelope, startedAt, endedAt: Date.now(), console: transcript });
	if (slug) {
		if (out.ok) {
			launchConsoleStatus(slug, 'Done');
			setTimeout(() => void closeLaunchConsole(slug), 1500);
		} else launchConsoleFailed(slug, out.error ?? 'failed');
	}
	return out;
}

export async function runBench(action: 'apply' | 'teardown', bench: Bench, options: { replace?: boolean; dryRun?: boolean } = {}): Promise<Outcome> {
	const verb = action === 'apply' ? 'Apply' : 'Unload';
	const label = `${verb} ${bench.project ? `${bench.project} / ` : ''}${bench.name}${options.dryRun ? ' (dry run)' : ''}`;
	const replace = options.replace ?? true;
	return consoleRun(action, action === 'apply' ? 'Workspace apply' : 'Workspace unload', bench, label, action === 'apply' ? `Applying ${bench.name}` : `Unloading ${bench.name}`, 300, async (log) => {
		let cwd = bench.dir;
		const sources = action === 'apply' ? [benchSource(bench)] : unloadSources(bench);
		if (bench.source === 'mirror' && !bench.project && bench.workspace) {
			// An unowned mirror copy is written to a fresh temporary file of its own first.
			const made = await wsExec(`f=$(mktemp --suffix=.json) && echo ${base64(JSON.stringify(bench.workspace))} | base64 -d > "$f" && echo "$f"`, 20);
			const file = made.stdout.trim().split('\n').pop() ?? '';
			if (!made.ok || !file.startsWith('/')) throw new Error('could not write the shared workspace file');
			sources.splice(0, sources.length, file);
			cwd = PROJECT_ROOT;
		}
		let result: StreamResult | null = null;
		let env: JsonRecord | null = null;
		for (const [i, source] of sources.entries()) {
			const command = action === 'apply' ? applyCommand({ ...bench, source: 'checkout', dir: PROJECT_ROOT, path: source }, { replace, dryRun: options.dryRun }) : teardownCommand(bench, options, source);
			log(`$ (cd ${cwd} && ${command})`);
			result = await runStreamed(CLI_PREFIX + command, cwd, 600, (l) => log(l));
			env = envelopeOf(result.stdout);
			const err = String(asRecord(env?.data ?? env).error ?? failureReason(result, env));
			if (action === 'teardown' && /no recorded apply/i.test(err) && i < sources.length - 1) {
				log('· not recorded under that source; trying the other one');
				continue;
			}
			break;
		}
		const r = result!;
		const data = asRecord(env?.data ?? env);
		const nothing = action === 'teardown' && /no recorded apply/i.test(String(data.error ?? failureReason(r, env)));
		const ok = nothing || (r.exitCode === 0 && !r.timedOut && env !== null && data.status !== 'error');
		if (!ok) {
			const reason = failureReason(r, env);
			log(`${verb} failed: ${reason}`);
			toastStore.addToast('error', `<b>${verb} failed</b> ${escapeHtml(reason.slice(0, 300))}`, 9000);
			return { ok: false, summary: '', envelope: env, console: [], error: reason };
		}
		const parts =
			action === 'apply'
				? [
						data.mode ? `mode: ${data.mode}` : '',
						listLine('created', data.created_tabs),
						listLine('reused', data.reused_tabs),
						listLine('started', data.started),
						listLine('displaced', data.displaced),
						...placeholdersOf(data).map((p) => `placeholder: ${p.name} (${p.reason || 'unavailable'})`),
						lingeringLine(bench, data.lingering)
					]
				: nothing
					? ['nothing to unload: this bench created nothing here']
					: [listLine('removed', data.removed), listLine('stopped', data.stopped), listLine('restored', data.restored), listLine('kept (another bench uses them)', data.kept)];
		if (nothing) log('· nothing to unload: this bench created nothing here (every tab was already open)');
		if (action === 'teardown' && !options.dryRun) {
			const healed = removeHealedTabs(bench.identity);
			if (healed > 0) parts.push(`removed ${healed} filled-in tab(s)`);
		}
		const summary = parts.filter(Boolean).join('; ');
		if (!options.dryRun) {
			appliedBenches.update((m) => {
				const next = { ...m };
				if (action === 'apply') next[bench.identity] = { created: names(data.created_tabs), reused: names(data.reused_tabs), at: Date.now(), bench };
				else delete next[bench.identity];
				return next;
			});
		}
		if (action === 'apply' && !options.dryRun && placeholdersOf(data).length > 0) void repairPlaceholders(bench.identity, placeholdersOf(data)).catch(() => {});
		log(`· ${verb} finished: ${summary || 'done'}`);
		toastStore.addToast('success', `<b>${escapeHtml(label)}</b> ${escapeHtml(summary || (typeof data._hint === 'string' ? data._hint : 'done'))}`, 8000);
		return { ok: true, summary, envelope: env, console: [] };
	});
}

/** A save goes into a folder of the checkout, to a file below that folder. */
export function saveTargetError(dir: string, out: string, project?: string | null): string | null {
	const inside = dir === PROJECT_ROOT || (dir.startsWith(PROJECT_ROOT + '/') && !dir.split('/').includes('..'));
	if (!inside) return `the folder must be inside ${PROJECT_ROOT}`;
	if (!out || out.startsWith('/') || out.split('/').includes('..')) return 'the file must be a path inside the project folder';
	if (project && !PROJECT_REF.test(project)) return `"${project}" is not a project reference (owner/slug).`;
	return null;
}

/** Takes away the tabs the placeholder repair filled in for a bench; how many. */
function removeHealedTabs(identity: string): number {
	let n = 0;
	for (;;) {
		const leaf = leavesOf(workspaceLayout.get().root).find((l) => l.tabs.some((t) => t.panelState.healedBench === identity));
		if (!leaf) return n;
		const before = leaf.tabs.length;
		workspaceLayout.removeTab(leaf.id, leaf.tabs.findIndex((t) => t.panelState.healedBench === identity));
		const after = leavesOf(workspaceLayout.get().root).find((l) => l.id === leaf.id)?.tabs.length ?? 0;
		// A pane's last tab stays: nothing more can be taken from it.
		if (after === before) return n;
		n++;
	}
}

export async function exportBench({ dir, out, project }: { dir: string; out: string; project?: string | null }): Promise<Outcome> {
	const refused = saveTargetError(dir, out, project);
	if (refused) {
		toastStore.addToast('warning', escapeHtml(refused), 6000);
		return { ok: false, summary: '', envelope: null, console: [], error: refused };
	}
	const label = `Save ${out}${project ? ` for ${project}` : ''}`;
	const outcome = await consoleRun('save', 'Workspace save', null, label, 'Exporting the live layout', 60, async (log) => {
		const command = `mkdir -p "$(dirname ${shellQuote(out)})" && velk-cli tessaren workspace export --out ${shellQuote(out)}${project ? ` --project ${shellQuote(project)}` : ''}`;
		log(`$ (cd ${dir} && ${command})`);
		const r = await runStreamed(CLI_PREFIX + command, dir, 120, (l) => log(l));
		const env = envelopeOf(r.stdout);
		if (r.exitCode !== 0 || !env) {
			const reason = failureReason(r, env);
			toastStore.addToast('error', `Save failed: ${escapeHtml(reason)}`, 9000);
			return { ok: false, summary: '', envelope: env, console: [], error: reason };
		}
		const data = asRecord(env.data ?? env);
		const hints = (Array.isArray(data.hints) ? data.hints : Array.isArray(data._hints) ? data._hints : typeof data._hint === 'string' ? [data._hint] : [])
			.map((h) => (typeof h === 'string' ? h : String(asRecord(h).message ?? '')))
			.filter((h) => h && !/placeholder page|workspace (save|apply|unload)/i.test(h));
		const dropped = names(data.dropped_tabs);
		if (dropped.length) hints.push(`tabs that cannot travel were dropped: ${dropped.join(', ')}`);
		const text = hints.length ? hints.join(' ') : 'The file is written and mirrored, not committed: commit and push it with the project (velk-wiki repo push validates it).';
		toastStore.addToast('success', `<b>Saved ${escapeHtml(String(data.path ?? out))}</b> ${escapeHtml(text)}`, 10_000);
		return { ok: true, summary: text, envelope: env, console: [] };
	});
	if (outcome.ok) void refreshBenches().catch(() => {});
	return outcome;
}

export async function resetLayout(reload: () => void = () => location.reload()): Promise<JsonRecord> {
	try {
		const res = await fetch(`${getApiBase()}/api/workspaces/editor/local/workspace/current/reset`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}' });
		if (!res.ok) {
			toastStore.addToast('error', `Reset failed (HTTP ${res.status}).`, 6000);
			return { ok: false, error: `HTTP ${res.status}` };
		}
		toastStore.addToast('success', 'Layout reset to default. Reloading the editor.', 2500);
		setTimeout(reload, 600);
		return { ok: true };
	} catch (e) {
		toastStore.addToast('error', `Reset failed: ${escapeHtml((e as Error).message)}`, 6000);
		return { ok: false, error: (e as Error).message };
	}
}

// ---- the dock command wire's channel ----

function benchForApi(b: Bench): JsonRecord {
	const applied = get(appliedBenches)[b.identity];
	return {
		identity: b.identity,
		project: b.project,
		name: b.name,
		path: b.path,
		dir: b.dir,
		source: b.source,
		legacy: b.legacy,
		error: b.error,
		tabs: b.tabs,
		panels: b.panels,
		requires: b.requires,
		applied: applied ? { at: applied.at, created: applied.created, reused: applied.reused } : null,
		apply_command: b.error ? null : applyCommand(b, { replace: true }),
		unload_sources: unloadSources(b)
	};
}

function resolve(args: JsonRecord): Bench | string {
	const list = get(benches);
	const ref = ['identity', 'source', 'project', 'path', 'name'].map((k) => args[k]).find((v) => typeof v === 'string' && v.trim()) as string | undefined;
	if (!ref) return "name the bench: identity ('owner/slug#tessaren/workspace.json'), project ('owner/slug'), path, or name";
	if (list.length === 0) return 'no benches known yet; POST /workspaces/refresh first (or open a project that ships tessaren/workspace.json)';
	const applied = Object.values(get(appliedBenches)).map((a) => a.bench);
	const found = findBench(applied, ref) ?? findBench(list, ref) ?? list.find((b) => b.name.toLowerCase() === ref.toLowerCase());
	if (found) return found;
	const m = /^([A-Za-z0-9_.-]+\/[A-Za-z0-9_.-]+)#(tessaren\/[^\s]*\.json)$/.exec(ref);
	if (m) return toBench({ path: m[2], project: m[1] }, 'mirror');
	return `no bench matches '${ref}' (a wiki identity owner/slug#tessaren/...json is accepted as is); known: ${list.map((b) => b.identity).join(', ')}`;
}

export async function handleWorkspacesCommand(args: JsonRecord): Promise<JsonRecord> {
	const op = typeof args.op === 'string' ? args.op : 'list';
	switch (op) {
		case 'list':
		case 'refresh': {
			const list = op === 'refresh' || args.refresh === true || get(benches).length === 0 ? await refreshBenches() : get(benches);
			return { ok: true, benches: list.map(benchForApi), running: get(benchRun)?.label ?? null, offer: get(benchOffer)?.identity ?? null, error: get(benchesError) };
		}
		case 'apply':
		case 'unload': {
			if (args.refresh === true || get(benches).length === 0) await refreshBenches();
			const b = resolve(args);
			if (typeof b === 'string') return { ok: false, error: b };
			const replace = !(args.merge === true || args.replace === false);
			const r = await runBench(op === 'apply' ? 'apply' : 'teardown', b, { replace, dryRun: args.dryRun === true });
			return { ok: r.ok, bench: benchForApi(b), summary: r.summary, envelope: r.envelope, console: r.console, ...(r.error ? { error: r.error } : {}) };
		}
		case 'save': {
			const r = await exportBench({ dir: typeof args.dir === 'string' ? args.dir : PROJECT_ROOT, out: typeof args.out === 'string' ? args.out : 'tessaren/workspace.json', project: typeof args.project === 'string' ? args.project : null });
			return { ok: r.ok, summary: r.summary, envelope: r.envelope, console: r.console, ...(r.error ? { error: r.error } : {}) };
		}
		case 'menu': {
			const open = args.open !== false;
			projectMenuOpen.set(open);
			return { ok: true, open };
		}
		case 'offer': {
			const action = args.action;
			if (action !== 'apply' && action !== 'dismiss') return { ok: false, error: "action must be 'apply' or 'dismiss'", showing: get(benchOffer)?.identity ?? null };
			return answerOffer(action, args.local_only === true);
		}
		case 'demo': {
			const { runWalkthrough, walkthroughRunning } = await import('./walkthrough');
			if (get(walkthroughRunning)) return { ok: false, error: 'the walkthrough is already running' };
			void runWalkthrough();
			return { ok: true, started: true, panel: 'pw-tour' };
		}
		case 'reset':
			return resetLayout();
		case 'status':
			return { ok: true, running: get(benchRun)?.label ?? null, walkthrough: (await import('./walkthrough')).isWalkthroughRunning(), last: get(benchLastRun), offer: get(benchOffer)?.identity ?? null, menu_open: get(projectMenuOpen), applied: Object.keys(get(appliedBenches)) };
		default:
			return { ok: false, error: `unknown workspaces op '${op}'` };
	}
}

// ---- the offer of a newly found bench ----

export const benchOffer = writable<Bench | null>(null);
const SEEDED_KEY = 'td.workspace.offer.seeded';
const TOUR_KEY = 'tessaren.pw.tourBenches';
const OFFER_MS = 60_000;
let offerTimer: ReturnType<typeof setTimeout> | undefined;

/** The key under which a bench counts as offered (in browser storage with the "td." prefix). */
export function offerKey(b: Bench): string {
	if (b.project) {
		const [owner, repo] = b.project.split('/');
		return `workspace.offered.${owner}.${repo}`;
	}
	return `workspace.offered.local.${b.path.replace(/[^A-Za-z0-9]/g, '_')}`;
}

function readLocal(key: string): string | null {
	try {
		return localStorage.getItem(key);
	} catch {
		return null;
	}
}
function writeLocal(key: string, value: string): void {
	try {
		localStorage.setItem(key, value);
	} catch {
		// best effort
	}
}

function offered(b: Bench): boolean {
	const key = offerKey(b);
	const cloud = asRecord(asRecord(asRecord(get(userRecord)).tessaren_preferences).settings)[key];
	return cloud === true || readLocal(`td.${key}`) === '1';
}

const offerable = (b: Bench) => b.source === 'checkout' && !b.error;

/** Once per browser profile: the benches already there count as offered, so only later ones are. */
export function seedOffers(list: Bench[]): boolean {
	if (readLocal(SEEDED_KEY) === '1') return false;
	for (const b of list.filter(offerable)) writeLocal(`td.${offerKey(b)}`, '1');
	writeLocal(SEEDED_KEY, '1');
	return true;
}

export function pickOffer(list: Bench[]): Bench | null {
	let tour: string[] = [];
	try {
		const v = JSON.parse(readLocal(TOUR_KEY) ?? '[]');
		tour = Array.isArray(v) ? v.map(String) : [];
	} catch {
		tour = [];
	}
	const applied = get(appliedBenches);
	return list.find((b) => offerable(b) && isMainFile(b) && !tour.includes(b.identity) && !applied[b.identity] && !offered(b)) ?? null;
}

export function showOffer(b: Bench): void {
	clearTimeout(offerTimer);
	benchOffer.set(b);
	offerTimer = setTimeout(() => benchOffer.set(null), OFFER_MS);
}

export async function answerOffer(action: 'apply' | 'dismiss', localOnly = false): Promise<JsonRecord> {
	const b = get(benchOffer);
	if (!b) return { ok: false, error: 'no workspace offer is showing' };
	const key = offerKey(b);
	writeLocal(`td.${key}`, '1');
	if (!localOnly) void invoke('auth_proxy', { path: '/user/tessaren/settings', method: 'PATCH', body: { key, value: true } }).catch(() => {});
	clearTimeout(offerTimer);
	benchOffer.set(null);
	if (action === 'apply') void runBench('apply', b);
	return { ok: true, action, bench: b.identity };
}
