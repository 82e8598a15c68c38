import { flushSync, mount, unmount } from 'svelte';
import { get } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import TitleBarWidgets from '$lib/widgets/TitleBarWidgets.svelte';
import {
	closeWidget,
	handleWidgetsCommand,
	normalizeWidgetExpansion,
	openWidget,
	openWidgetIds,
	parseManifest,
	setWidgetOrder,
	setWidgetWidth,
	slotKey,
	widgetKey,
	widgets,
	widgetStates
} from '$lib/widgets/widgets';
import { fingerprintCommand, widgetStartCommand, widgetStopCommand } from '$lib/dock/commands';
import { resetPortsForTest } from '$lib/stores/portStore';
import { mockHttp, type RecordedRequest } from '$lib/testing/mockHttp';

let http: ReturnType<typeof mockHttp>;
const clock = { manifest: { id: 'clock', name: 'Clock', width: 500, launch: { command: 'python3 -m http.server 8123', port: 8123 } } };

beforeEach(() => {
	localStorage.clear();
	resetPortsForTest();
	http = mockHttp();
	vi.stubGlobal('fetch', http.fetch);
	widgets.set(parseManifest(clock.manifest, 'velk/clock', 'curated', 100));
	openWidgetIds.set([]);
	widgetStates.set({});
	vi.spyOn(console, 'warn').mockImplementation(() => {});
});

describe('the session on wiki reads', () => {
	it.each([
		['an https wiki gets it as a Bearer header, without cookies', '', 'Bearer T1'],
		['a plain-http wiki under test gets none', 'http://127.0.0.1:9', undefined]
	])('%s', async (_n, base, want) => {
		const { refreshWidgets } = await import('$lib/widgets/widgets');
		const { setDockWiki, dockWiki } = await import('$lib/dock/stores');
		setDockWiki(base);
		http.on('GET', '/auth-token', { token: 'T1' });
		http.on('GET', /widgets\/widgets\.json$/, { widgets: [] });
		await refreshWidgets();
		const [read] = http.requestsTo(`${dockWiki()}/api/v1/pages/velk/tessaren-bootstrap/files/widgets/widgets.json`);
		expect(read.headers.authorization).toBe(want);
		expect(read.credentials).toBe('omit');
		expect(http.requestsTo('/auth-token')).toHaveLength(want ? 1 : 0);
		setDockWiki('');
	});
});

describe('widget records', () => {
	it.each([
		[{ width: 100, height: 1000 }, { width: 280, height: 600 }],
		[{ width: 400.4, height: 300, path: '/card' }, { width: 400, height: 300, path: '/card' }],
		[{ width: 400, height: 300, path: '//evil.example/x' }, { width: 400, height: 300 }],
		[{ width: 400, height: 300, path: '/' + 'a'.repeat(600) }, { width: 400, height: 300 }],
		[{ width: Number.NaN, height: 300 }, null],
		[{ width: '400', height: 300 }, null],
		['big', null]
	])('normalizeWidgetExpansion(%j)', (value, want) => {
		expect(normalizeWidgetExpansion(value)).toEqual(want);
	});

	it('a manifest keeps complete entries only; widths are clamped; checkout keys carry the repo', () => {
		const list = parseManifest(
			{ widgets: [{ id: 'a', launch: { command: 'x', port: 9000 }, width: 10 }, { id: 'b', launch: { command: 'x' } }, { launch: { command: 'x', port: 1 } }] },
			'local/tools',
			'checkout',
			500
		);
		expect(list.map((w) => [w.id, w.width, widgetKey(w), slotKey(widgetKey(w))])).toEqual([['a', 48, 'local/tools#a', 'twidget-local_tools_a']]);
	});

	it('an order naming some open widgets keeps the others after them; widths clamp and 0 clears', () => {
		openWidgetIds.set(['a', 'b', 'c', 'd']);
		setWidgetOrder(['c', 'x', 'a']);
		expect(get(openWidgetIds)).toEqual(['c', 'a', 'b', 'd']);
		setWidgetWidth('a', 10);
		expect(get(widgetStates).a.widthPx).toBe(48);
		setWidgetWidth('a', 0);
		expect(get(widgetStates).a.widthPx).toBeUndefined();
	});
});

