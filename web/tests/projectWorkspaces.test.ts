import { get } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
	appliedBenches,
	applyCommand,
	benchRun,
	benches,
	envelopeOf,
	exportBench,
	findBench,
	groupBenches,
	refreshBenches,
	runBench,
	saveOut,
	saveTargetError,
	teardownCommand,
	toBench,
	unloadSources,
	workspaceOfLink,
	type Bench
} from '$lib/workspaces/benches';
import { runDockCommand, setDockChannel } from '$lib/dock/wire';
import { runWalkthrough, walkthroughRunning } from '$lib/workspaces/walkthrough';
import { placeholderNotes, repairPlaceholders } from '$lib/workspaces/placeholders';
import { setEditorBeside } from '$lib/testing/layouts';
import { workspaceLayout } from '$lib/panels/workspaceLayout';
import { leavesOf } from '$lib/panels/layoutTree';
import { WEBVIEW_PANEL_TYPE } from '$lib/panels/ids';
import { answerOffer, benchOffer, handleWorkspacesCommand, pickOffer, seedOffers, showOffer } from '$lib/workspaces/benches';
import { portStore, resetPortsForTest } from '$lib/stores/portStore';
import { reloadToastStateForTest, toastHistory } from '$lib/stores/toastStore';
import { installMockBridge, type MockBridge } from '$lib/testing/mockBridge';
import { mockHttp } from '$lib/testing/mockHttp';

let bridge: MockBridge;
beforeEach(() => {
	resetPortsForTest();
	reloadToastStateForTest();
	bridge = installMockBridge({ windowLabel: 'td' });
	benches.set([]);
	appliedBenches.set({});
});
afterEach(() => {
	vi.useRealTimers();
	bridge.uninstall();
	vi.unstubAllGlobals();
	benchRun.set(null);
});

const layout = { layout: { type: 'split', first: { tabs: [{ panel: 'vscode' }, { panel: 'webview' }] }, second: { tabs: [{ panel: 'webview' }] } } };
const board = toBench({ path: 'board/tessaren/workspace.json', dir: '/home/velk/project/board', project: 'acme/board', workspace: { name: 'Board', ...layout } }, 'checkout');
const lite = toBench({ path: 'board/tessaren/workspaces/lite.json', dir: '/home/velk/project/board', project: 'acme/board', workspace: { name: 'Lite' } }, 'checkout');
const loose = toBench({ path: 'tessaren/workspace.json', workspace: {} }, 'checkout');
const broken = toBench({ path: 'x/tessaren/workspace.json', dir: '/home/velk/project/x', error: 'not valid JSON: Expecting value' }, 'checkout');

