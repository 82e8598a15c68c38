import { get } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { agentDetails, createAccounts, formatSize, isWebLink, loginStep, toBase64, tooltipPlace, type Accounts, type Agent, type CloseResult } from '$lib/panels/aiAccounts/accounts';
import { resetPortsForTest } from '$lib/stores/portStore';
import { mockHttp } from '$lib/testing/mockHttp';

const FAST = { pollMs: 100000, retryMs: 5, loginPollMs: 1, loginGiveUpMs: 60000, endedWaitMs: 1, countdownMs: 1, connectPollMs: 1 };

describe('accounts helpers', () => {
	it.each([
		[undefined, '0 MB'],
		[0, '0 MB'],
		[1048576 * 2.6, '3 MB'],
		[1073741823, '1024 MB'],
		[1073741824, '1.00 GB'],
		[1073741824 * 2.5, '2.50 GB']
	])('%s bytes read %s', (b, text) => expect(formatSize(b)).toBe(text));

	it('encodes keys as base64 of their UTF-8 and opens only web links', () => {
		expect(toBase64('sk-ä')).toBe('c2stw6Q=');
		expect(['https://a.example/x', 'http://127.0.0.1:5/cb', 'file:///etc/passwd', 'javascript:alert(1)', 'x'].map(isWebLink)).toEqual([true, true, false, false, false]);
	});

	const none = { url: '', code: '', opened: false };
	const opened = { url: 'https://s/1', code: '', opened: true };
	it.each([
		['signed in', { authed: true }, none, { kind: 'signed-in' }],
		['a first link opens', { alive: true, url: 'https://s/1' }, none, { kind: 'continue', openUrl: 'https://s/1', code: null }],
		['the same link again opens nothing', { alive: true, url: 'https://s/1' }, opened, { kind: 'continue', openUrl: null, message: 'Approve the sign-in in your browser. This finishes on its own.' }],
		['a paste-code sign-in asks for the code', { alive: true, url: 'https://s/1', paste_code: true }, opened, { message: 'Sign in with Google in your browser. The last page shows a code: paste it below.' }],
		['an unreachable callback names its port', { alive: true, callback_port: 1455, callback_reachable: false }, opened, { message: 'Approve the sign-in in your browser… (waiting for the sign-in callback on port 1455)' }],
		['a device code shows', { alive: true, code: 'AB-12' }, none, { code: 'AB-12' }],
		['ending before a link shows the tail', { alive: false, tail: 'boom' }, none, { kind: 'ended-early', message: 'boom\nThe sign-in ended before printing a link.' }],
		['ending after the page re-reads the catalog', { alive: false }, opened, { kind: 'ended-after-page' }]
	])('%s', (_what, read, seen, want) => expect(loginStep(read, seen)).toMatchObject(want));
});