describe('starting and stopping a widget', () => {
	it('runs the program in a group of its own, hands the slot its page, and stops that group on close', async () => {
		vi.useFakeTimers({ toFake: ['setTimeout'] });
		const commands: string[] = [];
		http.on('GET', '/container-status', { json: { status: 'running' } });
		http.on('POST', '/workspace/exec', (req: RecordedRequest) => {
			const command = String((req.body as { command: string }).command);
			commands.push(command);
			const stdout = command.startsWith('curl') ? '200' : command.includes('echo started') ? 'started\n' : '';
			return { ok: true, exitCode: 0, stdout, stderr: '' };
		});
		const opened = openWidget('clock');
		await vi.runAllTimersAsync();
		expect(await opened).toEqual({ ok: true, url: 'http://8123.localhost:47083/' });
		expect(get(widgetStates).clock.status).toBe('live');
		const start = commands.find((c) => c.includes('echo started')) ?? '';
		expect(start).toContain("setsid -f nohup sh -c 'echo $$ > ~/.velk/widgets/clock.pid; exec python3 -m http.server 8123'");
		expect(start).toContain("TESSAREN_WIDGET_ID='clock' TESSAREN_WIDGET_PORT=8123");
		// The port is freed for the program first (the helper in a real shell is tested below).
		expect(commands[commands.indexOf(start) - 1]).toMatch(/\| base64 -d \| python3 - 8123 'python3'$/);
		await closeWidget('clock');
		expect(get(openWidgetIds)).toEqual([]);
		expect(commands.at(-1)).toContain('kill -TERM -- "-$p"');
		vi.useRealTimers();
	});

	it('a port another program holds fails naming it, and the wire answers its ops', async () => {
		vi.useFakeTimers({ toFake: ['setTimeout'] });
		http.on('GET', '/container-status', { json: { status: 'running' } });
		http.on('POST', '/workspace/exec', (req: RecordedRequest) => {
			const command = String((req.body as { command: string }).command);
			return { ok: true, exitCode: 0, stdout: command.includes('| python3 - 8123 ') ? 'HELD node\n' : '', stderr: '' };
		});
		const opened = handleWidgetsCommand({ op: 'open', id: 'clock' });
		await vi.runAllTimersAsync();
		const answer = await opened;
		expect(answer.ok).toBe(false);
		expect(answer.error).toBe('port 8123 held by node');
		expect(get(widgetStates).clock.detail).toMatch(/^port 8123 is held by node, so Clock cannot start there/);
		expect(await handleWidgetsCommand({ op: 'navigate', id: 'nope', url: 'http://x/' })).toEqual({ ok: false, error: "widget 'nope' is not open" });
		expect(await handleWidgetsCommand({ op: 'open' })).toEqual({ ok: false, error: "missing 'id'" });
		expect(await handleWidgetsCommand({ op: 'dance' })).toEqual({ ok: false, error: "unknown widgets op 'dance'" });
		vi.useRealTimers();
	});
});

describe('the strip', () => {
	let app: ReturnType<typeof mount> | undefined;
	afterEach(() => {
		if (app) unmount(app);
		app = undefined;
	});

	it("the card's details say how the widget runs and link its pages", () => {
		const target = document.createElement('div');
		document.body.append(target);
		openWidgetIds.set(['clock']);
		widgetStates.set({ clock: { status: 'failed', detail: 'port 8123 held by node', since: 1 } });
		app = mount(TitleBarWidgets, { target });
		void handleWidgetsCommand({ op: 'card', id: 'clock' });
		flushSync();
		const card = () => document.querySelector<HTMLElement>('.tw-card')!;
		expect(card().querySelector('.tw-status')?.textContent).toBe('Could not start: port 8123 held by node');
		const toggle = card().querySelector<HTMLButtonElement>('.tw-details')!;
		expect(toggle.textContent).toBe('Details');
		toggle.click();
		flushSync();
		expect(card().querySelector('.tw-details')?.textContent).toBe('Fewer details');
		expect(card().querySelector('.tw-pin')?.getAttribute('title')).toBe('Unpin (Escape closes)');
		const more = card().querySelector('.tw-more')?.textContent ?? '';
		expect(more).toContain('a program inside your workspace, serving port 8123; the slot is a sandboxed frame of its page. Log: ~/.velk/widgets/clock.log');
		expect(more).toContain('Fromvelk/clock');
		const opened: string[] = [];
		vi.spyOn(window, 'open').mockImplementation((url) => (opened.push(String(url)), null));
		const buttons = [...card().querySelectorAll<HTMLButtonElement>('.tw-links button')];
		expect(buttons.map((b) => b.textContent)).toEqual(['Widget page', 'Wiki repo', 'Widget SDK', 'Close widget']);
		buttons[1].click();
		buttons[2].click();
		expect(opened).toEqual(['https://wiki.test/velk/clock', 'https://wiki.test/velk/tessaren-bootstrap/files/skills/tessaren-widget/SKILL.md']);
	});

	it('a live widget takes width from its slot frame, and an expand from a foreign origin is ignored', () => {
		const target = document.createElement('div');
		document.body.append(target);
		openWidgetIds.set(['clock']);
		widgetStates.set({ clock: { status: 'live', detail: '', url: 'http://8123.localhost:47083/', since: 1 } });
		app = mount(TitleBarWidgets, { target });
		flushSync();
		const frame = target.querySelector<HTMLIFrameElement>(`iframe[data-slot="${slotKey('clock')}"]`);
		expect(frame?.src).toContain('/widget-launch.html?slug=twidget-clock&name=Clock');
		const send = (data: unknown, origin: string) =>
			window.dispatchEvent(new MessageEvent('message', { data, origin, source: frame!.contentWindow }));
		send({ tdWidget: { width: 500 } }, 'http://8123.localhost:47083');
		flushSync();
		expect((target.querySelector('[data-widget-key=clock]') as HTMLElement).style.width).toBe(`${320 + 12}px`);
		// A card opened now shows the default width: the foreign expand never counted.
		send({ tdWidget: { expand: { width: 700, height: 500 } } }, 'http://evil.example');
		void handleWidgetsCommand({ op: 'card', id: 'clock' });
		flushSync();
		expect((document.querySelector('.tw-card') as HTMLElement).style.width).toBe('360px');
		send({ tdWidget: { expand: { width: 700, height: 500 } } }, 'http://8123.localhost:47083');
		flushSync();
		expect((document.querySelector('.tw-card') as HTMLElement).style.width).toBe('700px');
	});
});