describe('benches', () => {
	it('read a file into a bench: identity, counts and commands', () => {
		expect(board).toMatchObject({ identity: 'acme/board#tessaren/workspace.json', name: 'Board', tabs: 3, panels: ['vscode', 'webview'] });
		expect(loose).toMatchObject({ identity: 'tessaren/workspace.json', name: 'workspace', project: null });
		expect(applyCommand(board, { replace: true })).toBe("velk-cli tessaren workspace apply 'tessaren/workspace.json' --replace");
		expect(teardownCommand(lite, { dryRun: true })).toBe("velk-cli tessaren workspace teardown 'tessaren/workspaces/lite.json' --dry-run");
		expect(unloadSources(board)).toEqual(['acme/board#tessaren/workspace.json', 'tessaren/workspace.json', '/home/velk/project/board/tessaren/workspace.json']);
		expect(broken.error).toMatch(/not valid JSON/);
		// A project that is not owner/slug is not taken as one.
		expect(toBench({ path: 'p/tessaren/workspace.json', project: "a/b'; rm -rf ~" }, 'checkout').project).toBeNull();
		// A quote in a path stays inside its word.
		expect(applyCommand(toBench({ path: "it's/tessaren/workspace.json" }, 'checkout'))).toBe("velk-cli tessaren workspace apply 'it'\\''s/tessaren/workspace.json'");
	});

	it.each([
		['acme/board#tessaren/workspace.json', 'Board'],
		['board/tessaren/workspaces/lite.json', 'Lite'],
		['acme/board', 'Board'],
		['tessaren/workspace.json', 'workspace'],
		['nobody/none', null],
		['', null]
	])('lookup of %s finds %s', (ref, name) => expect(findBench([lite, board, loose], ref)?.name ?? null).toBe(name));

	it.each([
		['', 'tessaren/workspace.json'],
		['My Bench!.json', 'tessaren/workspaces/My-Bench-.json'],
		['  bench-lite ', 'tessaren/workspaces/bench-lite.json'],
		['../../etc/x', 'tessaren/workspaces/..-..-etc-x.json']
	])('save name %j writes %s', (name, out) => expect(saveOut(name)).toBe(out));

	it.each([
		['/home/velk/project', 'tessaren/workspace.json', null, null],
		['/home/velk/project/board', 'tessaren/workspaces/a.json', 'acme/board', null],
		['/etc', 'tessaren/workspace.json', null, 'the folder must be inside /home/velk/project'],
		['/home/velk/project/../x', 'a.json', null, 'the folder must be inside /home/velk/project'],
		['/home/velk/project', '../a.json', null, 'the file must be a path inside the project folder'],
		['/home/velk/project', 'a.json', 'noslash', '"noslash" is not a project reference (owner/slug).']
	])('a save into %s as %s (project %s) is refused with %s', (dir, out, project, error) => expect(saveTargetError(dir, out, project)).toBe(error));

	it('groups by project with the unassigned group last', () => {
		expect(groupBenches([loose, board, lite]).map((g) => [g.label, g.benches.length])).toEqual([
			['acme/board', 2],
			['Unassigned', 1]
		]);
	});

	it.each([
		['tessaren://open?workspace=acme/board#tessaren/workspace.json', 'acme/board'],
		['tessaren://open?workspace=acme%2Fboard%23tessaren%2Fworkspace.json', 'acme/board#tessaren/workspace.json'],
		['not a url workspace=a%2Fb&x=1', 'a/b'],
		['tessaren://open', '']
	])('link %s names %s', (url, ref) => expect(workspaceOfLink(url)).toBe(ref));

	it('reads the command-line envelope after other output and before trailing text', () => {
		expect(envelopeOf('progress\n{"ok": true,\n "data": {"mode": "replace"}}\n')).toEqual({ ok: true, data: { mode: 'replace' } });
		expect(envelopeOf('x\n{"ok":true}\ntrailing text')).toEqual({ ok: true });
		expect(envelopeOf('nothing here')).toBeNull();
	});
});

function sse(events: [string, unknown][]): Response {
	const body = events.map(([e, d]) => `event: ${e}\ndata: ${JSON.stringify(d)}\n\n`).join('');
	return new Response(new ReadableStream({ start: (c) => (c.enqueue(new TextEncoder().encode(body)), c.close()) }), { headers: { 'Content-Type': 'text/event-stream' } });
}

/** An extension that is detached (no stream), so commands run buffered and answer `stdout`. */
function execOnly(port: number, exitCode: number, stdout: string): void {
	portStore.update((p) => ({ ...p, extension: port }));
	vi.stubGlobal(
		'fetch',
		mockHttp()
			.on('POST', /./, { ok: true })
			.on('POST', '/workspace/tabs', { status: 404, json: {} })
			.on('GET', `http://127.0.0.1:${port}/health`, { detached: true })
			.on('POST', /\/workspace\/exec$/, { ok: true, exitCode, stdout, stderr: '' }).fetch
	);
}

