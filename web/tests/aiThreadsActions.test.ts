import { get } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createThreadsPanel, type Group, type Thread, type ThreadsPanel } from '$lib/panels/aiThreads/census';
import { createThreadActions } from '$lib/panels/aiThreads/actions';
import { agentMenu, asPrompts, clampMenu, frontThread, isCompact, moreMenu, promptText, rowMenu, type MenuEntry, type PromptDef } from '$lib/panels/aiThreads/menus';
import { parseTags, rowTagLine, tagEdit, tagToast } from '$lib/panels/aiThreads/tags';
import { ageText, badgeCount, draftTip, mismatchHeadline, renameOutcome, walkOutcome } from '$lib/panels/aiThreads/report';
import { domHandles, infoRows, infoTooltipHtml, selectorsText, threadEvents } from '$lib/panels/aiThreads/info';
import { sizeText, sweepSeconds, toolStatus } from '$lib/panels/aiThreads/tools';
import { resetPortsForTest } from '$lib/stores/portStore';
import { toastStore } from '$lib/stores/toastStore';
import { mockHttp } from '$lib/testing/mockHttp';

const labels = (entries: MenuEntry[]) => entries.map((e) => (e.kind === 'separator' ? '—' : e.label));
const P: PromptDef = { id: 'rev', label: 'Review', prompt: 'review this', by_ai: { codex: 'codex review' } };

describe('tag editing', () => {
	it.each([
		['a, b ,, a , c', ['a', 'b', 'c']],
		['  ', []],
		['one', ['one']]
	])('%j parses to %j', (text, want) => expect(parseTags(text)).toEqual(want));

	it.each([
		['no change sends nothing', ['a', 'b'], 'b, a', null],
		['an added and a removed word', ['a', 'b'], 'b, c', { tags: ['b', 'c'], add: ['c'], remove: ['a'] }],
		['clearing removes every word', ['a'], '', { tags: [], add: [], remove: ['a'] }],
		['tags on a row without any', undefined, 'x', { tags: ['x'], add: ['x'], remove: [] }]
	])('%s', (_w, current, text, want) => expect(tagEdit(current, text)).toEqual(want));

	it.each([
		[{ label: 'a', tags: ['x', 'y'] }, '· #x #y'],
		[{ label: 'a', tags: [], custom_name: 'mine', ai_title: 'Fix login' }, '· Fix login'],
		[{ label: 'a', tags: ['x'], custom_name: 'mine', ai_title: 'Fix login' }, '· #x · Fix login'],
		[{ label: 'a', ai_title: 'no custom name' }, '']
	])('row line of %j is %j', (t, want) => expect(rowTagLine(t as Thread)).toBe(want));

	it('says what the tags became', () => {
		expect(tagToast('a', ['x', 'y'])).toBe('Tagged "a": x, y');
		expect(tagToast('a', [])).toBe('Tags removed from "a"');
	});
});