describe('the process group of a widget, in a real shell', () => {
	// The start and stop commands as the workspace runs them, here in a shell whose home is a
	// temporary folder: a program with a child of its own, then the stop.
	it('a widget started and stopped leaves no process of its group', async () => {
		const { execFileSync } = await import('node:child_process');
		const { mkdtempSync, readFileSync, rmSync, existsSync } = await import('node:fs');
		const { tmpdir } = await import('node:os');
		const { join } = await import('node:path');
		const home = mkdtempSync(join(tmpdir(), 'td-widget-'));
		const env = { PATH: process.env.PATH ?? '/usr/bin:/bin', HOME: home };
		try {
			const start = widgetStartCommandFor('velk/x#tick');
			expect(execFileSync('bash', ['-c', start], { env, encoding: 'utf8' }).trim()).toBe('started');
			const pidFile = join(home, '.velk/widgets/velk_x_tick.pid');
			await vi.waitFor(() => expect(existsSync(pidFile) && readFileSync(pidFile, 'utf8').trim()).toMatch(/^\d+$/), { timeout: 5000 });
			const group = readFileSync(pidFile, 'utf8').trim();
			const members = () => execFileSync('sh', ['-c', `pgrep -g ${group} || true`], { encoding: 'utf8' }).trim().split('\n').filter(Boolean);
			await vi.waitFor(() => expect(members().length).toBe(3), { timeout: 5000 });
			execFileSync('bash', ['-c', widgetStopCommand('velk/x#tick')], { env });
			await vi.waitFor(() => expect(members()).toEqual([]), { timeout: 5000 });
			expect(existsSync(pidFile)).toBe(false);
		} finally {
			rmSync(home, { recursive: true, force: true });
		}
	});
});