describe('running benches', () => {
	it('lists checkout and mirror once each, applies over the extension stream and answers the wire', async () => {
		portStore.update((p) => ({ ...p, extension: 18821 }));
		const http = mockHttp()
			.on('POST', /\/workspace\/exec$/, (req) => {
				const cmd = String((req.body as Record<string, unknown>).command);
				if (cmd.includes('python3')) return { ok: true, exitCode: 0, stdout: '@@BENCHES@@' + JSON.stringify([{ path: 'board/tessaren/workspace.json', dir: '/home/velk/project/board', project: 'acme/board', workspace: { name: 'Board' } }]) + '\n' };
				return { ok: true, exitCode: 0, stdout: '' };
			})
			.on('GET', /\/containers\/local$/, { repository: { name: 'board', owner: { name: 'acme' } } })
			.on('GET', /\/shared$/, { workspaces: [{ path: 'tessaren/workspace.json', project: 'acme/board', workspace: { name: 'Board copy' } }, { path: 'tessaren/workspaces/m.json', project: 'acme/board', workspace: { name: 'Mirror only' } }] })
			.on('GET', 'http://127.0.0.1:18821/health', { ok: true, startedAt: 5 })
			.on('POST', /\/ui\/|\/dock\/|\/tabs/, { ok: true })
			// No tab route here: the bench's console tab goes straight into this page's layout.
			.on('POST', '/workspace/tabs', { status: 404, json: {} });
		const streamed: unknown[] = [];
		const fetchMock = async (input: RequestInfo | URL, init?: RequestInit) => {
			const url = String(input);
			if (url === 'http://127.0.0.1:18821/exec/stream') {
				streamed.push(JSON.parse(String(init?.body)));
				return sse([
					['stdout', 'applying...\n{"ok":true,"data":{"mode":"replace","created_tabs":["KiCad","Docs"]}}\n'],
					['exit', { exitCode: 0, timedOut: false }]
				]);
			}
			return http.fetch(input, init);
		};
		vi.stubGlobal('fetch', fetchMock);
		const list = await refreshBenches();
		expect(list.map((b) => `${b.source}:${b.name}`)).toEqual(['checkout:Board', 'mirror:Mirror only']);

		const first = runBench('apply', list[0]);
		const second = await runBench('apply', list[0]);
		expect(second.ok).toBe(false);
		expect(get(toastHistory)[0].message).toBe('A workspace command is already running. Wait for it to finish.');
		const r = await first;
		expect(r).toMatchObject({ ok: true, summary: 'mode: replace; created: KiCad, Docs' });
		expect(streamed[0]).toMatchObject({ cwd: '/home/velk/project/board', timeoutSec: 600 });
		expect(String((streamed[0] as Record<string, unknown>).command)).toMatch(/velk-cli tessaren workspace apply 'tessaren\/workspace.json' --replace$/);
		expect(Object.keys(get(appliedBenches))).toEqual(['acme/board#tessaren/workspace.json']);

		setDockChannel('workspaces', handleWorkspacesCommand);
		const status = await runDockCommand('workspaces', { op: 'status' });
		expect(status).toMatchObject({ ok: true, running: null, applied: ['acme/board#tessaren/workspace.json'] });
		expect(await runDockCommand('workspaces', { op: 'unload' })).toMatchObject({ ok: false, error: expect.stringContaining('name the bench') });
		expect(await runDockCommand('workspaces', { op: 'nope' })).toEqual({ ok: false, error: "unknown workspaces op 'nope'" });
	});

	it('an unload that finds no recorded apply under any source succeeds with nothing removed', async () => {
		execOnly(18822, 1, '{"ok":false,"error":"no recorded apply for that source"}\n');
		const r = await runBench('teardown', board);
		expect(r.ok).toBe(true);
		expect(r.summary).toBe('nothing to unload: this bench created nothing here');
		expect(r.console.filter((l) => l.startsWith('$ '))).toHaveLength(3);
		expect(r.console).toContain('· not recorded under that source; trying the other one');
		expect(r.console).toContain('· nothing to unload: this bench created nothing here (every tab was already open)');
		expect(r.console.some((l) => l.startsWith('(stream route unavailable'))).toBe(true);
	});

	it('an apply names the apps an earlier apply left running and how to unload them', async () => {
		const envelope = {
			ok: true,
			data: { mode: 'merge', reused_tabs: ['Docs'], lingering: ['kicad', { app: 'freecad' }, { name: 'grafana', url: 'http://x' }] }
		};
		execOnly(18823, 0, JSON.stringify(envelope) + '\n');
		const r = await runBench('apply', board, { replace: false });
		expect(r.ok).toBe(true);
		expect(r.summary).toBe(
			"mode: merge; reused: Docs; still running from an earlier apply: kicad, freecad, grafana; unload with: velk-cli tessaren workspace teardown 'tessaren/workspace.json'"
		);
		expect(r.console).toContain(`· Apply finished: ${r.summary}`);
	});

	it('a save outside the checkout is refused before anything runs', async () => {
		const http = mockHttp().on('POST', /./, { ok: true });
		vi.stubGlobal('fetch', http.fetch);
		const r = await exportBench({ dir: '/tmp', out: 'x.json' });
		expect(r.ok).toBe(false);
		expect(http.requests).toHaveLength(0);
	});
});