describe('menus', () => {
	const base: Thread = { sid: 's1', tid: 'g0t0', label: 'a', type: 'claude' };
	const tail = ['Highlight tab header', 'Highlight chat box', 'Highlight send button'];
	it.each([
		['a thread without a sid, prompts or draft', { tid: 'g0t0', label: 'a' }, [], ['Rename…', 'Tag…', 'Jump to thread in VS Code', ...tail, 'Close tab in VS Code']],
		[
			'a sid, a suggestion, a prompt, a draft and a known chat box',
			{ ...base, wiki_repo_suggestion: 'me/wiki', draft: { chars: 12, text: 'hello there!' }, dom: { composer: '#c' } },
			[P],
			['Rename…', 'Tag…', 'Jump to thread in VS Code', 'Associate with me/wiki…', '—', 'Send prompt: Review', 'Put "Review" in the chat box (do not send)', '—', 'Restore unsent draft (12 chars)', ...tail, 'Copy DOM selectors', 'Close tab in VS Code']
		],
		['an associated thread', { ...base, wiki_repo: 'me/app' }, [], ['Rename…', 'Tag…', 'Jump to thread in VS Code', 'Wiki repo: me/app…', ...tail, 'Close tab in VS Code']],
		['a sid alone', base, [], ['Rename…', 'Tag…', 'Jump to thread in VS Code', 'Associate with wiki repo…', ...tail, 'Close tab in VS Code']]
	])('row menu of %s', (_w, t, prompts, want) => expect(labels(rowMenu(t as Thread, prompts as PromptDef[]))).toEqual(want));

	it('offers R as the rename key', () => expect(rowMenu(base, [])[0]).toMatchObject({ hint: 'R' }));

	it.each([
		[false, false, [], ['Walk all tabs (1s each)', 'Settings…']],
		[false, true, [], ['Walking…', 'Settings…']],
		[
			true,
			false,
			[P],
			[
				'Scan right now',
				'Walk all tabs (1s each)',
				'Open Claude in a terminal (TUI)',
				'Open Codex in a terminal (TUI)',
				'Open Kimi in a terminal (TUI)',
				'—',
				'Send prompt to front thread: Review',
				'—',
				'Settings…',
				'Run "Review" in a new thread'
			]
		]
	])('More menu, compact %s, walking %s', (compact, walking, prompts, want) => {
		const m = moreMenu({ compact, walking, prompts: prompts as PromptDef[] });
		expect(labels(m)).toEqual(want);
		expect(m.find((e) => e.kind === 'item' && e.label === 'Walking…')).toEqual(walking ? expect.objectContaining({ disabled: true }) : undefined);
	});

	it('the agent menus open a tab or a terminal', () => {
		expect(labels(agentMenu('codex'))).toEqual(['New Codex thread (tab)', 'Open Codex in a terminal (TUI)']);
		expect(agentMenu('kimi')[1]).toMatchObject({ action: { act: 'new', kind: 'kimi', tui: true } });
	});

	it.each([
		[0, false],
		[120, true],
		[239, true],
		[240, false],
		[600, false]
	])('a panel %i px wide is compact: %s', (w, want) => expect(isCompact(w)).toBe(want));

	it.each([
		[[100, 100, 50, 40, 800, 600], { left: 100, top: 100 }],
		[[790, 590, 50, 40, 800, 600], { left: 742, top: 552 }],
		[[-5, -5, 50, 40, 800, 600], { left: 8, top: 8 }]
	])('a menu at %j is kept 8 px inside: %j', (args, want) => expect(clampMenu(...(args as [number, number, number, number, number, number]))).toEqual(want));

	it('reads prompt definitions and picks the variant of an agent kind', () => {
		const ps = asPrompts([{ id: 'rev', label: 'Review', prompt: 'review this', by_ai: { codex: 'codex review', kimi: 7 } }, { label: 'no text' }]);
		expect(ps).toEqual([P]);
		expect(promptText(P, 'codex')).toBe('codex review');
		expect(promptText(P, 'claude')).toBe('review this');
	});

	it.each([
		['the foreground thread first', [{ group: 0, focused: false, other_tabs: 0, threads: [{ label: 'a', active: true }] }, { group: 1, focused: true, other_tabs: 0, threads: [{ label: 'b', foreground: true }] }], 'b'],
		['else the focused group’s active one', [{ group: 0, focused: false, other_tabs: 0, threads: [{ label: 'a', active: true }] }, { group: 1, focused: true, other_tabs: 0, threads: [{ label: 'b', active: true }] }], 'b'],
		['else none', [{ group: 0, focused: true, other_tabs: 0, threads: [{ label: 'a' }] }], null]
	])('the front thread: %s', (_w, groups, want) => expect(frontThread(groups as Group[])?.label ?? null).toBe(want));
});