describe('freeing the port and noticing a new program, in a real shell', () => {
	it('an old copy of the program on the port is ended; anything else holding it is named', async () => {
		const { execFileSync, spawn } = await import('node:child_process');
		const { createServer } = await import('node:net');
		const { freePortCommand } = await import('$lib/widgets/widgets');
		const port = await new Promise<number>((resolve) => {
			const probe = createServer().listen(0, '127.0.0.1', () => {
				const p = (probe.address() as { port: number }).port;
				probe.close(() => resolve(p));
			});
		});
		const run = (program: string) => {
			const built = freePortCommand(port, program);
			if (!built.ok) throw new Error(built.error);
			return execFileSync('bash', ['-c', built.command], { encoding: 'utf8' }).trim();
		};
		expect(run('anything')).toBe('FREE');
		const holder = spawn('python3', ['-c', `import socket,time; s=socket.socket(); s.bind(("127.0.0.1", ${port})); s.listen(); time.sleep(60)`, 'tick-widget']);
		try {
			await vi.waitFor(() => expect(run("it's-not-me")).toBe('HELD python3'), { timeout: 15000 });
			expect(run('tick-widget')).toBe('FREE');
			await vi.waitFor(() => expect(holder.exitCode ?? holder.signalCode).toBe('SIGTERM'));
		} finally {
			holder.kill('SIGKILL');
		}
		expect(freePortCommand(80, 'x')).toEqual({ ok: false, error: 'launch.port: not a port from 1024 to 65535' });
	}, 30000);

	it('the fingerprint changes with the program or its library; the update stamp is the newest file', async () => {
		const { execFileSync } = await import('node:child_process');
		const { mkdtempSync, writeFileSync, rmSync, utimesSync } = await import('node:fs');
		const { tmpdir } = await import('node:os');
		const { join } = await import('node:path');
		const dir = mkdtempSync(join(tmpdir(), "td-widget's $(x)-"));
		try {
			writeFileSync(join(dir, 'tick'), '#!/bin/sh\n', { mode: 0o755 });
			writeFileSync(join(dir, 'tessaren-widget-lib.py'), '');
			writeFileSync(join(dir, 'tessaren-widget-ui.html'), '');
			const at = (name: string, seconds: number) => utimesSync(join(dir, name), seconds, seconds);
			at('tick', 1000);
			at('tessaren-widget-lib.py', 2000);
			at('tessaren-widget-ui.html', 3000);
			const sh = (command: string) => execFileSync('bash', ['-c', command], { encoding: 'utf8' }).trim();
			expect(sh(fingerprintCommand('./tick', dir)).split(/\s+/)).toEqual(['1000', '2000']);
			expect(sh(fingerprintCommand('./tick', dir, true))).toBe('3000');
			at('tessaren-widget-lib.py', 4000);
			expect(sh(fingerprintCommand('./tick', dir)).split(/\s+/)).toEqual(['1000', '4000']);
			expect(sh(fingerprintCommand('./tick', dir, true))).toBe('4000');
			expect(sh(fingerprintCommand('no-such-program', dir))).toBe('');
		} finally {
			rmSync(dir, { recursive: true, force: true });
		}
	});
});

function widgetStartCommandFor(key: string): string {
	const built = widgetStartCommand({ key, slot: slotKey(key), port: 8123, proxyPort: 47083, command: "sh -c 'sleep 300 & sleep 300'" });
	if (!built.ok) throw new Error(built.error);
	return built.command;
}

describe('the program watch', () => {
	it('a live widget whose program changed on disk is started again', async () => {
		const { watchPrograms } = await import('$lib/widgets/widgets');
		vi.useFakeTimers({ toFake: ['setTimeout'] });
		let stamp = '1000\n2000';
		const starts: string[] = [];
		http.on('GET', '/container-status', { json: { status: 'running' } });
		http.on('POST', '/workspace/exec', (req: RecordedRequest) => {
			const command = String((req.body as { command: string }).command);
			if (command.includes('echo started')) starts.push(command);
			const stdout = command.startsWith('curl') ? '200' : command.includes('stat -c %Y') ? stamp : command.includes('echo started') ? 'started\n' : '';
			return { ok: true, exitCode: 0, stdout, stderr: '' };
		});
		const opened = openWidget('clock');
		await vi.runAllTimersAsync();
		expect((await opened).ok).toBe(true);
		await vi.runAllTimersAsync();
		expect(starts).toHaveLength(1);
		// Two ticks: the fingerprint is compared on every second one.
		await watchPrograms(false);
		await watchPrograms(false);
		await vi.runAllTimersAsync();
		expect(starts).toHaveLength(1);
		stamp = '1000\n3000';
		await watchPrograms(false);
		await watchPrograms(false);
		await vi.runAllTimersAsync();
		expect(starts).toHaveLength(2);
		expect(get(widgetStates).clock.status).toBe('live');
		vi.useRealTimers();
	});

	it('a live widget that misses twice is started again; after a wake one miss is enough', async () => {
		const { watchPrograms } = await import('$lib/widgets/widgets');
		let code = '000';
		http.on('GET', '/container-status', { json: { status: 'running' } });
		http.on('POST', '/workspace/exec', (req: RecordedRequest) => {
			const command = String((req.body as { command: string }).command);
			return { ok: true, exitCode: 0, stdout: command.startsWith('curl') ? code : '', stderr: '' };
		});
		openWidgetIds.set(['clock']);
		widgetStates.set({ clock: { status: 'live', detail: '', url: 'http://8123.localhost:47083/', since: 1 } });
		await watchPrograms(false);
		expect(get(widgetStates).clock.status).toBe('live');
		await watchPrograms(false);
		expect(get(widgetStates).clock.status).not.toBe('live');
		widgetStates.set({ clock: { status: 'live', detail: '', url: 'http://8123.localhost:47083/', since: 2 } });
		await watchPrograms(true);
		expect(get(widgetStates).clock.status).not.toBe('live');
		code = '200';
	});
});