describe('offers', () => {
	it('a fresh profile offers nothing that was there; a bench added later is offered once', async () => {
		const later = toBench({ path: 'kit/tessaren/workspace.json', dir: '/home/velk/project/kit', project: 'acme/kit', workspace: {} }, 'checkout');
		expect(seedOffers([board, broken])).toBe(true);
		expect(pickOffer([board, broken])).toBeNull();
		expect(seedOffers([board, later])).toBe(false);
		expect(pickOffer([board, broken, later])?.identity).toBe('acme/kit#tessaren/workspace.json');
		expect(pickOffer([broken])).toBeNull();
		expect(await answerOffer('dismiss')).toEqual({ ok: false, error: 'no workspace offer is showing' });
		showOffer(later);
		expect(await handleWorkspacesCommand({ op: 'offer', action: 'maybe' })).toMatchObject({ ok: false, showing: 'acme/kit#tessaren/workspace.json' });
		expect(await answerOffer('dismiss')).toMatchObject({ ok: true });
		expect(get(benchOffer)).toBeNull();
		expect(localStorage.getItem('td.workspace.offered.acme.kit')).toBe('1');
		await vi.waitFor(() => expect(bridge.callsTo('auth_proxy')).toHaveLength(1));
		expect(bridge.callsTo('auth_proxy')).toEqual([{ path: '/user/tessaren/settings', method: 'PATCH', body: { key: 'workspace.offered.acme.kit', value: true } }]);
		expect(pickOffer([board, later])).toBeNull();
	});
});

describe('walkthrough', () => {
	it('needs the bridge app; with it, runs the three beats paced by the panel and hides it at the end', async () => {
		vi.useFakeTimers();
		const verbs: Record<string, unknown>[] = [];
		let bridgeUp = false;
		const polls: Record<string, unknown>[] = [{ state: 'paused' }, { state: 'playing' }, { state: 'playing' }];
		const execs: string[] = [];
		const example = { path: 'tessaren-example-bench/tessaren/workspace.json', dir: '/home/velk/project/tessaren-example-bench', project: 'velk/tessaren-example-bench', workspace: { name: 'Example' } };
		vi.stubGlobal(
			'fetch',
			mockHttp()
				.on('POST', /./, { ok: true })
				.on('POST', /\/workspace\/exec$/, (req) => {
					const cmd = String((req.body as Record<string, unknown>).command);
					if (cmd.includes('python3')) return { ok: true, exitCode: 0, stdout: '@@BENCHES@@' + JSON.stringify([example]) };
					execs.push(cmd.replace(/^.*velk-cli tessaren/, 'velk-cli tessaren'));
					return { ok: true, exitCode: 0, stdout: '{"ok":true,"data":{"mode":"merge"}}\n' };
				})
				.on('POST', /\/vb\/verb$/, (req) => {
					const b = req.body as Record<string, unknown>;
					verbs.push(b);
					if (!bridgeUp) return { ok: false, error: 'Velk Bridge is not running' };
					const args = b.args as Record<string, unknown>;
					if (b.command === 'demo_panel' && args.action === 'poll') return polls.shift() ?? { state: 'playing' };
					return { ok: true };
				}).fetch
		);
		expect(await runWalkthrough()).toEqual({ ok: false, note: 'Velk Bridge is not running' });
		expect(get(toastHistory)[0].message).toContain('Walkthrough needs Velk Bridge');

		bridgeUp = true;
		verbs.length = 0;
		const run = runWalkthrough({ beatMs: [9000, 4000, 3000], pausedMs: 2500, endMs: 6000 });
		await vi.advanceTimersByTimeAsync(60_000);
		expect(await run).toEqual({ ok: true, note: 'done' });
		const stages = verbs.filter((v) => (v.args as Record<string, unknown>).action === 'stage').map((v) => (v.args as Record<string, unknown>).stage);
		// A paused panel holds the tour; each beat then runs its action.
		expect(stages).toEqual([0, 1, 2]);
		expect(execs).toEqual([
			"velk-cli tessaren workspace apply 'tessaren/workspace.json'",
			"velk-cli tessaren workspace teardown 'velk/tessaren-example-bench#tessaren/workspace.json'"
		]);
		expect(localStorage.getItem('tessaren.pw.tourBenches')).toBe('["velk/tessaren-example-bench#tessaren/workspace.json"]');
		const last = verbs.slice(-2).map((v) => [v.command, (v.args as Record<string, unknown>).action ?? (v.args as Record<string, unknown>).hide]);
		expect(last).toEqual([
			['caption', true],
			['demo_panel', 'hide']
		]);
		expect(get(walkthroughRunning)).toBe(false);
	});
});