describe('reports', () => {
	it.each([
		['a walk that corresponded', { ok: true, visited: 3, total: 4, mismatches: [] }, { mismatches: [], message: 'Walked 3/4 tabs, tree corresponded on every AI tab', error: null }],
		['mismatches without an error line', { ok: false, mismatches: [{ tid: 'g0t1', label: 'x' }] }, { mismatches: [{ tid: 'g0t1', label: 'x' }], message: null, error: null }],
		['a refusal', { ok: false, error: 'busy' }, { mismatches: [], message: null, error: 'busy' }],
		['a bare failure', {}, { mismatches: [], message: null, error: 'walk failed' }]
	])('%s', (_w, answer, want) => expect(walkOutcome(answer)).toEqual(want));

	it.each([
		[1, '⚠ CENSUS MISMATCH: 1 AI tab with NO tree item'],
		[3, '⚠ CENSUS MISMATCH: 3 AI tabs with NO tree item']
	])('headline for %i', (n, want) => expect(mismatchHeadline(n)).toBe(want));

	it.each([
		[0, '1s'],
		[59_000, '59s'],
		[90_000, '2m'],
		[3_600_000, '1h'],
		[86_400_000 * 3, '3d']
	])('an age of %i ms reads %s', (ms, want) => expect(ageText(ms)).toBe(want));

	it.each([
		[12, '9'],
		[3, '3']
	])('%i queued issues show %s', (n, want) => expect(badgeCount(n)).toBe(want));

	it('a draft tip shows the first 160 characters', () => {
		const tip = draftTip({ chars: 200, text: 'x'.repeat(200) }).split('\n');
		expect(tip[0]).toBe('Unsent draft (200 characters)');
		expect(tip[2]).toBe('x'.repeat(160) + '…');
	});

	it.each([
		[{ ok: true, codex_title: { ok: true, tab_verified: false, tab_label: 'old' } }, 'n', { text: 'Saved in Codex as "n", but its tab still shows "old". Reopening the tab shows the new name.', warn: true }],
		[{ ok: true, codex_title: { ok: true, tab_verified: true } }, 'n', { text: 'Renamed in Codex: the tab, Ctrl+Tab, Open Editors and History all show it.', warn: false }],
		[{ ok: true, basis: 'session id' }, 'n', { text: "Renamed. The name is pinned to this thread's session id.", warn: false }],
		[{ ok: true }, '', { text: "Name cleared: showing the AI's own title again.", warn: false }]
	])('rename answer %j', (a, name, want) => expect(renameOutcome(a, name)).toEqual(want));
});

describe('the info mark', () => {
	const g = { group: 1, focused: true };
	const rowOf = (t: Thread, name: string) => infoRows(t, g, 10_000).filter(([k]) => k === name).map(([, v]) => v);
	it.each([
		['a terminal thread', { tui: true, type: 'claude' }, 'state', ['a CLI running in a terminal tab: no draft, no injection, no history entry', 'background']],
		['an ended session', { session: { running: false } }, 'state', ['its CLI session has ended (why the row is dimmed); the conversation is still open', 'background']],
		['a foreground busy thread', { working: { state: 'busy' }, foreground: true }, 'state', ['generating right now', 'foreground']],
		['no sid yet', {}, 'stable id', ['none yet (open the thread once)']],
		['a running session', { session: { running: true, pid: 42, session_id: 'abcdef123456' } }, 'session', ['running (pid 42)']],
		['a shared title', { session_ambiguous: true }, 'session', ['cannot map: several sessions share this title']],
		['a session id', { session: { session_id: 'abcdef123456' } }, 'session id', ['abcdef12']],
		['a web view not loaded', { instantiated: false }, 'webview', ['not loaded (open once to inject)']],
		['a web view unknown', {}, 'webview', ['cannot verify (untitled background webview)']],
		['a wiki watch', { wiki_repo: 'me/w', wiki_watch: { checks: 4, last_check_ms: 7_000, routed_total: 2 } }, 'wiki watch', ['4 checks, last 3s ago, 2 issue(s) routed']],
		['a wiki watch not begun', { wiki_repo: 'me/w' }, 'wiki watch', ['watch starting']],
		['an armed wakeup', { automation: { wakeup: { at: '10:00', reason: 'retry' } } }, 'automation', ['wakeup armed for 10:00: retry']],
		['no wakeup', {}, 'automation', []],
		['the group', {}, 'group', ['2 (focused)']],
		['the user’s name', { custom_name: 'mine', ai_title: 'theirs' }, 'your name', ['mine (the AI calls it "theirs")']]
	])('%s', (_w, t, name, want) => expect(rowOf(t as Thread, name)).toEqual(want));

	it('keeps the rows in order and escapes every outside value in its markup', () => {
		const t: Thread = { sid: 's<1>', tid: 'g1t0', label: '<img src=x onerror=alert(1)>', type: 'codex' };
		expect(infoRows(t, g, 0).map(([k]) => k).slice(0, 5)).toEqual(['stable id', 'position', 'type', 'state', 'actions']);
		const html = infoTooltipHtml(t, g, 0);
		expect(html.startsWith('<b>&lt;img src=x onerror=alert(1)&gt;</b><br>')).toBe(true);
		expect(html).toContain('<b>stable id</b>: s&lt;1&gt;');
		expect(html).not.toContain('<img');
	});

	it('lists DOM handles, copies selectors and keeps the thread’s last five events', () => {
		const t: Thread = { tid: 'g0t1', dom: { tab: '.tab', webview_frame: 'iframe#w', webview_id: 'w1', composer: '#c', submit: '' }, instantiated: true };
		expect(domHandles(t).map((h) => [h.name, h.selector || h.missing])).toEqual([
			['tab header', '.tab'],
			['webview frame', 'iframe#w'],
			['chat box', '#c'],
			['send button', 'not found yet']
		]);
		expect(domHandles({ instantiated: false, dom: {} })[0].missing).toBe('not loaded');
		expect(domHandles({})[0].missing).toBe('unknown');
		expect(selectorsText(t)).toBe('frame: iframe#w\ncomposer: #c\nsubmit: ');
		const events = [1, 2, 3, 4, 5, 6].map((seq) => ({ event: `e${seq}`, seq, webview_id: seq % 2 ? 'w1' : 'other', tid: seq === 2 || seq === 6 ? 'g0t1' : 'g9t9' }));
		events.push({ event: 'elsewhere', seq: 9, webview_id: 'x', tid: 'x' });
		expect(threadEvents(events, t).map((e) => e.seq)).toEqual([6, 5, 3, 2, 1]);
	});
});

