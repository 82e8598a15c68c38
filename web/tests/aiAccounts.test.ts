import { get } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createAccounts, formatSize, isWebLink, loginStep, toBase64, type Accounts, type CloseResult } from '$lib/panels/aiAccounts/accounts';
import { resetPortsForTest } from '$lib/stores/portStore';
import { mockHttp } from '$lib/testing/mockHttp';

const FAST = { pollMs: 100000, retryMs: 5, loginPollMs: 1, loginGiveUpMs: 60000, endedWaitMs: 1, countdownMs: 1 };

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