describe('placeholder repair', () => {
	it('fills a tab in once its launch log names an answering address, and tries a failed install once more', async () => {
		vi.useFakeTimers();
		setEditorBeside({
			left: 'l',
			right: 'r',
			tabs: [
				{ id: 't-kicad', panelType: WEBVIEW_PANEL_TYPE, panelState: { displayName: 'KiCad (not started)', app: 'velk/kicad', url: 'http://x/' } },
				{ id: 't-docs', panelType: WEBVIEW_PANEL_TYPE, panelState: { displayName: 'Docs (not available)', app: 'velk/docs' } }
			]
		});
		const execs: string[] = [];
		let probes = 0;
		vi.stubGlobal(
			'fetch',
			mockHttp()
				.on('POST', /./, { ok: true })
				.on('POST', /\/workspace\/exec$/, (req) => {
					const cmd = String((req.body as Record<string, unknown>).command);
					execs.push(cmd);
					if (cmd.includes('pkg install')) return { ok: true, exitCode: 0, stdout: 'resolving\nERROR: cannot reach the wiki\n\nRC=1\n' };
					if (cmd.includes('sh -c')) return { ok: true, exitCode: 0, stdout: probes++ === 0 ? '0 5173 000\n' : '0 5173 200\n' };
					return { ok: true, exitCode: 0, stdout: 'ok\n' };
				}).fetch
		);
		const done = repairPlaceholders('acme/board#tessaren/workspace.json', [
			{ name: 'KiCad (not started)', ref: 'velk/kicad', reason: 'not started (log: /home/velk/.velk/launch-logs/velk-kicad-1.log)' },
			{ name: 'Docs (not available)', ref: 'velk/docs', reason: 'pkg install failed: exit 1' }
		]);
		await vi.advanceTimersByTimeAsync(4000);
		expect(get(placeholderNotes)['KiCad (not started)']).toBe("The app's launch log names http://127.0.0.1:5173/ but nothing answers there yet. Tessaren keeps checking for a minute after apply.");
		await vi.advanceTimersByTimeAsync(10_000);
		expect(await done).toBe(1);
		const tabs = leavesOf(workspaceLayout.get().root).flatMap((l) => l.tabs);
		expect(tabs.find((t) => t.id === 't-kicad')!.panelState).toMatchObject({ url: 'http://127.0.0.1:5173/', displayName: 'KiCad', placeholder: false, navToken: 1, healedBench: 'acme/board#tessaren/workspace.json' });
		expect(tabs.find((t) => t.id === 't-docs')!.panelState.placeholder).toBe(true);
		expect(get(placeholderNotes)['Docs (not available)']).toBe('Its package did not install: ERROR: cannot reach the wiki. Re-apply retries once the cause is fixed.');
		expect(execs.filter((c) => c.includes('pkg install'))).toHaveLength(1);
		expect(execs.some((c) => c.includes('python3 -c'))).toBe(true);

		// Unloading the bench takes the filled-in tab away again.
		// No tab route here (404): the bench's console tab goes straight into this page's layout.
		vi.stubGlobal(
			'fetch',
			mockHttp()
				.on('POST', /./, { ok: true })
				.on('POST', '/workspace/tabs', { status: 404, json: {} })
				.on('POST', /\/workspace\/exec$/, { ok: true, exitCode: 0, stdout: '{"ok":true,"data":{"removed":["KiCad"]}}\n' }).fetch
		);
		const r = await runBench('teardown', board);
		expect(r.summary).toBe('removed: KiCad; removed 1 filled-in tab(s)');
		expect(leavesOf(workspaceLayout.get().root).flatMap((l) => l.tabs).map((t) => t.id)).not.toContain('t-kicad');
	});
});
