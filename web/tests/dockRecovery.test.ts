import { get } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { recipeRestartCommand } from '$lib/dock/commands';
import {
	RECIPE_TIMING,
	markServerGone,
	resetWebviewOriginsForTest,
	restartFromRecipe,
	serverGoneTabs,
	webviewOrigin
} from '$lib/dock/recovery';
import { resetPortsForTest } from '$lib/stores/portStore';
import { mockHttp } from '$lib/testing/mockHttp';

const PROXY = 'http://127.0.0.1:47083';
const CONTROL = 'http://127.0.0.1:47084';
let http: ReturnType<typeof mockHttp>;

beforeEach(() => {
	resetPortsForTest();
	resetWebviewOriginsForTest();
	http = mockHttp();
	vi.stubGlobal('fetch', http.fetch);
});
afterEach(() => {
	vi.useRealTimers();
	vi.unstubAllGlobals();
});

const record = { port: 8765, url: 'http://127.0.0.1:8765/', name: 'Boards', aiThread: 'Boards chat', reason: 'show the boards', restart: 'npm start', cwd: '/home/u/boards' };

describe('the origin record of a web-view port', () => {
	it('comes from the proxy, is asked again only after 5 s, and a failed read keeps the last map', async () => {
		vi.useFakeTimers({ toFake: ['Date'] });
		let answer: Record<string, unknown> = { origins: { '8765': record } };
		http.on('GET', `${PROXY}/api/webview-origins`, () => answer);
		expect(await webviewOrigin(8765)).toEqual({ ...record, at: undefined });
		expect(await webviewOrigin(9999)).toBeNull();
		expect(http.requestsTo('/api/webview-origins')).toHaveLength(1);
		vi.setSystemTime(Date.now() + 5000);
		answer = { status: 500, text: 'down' };
		expect((await webviewOrigin(8765))?.restart).toBe('npm start');
		expect(http.requestsTo('/api/webview-origins')).toHaveLength(2);
	});
});

describe('restarting a web server from its recipe', () => {
	function workspace(upAfter: number) {
		let probes = 0;
		http.on('POST', `${CONTROL}/workspace/exec`, (r) => {
			const command = String((r.body as { command: string }).command);
			if (command.includes('webview-restarts')) return { ok: true, exitCode: 0, stdout: 'started\n' };
			return ++probes > upAfter ? { ok: true, exitCode: 0, stdout: 'up\n' } : { ok: true, exitCode: 7, stdout: '' };
		});
		return () => http.requestsTo('/workspace/exec').map((r) => String((r.body as { command: string }).command));
	}

	it('runs the recipe once, waits for the port, and refuses a second run within 5 minutes', async () => {
		RECIPE_TIMING.everyMs = 1;
		const commands = workspace(2);
		const [first, second] = await Promise.all([restartFromRecipe(record), restartFromRecipe(record)]);
		expect([first, second]).toEqual([true, false]);
		expect(commands().filter((c) => c.includes('webview-restarts'))).toHaveLength(1);
		expect(commands().filter((c) => c.includes('curl'))).toEqual(Array(3).fill('curl -s -o /dev/null -m 2 http://127.0.0.1:8765/ && echo up'));
		expect(await restartFromRecipe(record)).toBe(false);
		expect(commands().filter((c) => c.includes('webview-restarts'))).toHaveLength(1);
	});

	it.each([
		['a server that never answers', { ...record }, 99, false],
		['a record without a recipe', { ...record, restart: '  ' }, 0, false],
		['a port outside 1024-65535', { ...record, port: 22 }, 0, false],
		['no record', null, 0, false]
	])('%s gives false', async (_n, origin, upAfter, want) => {
		RECIPE_TIMING.everyMs = 1;
		RECIPE_TIMING.checks = 3;
		workspace(upAfter);
		expect(await restartFromRecipe(origin)).toBe(want);
		RECIPE_TIMING.checks = 45;
	});

	// The recipe and its folder go to the shell as data: a quote or a command substitution in
	// either stays text.
	it('the restart command runs the recipe in its folder, detached, with its output kept by port', async () => {
		const { execFileSync } = await import('node:child_process');
		const { mkdtempSync, mkdirSync, readFileSync, rmSync, existsSync } = await import('node:fs');
		const { tmpdir } = await import('node:os');
		const { join } = await import('node:path');
		const home = mkdtempSync(join(tmpdir(), 'td-recipe-'));
		const folder = join(home, "it's $(touch pwned)");
		mkdirSync(folder);
		try {
			const built = recipeRestartCommand(8765, "echo \"ran in $(basename \"$PWD\")\" > marker; echo 'it'\\''s up'", folder);
			if (!built.ok) throw new Error(built.error);
			const env = { PATH: process.env.PATH ?? '/usr/bin:/bin', HOME: home };
			expect(execFileSync('bash', ['-c', built.command], { env, encoding: 'utf8', cwd: home }).trim()).toBe('started');
			await vi.waitFor(() => expect(existsSync(join(folder, 'marker')) && readFileSync(join(folder, 'marker'), 'utf8')).toBe("ran in it's $(touch pwned)\n"));
			await vi.waitFor(() => expect(readFileSync(join(home, '.velk/webview-restarts/8765.log'), 'utf8')).toContain("it's up"));
			expect(existsSync(join(home, 'pwned'))).toBe(false);
		} finally {
			rmSync(home, { recursive: true, force: true });
		}
	});
});

describe('the note of a tab whose server is gone', () => {
	it('is set per tab and cleared with null', () => {
		markServerGone('t1', 'Its server stopped.');
		markServerGone('t2', 'Also gone.');
		markServerGone('t1', null);
		expect(get(serverGoneTabs)).toEqual({ t2: 'Also gone.' });
		markServerGone('t2', null);
		expect(get(serverGoneTabs)).toEqual({});
	});
});