describe('tools', () => {
	const probe = { tools: [{ key: 'codex', cli: { found: true, version: '0.9.1' } }, { key: 'kimi', cli: { found: false } }] };
	it.each([
		['codex', {}, probe, '0.9.1'],
		['kimi', { installed: { kimi: true } }, probe, 'not installed'],
		['claude', { versions: { claude: '2.0' } }, probe, '2.0'],
		['claude', { installed: { claude: true } }, null, 'installed'],
		['claude', {}, null, 'not installed']
	])('%s with settings %j reads %s', (kind, settings, tools, want) => expect(toolStatus(kind, settings, tools)).toBe(want));

	it.each([
		[512.4, '512 MB'],
		[1024, '1.0 GB'],
		[2600, '2.5 GB'],
		[undefined, '0 MB']
	])('%s MB reads %s', (mb, want) => expect(sizeText(mb)).toBe(want));

	it.each([
		['1', 3],
		['45', 45],
		['900', 300],
		['', null],
		['abc', null]
	])('a sweep interval of %j becomes %s', (text, want) => expect(sweepSeconds(text)).toBe(want));
});

describe('the actions over the control API', () => {
	let http: ReturnType<typeof mockHttp>;
	let panel: ThreadsPanel | undefined;
	const t1: Thread = { sid: 's1', tid: 'g0t0', label: 'a', type: 'codex', tags: ['x'] };
	const census = () => [{ group: 0, focused: true, other_tabs: 0, threads: [{ ...t1 }, { sid: 's2', tid: 'g0t1', label: 'b', type: 'claude', foreground: true }] }];
	beforeEach(() => {
		resetPortsForTest();
		http = mockHttp()
			.on('POST', /./, { ok: true })
			.on('GET', /\/ai-threads(\?fresh=1)?$/, () => ({ ok: true, activated: true, groups: census() }))
			.on('GET', /\/ai-threads\/wait/, () => new Promise(() => {}))
			.on('GET', /\/ai-threads\/(settings|history|prompts|tools)/, { ok: true, items: [] });
		vi.stubGlobal('fetch', http.fetch);
	});
	afterEach(() => {
		panel?.destroy();
		panel = undefined;
		vi.unstubAllGlobals();
	});
	const toasts = () => get(toastStore).map((t) => t.message);
	const timing = { promptTimeoutMs: 60000, walkPollMs: 1, reopenPolls: 3, reopenPollMs: 1 };
	async function started() {
		panel = createThreadsPanel({ waitRetryMs: 5, intervalMs: 100000, installPollMs: 1, installPolls: 5, moveDeadlineMs: 8000 });
		await panel.start();
		return { panel, actions: createThreadActions(panel, timing) };
	}

	it.each([
		['a row gets its kind’s variant, unsent', 'row', false, { prompt: 'codex review', submit: false, sid: 's1', tid: 'g0t0' }, 'Prompt is sitting in "a", unsent. Edit it there and hit send when ready.'],
		['the front thread is the foreground one', 'front', true, { prompt: 'review this', submit: true, sid: 's2', tid: 'g0t1' }, 'Prompt running in "b"'],
		['a new thread', 'new', true, { prompt: 'review this', submit: true, new: true }, 'Prompt running in the new thread']
	])('delivers a prompt: %s', async (_w, target, submit, body, done) => {
		const { actions } = await started();
		await actions.runPrompt(P, submit as boolean, target === 'row' ? t1 : (target as 'front' | 'new'));
		expect(http.requestsTo('/ai-threads/run-prompt').map((r) => r.body)).toEqual([body]);
		expect(toasts()).toContain(done);
	});

	it('delivers one prompt at a time and shows a refusal', async () => {
		const { actions } = await started();
		let answer: (v: Record<string, unknown>) => void = () => {};
		http.on('POST', '/ai-threads/run-prompt', () => new Promise<Record<string, unknown>>((r) => (answer = r)));
		const first = actions.runPrompt(P, true, t1);
		await actions.runPrompt(P, true, t1);
		expect(toasts()).toContain('A prompt is still being delivered, one moment.');
		answer({ ok: false, inject: { error: 'no chat box' } });
		await first;
		expect(http.requestsTo('/ai-threads/run-prompt')).toHaveLength(1);
		expect(toasts()).toContain('no chat box');
	});

	it('posts only changed tags and replaces the row’s tags at once', async () => {
		const { panel, actions } = await started();
		const row = () => get(panel.state).groups[0].threads[0];
		await actions.tag(row(), 'x');
		expect(http.requestsTo('/ai-threads/tag')).toHaveLength(0);
		await actions.tag(row(), 'y, z');
		expect(http.requestsTo('/ai-threads/tag')[0].body).toEqual({ tid: 'g0t0', sid: 's1', ai: 'codex', add: ['y', 'z'], remove: ['x'] });
		expect(row().tags).toEqual(['y', 'z']);
		expect(toasts()).toContain('Tagged "a": y, z');
		http.on('POST', '/ai-threads/tag', { ok: false });
		await actions.tag(row(), '');
		expect(toasts()).toContain('tag failed');
		expect(row().tags).toEqual(['y', 'z']);
	});

	it('shows the walk’s mismatches and its outcome', async () => {
		const { panel, actions } = await started();
		http.on('POST', '/ai-threads/walk', { ok: false, mismatches: [{ tid: 'g0t3', label: 'lost' }] });
		await actions.walk();
		expect(http.requestsTo('/ai-threads/walk')[0].body).toEqual({});
		expect(get(panel.state)).toMatchObject({ walking: false, mismatches: [{ tid: 'g0t3', label: 'lost' }] });
		http.on('POST', '/ai-threads/walk', { ok: true, visited: 2, total: 2, mismatches: [] });
		await actions.walk();
		expect(get(panel.state)).toMatchObject({ mismatches: [], message: 'Walked 2/2 tabs, tree corresponded on every AI tab' });
	});

	it.each([
		['associates with the trimmed repo', ' me/w ', { ok: true, repo: 'me/w', replaced: 'claude:s9' }, null, 'New issues on me/w now queue on "a" (moved from another thread).'],
		['stops watching', '', { ok: true, repo: null, replaced: null }, null, '"a" no longer watches a wiki repo.'],
		['shows a refusal in the dialog', 'me/w', { ok: false }, 'failed', null]
	])('wiki association %s', async (_w, repo, answer, err, toast) => {
		const { actions } = await started();
		http.on('POST', '/ai-threads/repo-link', answer);
		expect(await actions.linkRepo(t1, repo)).toBe(err);
		expect(http.requestsTo('/ai-threads/repo-link')[0].body).toEqual({ ai: 'codex', sid: 's1', repo: repo.trim() });
		if (toast) expect(toasts()).toContain(toast);
	});

	it('searches the wiki and reads the issue queue by kind and sid', async () => {
		const { actions } = await started();
		http.on('GET', /wiki-repos/, { ok: true, repos: [{ repo: 'me/w', title: 'W' }, { repo: 'me/x', title: null }] }).on('GET', /issue-queue/, { ok: true, items: [{ notif_id: 41, ordinal: 3, title: 'Crash' }] });
		expect((await actions.searchRepos('a b')).repos).toEqual([
			{ repo: 'me/w', title: 'W' },
			{ repo: 'me/x', title: '' }
		]);
		expect(http.requestsTo(/wiki-repos/)[0].url).toMatch(/\/ai-threads\/wiki-repos\?q=a%20b$/);
		expect((await actions.issueQueue(t1)).items).toEqual([{ notif_id: 41, ordinal: 3, title: 'Crash' }]);
		expect(http.requestsTo(/issue-queue/)[0].url).toMatch(/key=codex%3As1$/);
		http.on('POST', '/ai-threads/issue-inject', { ok: true, issue: '#3' });
		await actions.injectIssue(t1, 41);
		expect(http.requestsTo('/ai-threads/issue-inject')[0].body).toEqual({ ai: 'codex', sid: 's1', notif_id: 41 });
		expect(toasts()).toContain('Issue #3 sent to "a" as a bug report to evaluate.');
	});

	it('reopens a closed thread, waits for its id and injects its first issue', async () => {
		const { actions } = await started();
		let reads = 0;
		http.on('GET', /\/ai-threads(\?fresh=1)?$/, () => {
			reads++;
			const g = census();
			if (reads > 2) g[0].threads.push({ sid: 'old', tid: 'g0t2', label: 'old', type: 'claude' });
			return { ok: true, activated: true, groups: g };
		});
		http.on('POST', '/ai-threads/issue-inject', { ok: true, issue: '#7' });
		await actions.reopenAndInject({ ai: 'claude', id: 'old', title: 'Old chat', issues_queued: 2 });
		expect(http.requestsTo('/ai-threads/resume')[0].body).toEqual({ ai: 'claude', id: 'old' });
		expect(http.requestsTo('/ai-threads/issue-inject')[0].body).toEqual({ ai: 'claude', sid: 'old' });
		expect(toasts()).toContain('Reopened "Old chat" and sent issue #7 as a bug report to evaluate.');
	});

	it('tells of a new wiki repo and of repaired Codex tabs once each, from the wait loop', async () => {
		let waits = 0;
		const news = { ok: true, groups: census(), repo_suggested: { ts: 1, repo: 'me/w' }, codex_repaired: { ts: 2, count: 1 } };
		http.on('GET', /\/ai-threads\/wait/, () => (++waits <= 2 ? { ...news, seq: waits } : new Promise(() => {})));
		await started();
		await vi.waitFor(() => expect(waits).toBe(3));
		const said = toasts();
		const repo = 'A thread just created wiki repo me/w. Right-click its row to associate it, and new issues on that repo will queue there.';
		const fix = "Codex's UI failed at startup (a Codex bug when tabs restore slowly). Repaired 1 Codex tab automatically; your conversations are unchanged.";
		expect(said.filter((m) => m === repo)).toHaveLength(1);
		expect(said.filter((m) => m === fix)).toHaveLength(1);
		expect(http.requestsTo(/\/ai-threads\/wait/).map((r) => new URL(r.url).search)).toEqual(['?since=0', '?since=1', '?since=2']);
	});

	it.each([
		['highlights only', false, { sid: 's1', tid: 'g0t0', what: 'composer', devtools: false }, 'Outlined teal in the app for 8s (chat box)'],
		['logs to the inspector', true, { sid: 's1', tid: 'g0t0', what: 'submit' }, 'Logged to the Web Inspector console (teal line): right-click the logged element to reveal it in the Elements tab. Also outlined teal in the app.']
	])('inspection %s', async (_w, devtools, body, toast) => {
		const { actions } = await started();
		await actions.inspect(t1, body.what as 'composer' | 'submit', devtools as boolean);
		expect(http.requestsTo('/ai-threads/inspect')[0].body).toEqual(body);
		expect(toasts()).toContain(toast);
	});
});