describe('the accounts dialog over the agents routes', () => {
	let http: ReturnType<typeof mockHttp>;
	let acc: Accounts | undefined;
	let closed: CloseResult[];
	let authed = false;
	beforeEach(() => {
		resetPortsForTest();
		closed = [];
		authed = false;
		http = mockHttp()
			.on('POST', /./, { ok: true })
			.on('GET', '/ai-threads/settings', { ok: true, settings: { open_as: { claude: 'terminal' } } })
			.on('GET', '/agents/facts', { ok: true, agents: {} })
			.on('GET', '/agents/catalog', () => ({ ok: true, agents: [{ key: 'codex', installed: true, authed: true }, { key: 'claude', installed: true, authed, has_login: true, has_apikey: true, shared_auth: true }] }));
		vi.stubGlobal('fetch', http.fetch);
	});
	afterEach(() => {
		acc?.destroy();
		acc = undefined;
		vi.unstubAllGlobals();
	});

	const make = (manage: boolean) => (acc = createAccounts(manage, (r) => closed.push(r), FAST));

	it('says why when the workspace cannot be reached, and shows the catalogue error', async () => {
		http.fail('GET', '/agents/catalog');
		await make(true).start();
		expect(get(acc!.state).error).toMatch(/^couldn't reach the workspace: /);
		http.on('GET', '/agents/catalog', { ok: false, agents: [], error: 'agents API is not available in this build' });
		await acc!.retry();
		expect(get(acc!.state).error).toBe('agents API is not available in this build');
	});

	it('signs in through the browser: opens the link once, ends when signed in, and counts only new sign-ins', async () => {
		let reads = 0;
		http.on('GET', /\/agents\/login-url/, () => (++reads < 3 ? { alive: true, url: 'https://signin.example/a' } : ((authed = true), { authed: true })));
		await make(false).start();
		expect(get(acc!.state).openAs).toEqual({ claude: 'terminal' });
		await acc!.signIn('claude');
		expect(http.requestsTo('/open-url').map((r) => r.body)).toEqual([{ url: 'https://signin.example/a', signin: true }]);
		expect(get(acc!.state).ui.claude.phase).toBe('idle');
		expect(acc!.signedInHere()).toEqual(['claude']);
		await acc!.finish(false);
		expect(http.requestsTo('/agents/setup-done')[0].body).toEqual({ skipped: false, agents: ['codex', 'claude'] });
		expect(closed).toEqual([{ skipped: false, manage: false, signedIn: ['claude'] }]);
	});

	it('never hands a non-web sign-in link to the browser opener', async () => {
		let n = 0;
		http.on('GET', /\/agents\/login-url/, () => (++n === 1 ? { alive: true, url: 'file:///etc/shadow' } : { authed: true }));
		await make(true).start();
		await acc!.signIn('claude');
		expect(http.requestsTo('/open-url')).toEqual([]);
	});

	it('sends the API key and the code base64-encoded in the body, never in the URL', async () => {
		http.on('POST', '/agents/apikey', () => ((authed = true), { ok: true, authed: true }));
		await make(true).start();
		expect(await acc!.saveKey('claude', '')).toBe(false);
		expect(get(acc!.state).ui.claude.message).toBe('Paste your API key first.');
		expect(await acc!.saveKey('claude', 'sk-secret')).toBe(true);
		await acc!.sendCode('claude', 'c0de');
		expect(http.requestsTo('/agents/apikey')[0].body).toEqual({ key: 'claude', value: toBase64('sk-secret') });
		expect(http.requestsTo('/agents/login-input')[0].body).toEqual({ key: 'claude', value: toBase64('c0de') });
		expect(http.requests.some((r) => r.url.includes('sk-secret') || r.url.includes('c0de') || String(JSON.stringify(r.body)).includes('sk-secret'))).toBe(false);
	});

	it('asks before signing out, and reports a session that stayed', async () => {
		http.on('POST', '/agents/logout', { ok: true, authed: true, detail: '' });
		await make(true).start();
		await acc!.signOut('codex');
		expect(http.requestsTo('/agents/logout')).toHaveLength(0);
		await acc!.signOut('codex');
		expect(get(acc!.state).ui.codex.signOutMessage).toBe('Still signed in: the sign-out command did not clear the session.');
		acc!.closeManage();
		expect(closed).toEqual([{ skipped: false, manage: true, signedIn: [] }]);
	});

	it('reloads VS Code once while a reload runs, then clears every reload hint', async () => {
		let answer: (a: unknown) => void = () => {};
		http.on('POST', '/reload-vscode?confirm=1', () => new Promise((r) => (answer = r)));
		await make(true).start();
		const first = acc!.reload();
		expect(get(acc!.state).reloading).toBe(true);
		await acc!.reload();
		expect(http.requestsTo('/reload-vscode?confirm=1')).toHaveLength(1);
		answer({ ok: true });
		await first;
		expect(get(acc!.state).reloading).toBe(false);
		expect(Object.values(get(acc!.state).ui).every((u) => !u.reloadHint)).toBe(true);
	});

	it('keeps the dialog open when the choice cannot be recorded', async () => {
		http.on('POST', '/agents/setup-done', { ok: false });
		await make(false).start();
		await acc!.finish(true);
		expect(get(acc!.state).footerError).toBe('could not record your choice');
		expect(closed).toEqual([]);
	});
});

describe('a catalogue that could not check its AIs', () => {
	it('lists them and says why, softly when it will retry', async () => {
		resetPortsForTest();
		let reads = 0;
		const http = mockHttp()
			.on('POST', /./, { ok: true })
			.on('GET', '/ai-threads/settings', { ok: true })
			.on('GET', '/agents/facts', { ok: true })
			.on('GET', '/agents/catalog', () => (++reads === 1 ? { ok: false, retryable: true, error: 'the workspace is still starting', agents: [{ key: 'claude', installed: null }] } : { ok: true, agents: [{ key: 'claude', installed: true }] }));
		vi.stubGlobal('fetch', http.fetch);
		const acc = createAccounts(true, () => {}, { ...FAST, retryMs: 400 });
		try {
			const started = acc.start();
			await vi.waitFor(() => expect(get(acc.state).error).toBe('the workspace is still starting'));
			expect(get(acc.state)).toMatchObject({ soft: true, agents: [{ key: 'claude' }] });
			await started;
			await vi.waitFor(() => expect(get(acc.state).error).toBe(''));
		} finally {
			acc.destroy();
			vi.unstubAllGlobals();
		}
	});
});

describe('the details tooltip of an agent', () => {
	const MB = 1048576;
	const claude: Agent = { key: 'claude', shared_auth: true, extension_id: 'anthropic.claude-code' };
	const codex: Agent = { key: 'codex', extension_id: 'openai.chatgpt' };
	const facts = (entry: Record<string, unknown>) => ({ ok: true, agents: { claude: entry, codex: entry } });
	const row = (a: Agent, f: Record<string, unknown>, label: string) => agentDetails(a, f).rows.find((r) => r.label === label);
	it.each([
		['wrapper', { kind: 'wrapper', path: '/usr/local/bin/claude', target_exists: true }, "/usr/local/bin/claude runs the extension's own binary (no separate install, 0 MB extra)", undefined],
		['wrapper, binary gone', { kind: 'wrapper', path: '/b/claude', target_exists: false }, "/b/claude runs the extension's own binary (no separate install, 0 MB extra); that binary is missing right now", true],
		['npm beside an extension', { kind: 'npm', target: '/n/claude', bytes: 50 * MB }, 'npm package, 50 MB at /n/claude (installed separately even though the extension ships this CLI)', true],
		['legacy python', { kind: 'python', path: '/b/kimi', target: '/p/kimi', bytes: 2 * MB, legacy: true }, 'pip package, 2 MB at /p/kimi (/b/kimi is a small launcher for it). This is the legacy 1.x CLI: it answers 403 over a valid sign-in and its upgrade kills the TUI. Install from this dialog to get 2.x.', true],
		['launcher', { kind: 'launcher', path: '/b/agy', target: '/opt/agy', bytes: 0 }, '/b/agy launches /opt/agy, 0 MB', undefined],
		['from the extension', { from_extension: true, target: '/e/codex', bytes: 30 * MB }, '30 MB at /e/codex, downloaded by the extension itself; the terminal command links to it (the only copy)', undefined],
		['standalone', { path: '/b/x', target: '/s/x', bytes: 1073741824 }, "standalone 1.00 GB at /s/x (this AI's extension ships no CLI, so this is the only copy)", undefined],
		['none', null, 'not installed', undefined]
	])('the CLI row of a %s CLI', (_what, cli, text, warn) => {
		const f = facts({ ext: { id: 'anthropic.claude-code', version: '2.1.0', bytes: 120 * MB }, cli, total_bytes: 0 });
		expect(row(claude, f, 'CLI / TUI')).toEqual({ label: 'CLI / TUI', text, ...(warn ? { warn } : {}) });
	});

	it('lists the extension, sign-in, duplicates, data and total, with the footer', () => {
		const f = facts({ ext: { id: 'anthropic.claude-code', version: '2.1.0', bytes: 120 * MB }, cli: null, dupes: [{ what: 'old CLI', path: '/o/claude', bytes: 40 * MB }], data: [{ dir: '~/.claude', bytes: 3 * MB }, { dir: '~/.cache/claude', bytes: 0 }], total_bytes: 163 * MB });
		expect(agentDetails({ ...claude, shared_auth_note: 'Both read ~/.claude.' }, f)).toEqual({
			rows: [
				{ label: 'VS Code extension', text: 'anthropic.claude-code 2.1.0, 120 MB' },
				{ label: 'CLI / TUI', text: 'not installed' },
				{ label: 'Sign-in', text: 'one sign-in covers the extension and the CLI. Both read ~/.claude.' },
				{ label: 'Duplicate', text: 'old CLI: /o/claude, 40 MB that could be freed', warn: true },
				{ label: 'Data & caches', text: '~/.claude 3 MB, ~/.cache/claude 0 MB' },
				{ label: 'Total in your container', text: '163 MB' }
			],
			footer: 'Measured in your workspace'
		});
		expect(row(codex, facts({ total_bytes: 0 }), 'VS Code extension')?.text).toBe('not installed (openai.chatgpt)');
		expect(row({ key: 'grokcli' }, { ok: true, agents: { grokcli: { total_bytes: 0 } } }, 'VS Code extension')?.text).toBe('none for this AI');
		expect(row(codex, facts({ total_bytes: 0 }), 'Sign-in')?.text).toBe('separate: the extension signs in inside its panel, the CLI signs in from a terminal');
		expect(row(claude, facts({ total_bytes: 0 }), 'Sign-in')?.text).toBe('one sign-in covers the extension and the CLI (shared credentials)');
	});

	it.each([
		['before the facts came', {}, 'measuring…', 'Measured in your workspace'],
		['when measuring failed', { ok: false, error: 'exec timed out', agents: { claude: {} } }, 'exec timed out', 'exec timed out'],
		['for an AI the facts leave out', { ok: true, agents: {} }, 'not measured for this AI', 'Measured in your workspace']
	])('says so %s', (_what, f, text, footer) => expect(agentDetails(claude, f)).toEqual({ rows: [{ label: 'Details', text }], footer }));

	it.each([
		['not answering', { installed: null, bridge_unreachable: true }, 'unknown (Velk Bridge not answering)', /^not yet/],
		['installed and bound', { installed: true, authed: true }, 'yes, on this desktop', /^yes: the Velk Bridge webhook is bound/],
		['missing', { installed: false }, 'no', /^not yet: Connect starts the app/]
	])('a desktop app %s', (_what, over, installed, connected) => {
		const d = agentDetails({ key: 'grok', host_app: true, ...over }, {});
		expect(d.rows.map((r) => r.label)).toEqual(['Where it runs', 'Installed', 'Connected', 'In your container']);
		expect(d.rows[0].text).toBe('Grok Bot is a desktop app on this computer, not a VS Code extension or a CLI in your container. Tessaren reaches it through Velk Bridge.');
		expect(d.rows[1].text).toBe(installed);
		expect(d.rows[2].text).toMatch(connected);
	});

	it.each([
		[{ left: 40, bottom: 30 }, 900, 400, { left: 40, top: 36, maxWidth: 400 }],
		[{ left: 700, bottom: 30 }, 900, 400, { left: 488, top: 36, maxWidth: 400 }],
		[{ left: 2, bottom: 10 }, 300, 400, { left: 12, top: 16, maxWidth: 276 }]
	])('a tooltip under %j in a %i px host sits at %j', (button, width, tip, want) => expect(tooltipPlace(button, width, tip)).toEqual(want));
});

describe('desktop-app agents and the open-panel countdown', () => {
	let http: ReturnType<typeof mockHttp>;
	let acc: Accounts | undefined;
	let closed: CloseResult[];
	let bound = false;
	beforeEach(() => {
		resetPortsForTest();
		closed = [];
		bound = false;
		http = mockHttp()
			.on('POST', /./, { ok: true })
			.on('GET', '/ai-threads/settings', { ok: true })
			.on('GET', '/agents/facts', { ok: true, agents: {} })
			.on('GET', '/agents/catalog', () => ({ ok: true, agents: [{ key: 'claude', installed: true, authed: false, has_login: true, extension: true, extension_signin_separate: true }, { key: 'grok', host_app: true, installed: true, authed: bound }] }));
		vi.stubGlobal('fetch', http.fetch);
	});
	afterEach(() => {
		acc?.destroy();
		acc = undefined;
		vi.unstubAllGlobals();
	});
	const make = (timing = FAST) => (acc = createAccounts(true, (r) => closed.push(r), timing));

	it('Connect shows the bridge\'s word and reads the catalogue until the webhook binds', async () => {
		let reads = 0;
		http.on('POST', '/agents/login', { ok: true, bound: false, detail: 'Grok Bot is open. Sign in inside it.' });
		http.on('GET', '/agents/catalog', () => ({ ok: true, agents: [{ key: 'grok', host_app: true, installed: true, authed: ++reads > 3 }] }));
		await make().start();
		const messages: string[] = [];
		const off = acc!.state.subscribe((s) => {
			const m = s.ui.grok?.hostMessage;
			if (m !== undefined && messages[messages.length - 1] !== m) messages.push(m);
		});
		const done = acc!.connect('grok');
		expect(get(acc!.state).ui.grok).toMatchObject({ hostBusy: true, hostMessage: 'Opening Grok Bot…' });
		await done;
		off();
		expect(messages).toEqual(['Opening Grok Bot…', 'Grok Bot is open. Sign in inside it.', '']);
		expect(get(acc!.state).ui.grok).toMatchObject({ hostBusy: false, hostMessage: '' });
		expect(reads).toBe(4);
		expect(http.requestsTo('/agents/login')[0].body).toEqual({ key: 'grok' });
	});

	it.each([
		['a refusal without words', { ok: false }, 'Could not reach Velk Bridge.'],
		['a refusal with its error', { ok: false, error: 'bridge busy' }, 'bridge busy'],
		['a bound answer', { ok: true, bound: true }, 'Opened.']
	])('Connect after %s reads %s and stops', async (_what, answer, text) => {
		http.on('POST', '/agents/login', answer);
		await make().start();
		const before = http.requestsTo('/agents/catalog').length;
		await acc!.connect('grok');
		expect(get(acc!.state).ui.grok.hostMessage).toBe(text);
		expect(http.requestsTo('/agents/catalog').length - before).toBeLessThanOrEqual(answer.ok ? 1 : 20);
	});

	it('the dashboard opens from the dock, Install goes through the agents route, and failures say why', async () => {
		await make().start();
		await acc!.openDashboard('grok');
		expect(http.requestsTo('/dock/launch').map((r) => r.body)).toEqual([{ id: 'grok' }]);
		expect(get(acc!.state).ui.grok.hostMessage).toBe('');
		http.fail('POST', '/dock/launch');
		await acc!.openDashboard('grok');
		expect(get(acc!.state).ui.grok.hostMessage).toMatch(/^Could not open the dashboard: /);
		await acc!.install('grok');
		expect(http.requestsTo('/agents/install').map((r) => r.body)).toEqual([{ key: 'grok' }]);
		http.fail('POST', '/agents/login');
		await acc!.connect('grok');
		expect(get(acc!.state).ui.grok.hostMessage).toMatch(/^Could not connect: /);
	});

	it('opening a panel counts 3, 2, 1 and then closes the dialog; a phase change stops it', async () => {
		const seen: (number | null)[] = [];
		await make({ ...FAST, countdownMs: 5 }).start();
		const off = acc!.state.subscribe((s) => {
			const n = s.countdown?.n ?? null;
			if (seen[seen.length - 1] !== n) seen.push(n);
		});
		await acc!.openPanel('claude');
		off();
		expect(seen).toEqual([null, 3, 2, 1, null]);
		expect(get(acc!.state).ui.claude.message).toBe('Opening the Claude Code panel in VS Code. Sign in there; closing this dialog in 1…');
		expect(closed).toEqual([{ skipped: false, manage: true, signedIn: [] }]);
		expect(http.requestsTo('/agents/open-panel').map((r) => r.body)).toEqual([{ key: 'claude' }]);

		closed = [];
		let cancelled = false;
		const stop = acc!.state.subscribe((s) => {
			if (s.countdown?.n !== 3 || cancelled) return;
			cancelled = true;
			queueMicrotask(() => acc!.cancel('claude'));
		});
		await acc!.openPanel('claude');
		stop();
		expect(get(acc!.state).countdown).toBeNull();
		expect(closed).toEqual([]);

		http.on('POST', '/agents/open-panel', { ok: false });
		await acc!.openPanel('claude');
		expect(get(acc!.state).ui.claude).toMatchObject({ phase: 'error', message: 'could not open the panel' });
	});
});
