import { get } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createEditorPanel, type EditorFrameTiming, type EditorPanel } from '$lib/panels/editor/editorPanel';
import { resetPortsForTest } from '$lib/stores/portStore';
import { installMockBridge, type MockBridge } from '$lib/testing/mockBridge';
import { mockHttp } from '$lib/testing/mockHttp';

const TIMING: Partial<EditorFrameTiming> = {
	readinessEvery: 20,
	readyAfterAnswer: 250,
	paintEvery: 10,
	paintCover: 100,
	reloadBlankLimit: 5,
	folderCheck: 200
};

let frame: EditorPanel | undefined;
let bridge: MockBridge | undefined;
let http: ReturnType<typeof mockHttp>;
let willLoad: unknown = false;
let front: unknown = true;

beforeEach(() => {
	resetPortsForTest();
	willLoad = false;
	front = true;
	http = mockHttp()
		.on('GET', 'http://localhost:7380/', { text: '' })
		.on('GET', '/workspace/health', () => ({ editor_will_load: willLoad, editor_front: front }))
		.on('POST', /./, { ok: true });
	vi.stubGlobal('fetch', http.fetch);
	delete (window as unknown as Record<string, unknown>).__tdEditorPainted;
});
afterEach(() => {
	frame?.destroy();
	frame = undefined;
	bridge?.uninstall();
	bridge = undefined;
	vi.unstubAllGlobals();
});

function inShell(lastFolder: unknown = null) {
	bridge = installMockBridge({ windowLabel: 'td' })
		.reply('get_ports', { code_server: 7380, proxy: 47083, control: 5999, cdp: 47085, hostname: 'h' })
		.reply('get_editor_last_folder', lastFolder)
		.reply('log_frontend_error', null);
	return bridge;
}

const until = (check: () => boolean) => vi.waitFor(() => expect(check()).toBe(true), { timeout: 3000, interval: 5 });

describe('editor frame', () => {
	it('outside the shell shows the project folder at once', () => {
		frame = createEditorPanel({ win: window, timing: TIMING });
		expect(get(frame.state).ready).toBe(true);
		expect(get(frame.state).src).toBe('http://localhost:7380/?folder=%2Fhome%2Fvelk%2Fproject');
	});

	it('waits for the workspace to say the editor will load, then reopens the last folder', async () => {
		inShell('/home/velk/other dir');
		http.on('POST', '/workspace/exec', { ok: true, stdout: 'yes\n' });
		frame = createEditorPanel({ win: window, timing: TIMING });
		await until(() => http.requestsTo('/workspace/health').length >= 2);
		expect(get(frame.state).ready).toBe(false);
		expect(get(frame.state).message).toBe('Starting your container…');
		willLoad = true;
		await until(() => get(frame!.state).ready);
		expect(get(frame.state).src).toBe('http://localhost:7380/?folder=%2Fhome%2Fvelk%2Fother%20dir');
		expect(http.requestsTo('/workspace/exec')[0].body).toEqual({ command: "test -d '/home/velk/other dir' && echo yes", timeoutSec: 5 });
	});

	it.each([
		["/home/velk/it's", "test -d '/home/velk/it'\\''s' && echo yes"],
		['/home/velk/$(rm -rf ~)', "test -d '/home/velk/$(rm -rf ~)' && echo yes"],
		['/home/velk/a; reboot', "test -d '/home/velk/a; reboot' && echo yes"],
		['/home/velk/`id`', "test -d '/home/velk/`id`' && echo yes"]
	])('the last-folder check sends %j as one quoted word', async (folder, command) => {
		inShell(folder);
		willLoad = true;
		http.on('POST', '/workspace/exec', { ok: true, stdout: 'yes\n' });
		frame = createEditorPanel({ win: window, timing: TIMING });
		await until(() => get(frame!.state).ready);
		expect(http.requestsTo('/workspace/exec')[0].body).toEqual({ command, timeoutSec: 5 });
		expect(get(frame.state).src).toBe(`http://localhost:7380/?folder=${encodeURIComponent(folder)}`);
	});

	it('shows the editor 25 s after code-server first answered', async () => {
		inShell();
		frame = createEditorPanel({ win: window, timing: TIMING });
		const started = Date.now();
		await until(() => get(frame!.state).ready);
		expect(Date.now() - started).toBeGreaterThanOrEqual(240);
	});

	it.each([
		['the health route is gone', () => http.fail('GET', '/workspace/health')],
		['another account holds the editor port', () => (front = false)],
		['an older program says nothing of the front', () => (front = undefined)]
	])('never frames nor probes the editor port while %s', async (_, make) => {
		inShell();
		willLoad = true;
		make();
		frame = createEditorPanel({ win: window, timing: TIMING });
		// Well past the 25 s (here 250 ms) after code-server first answered, a tick every 20 ms.
		const started = Date.now();
		await until(() => http.requestsTo('/workspace/health').length >= 20 && Date.now() - started > 2 * TIMING.readyAfterAnswer!);
		expect(get(frame.state).ready).toBe(false);
		expect(get(frame.state).src ?? '').not.toContain('7380');
		// Whoever holds the port hears nothing of this page either.
		expect(http.requestsTo('http://localhost:7380/')).toEqual([]);
	});

	it('counts as painted once the extension answers, and says so', async () => {
		inShell();
		willLoad = true;
		http.on('GET', 'http://127.0.0.1:8821/health', { text: '' });
		const events: unknown[] = [];
		window.addEventListener('td-editor-painted', (e) => events.push((e as CustomEvent).detail));
		frame = createEditorPanel({ win: window, timing: TIMING });
		await until(() => get(frame!.state).painted);
		expect((window as unknown as Record<string, unknown>).__tdEditorPainted).toBe(true);
		expect(events).toEqual([{ timedOut: false }]);
		await until(() => http.requestsTo('/vscode/hide-activity-items?confirm=1').length === 1);
	});

	it('asks the extension on the port the program names, when it names one', async () => {
		inShell().reply('get_ports', { code_server: 7380, proxy: 47083, control: 5999, cdp: 47085, hostname: 'h', extension: 9123 });
		willLoad = true;
		http.fail('GET', 'http://127.0.0.1:8821/health').on('GET', 'http://127.0.0.1:9123/health', { text: '' });
		frame = createEditorPanel({ win: window, timing: TIMING });
		await until(() => get(frame!.state).painted);
		expect(http.requestsTo('http://127.0.0.1:8821/health')).toEqual([]);
	});

	it('reloads a frame that never paints, at most eight times, then gives up', async () => {
		inShell();
		http.fail('GET', 'http://127.0.0.1:8821/health');
		frame = createEditorPanel({ win: window, timing: TIMING });
		const seen: (string | null)[] = [];
		frame.state.subscribe((s) => seen.push(s.src));
		await until(() => get(frame!.state).ready);
		willLoad = false;
		await until(() => get(frame!.state).painted);
		expect(seen.filter((s) => s === 'about:blank')).toHaveLength(8);
		expect(get(frame.state).src).toBe('http://localhost:7380/?folder=%2Fhome%2Fvelk%2Fproject');
	}, 10000);

	it.each([
		['as soon as the blank page has loaded', 'about:blank', true],
		['at the limit while the old page still holds the frame', null, false],
		['at the limit when the frame tells nothing', undefined, false]
	])('after a reload the editor goes back %s', async (_, holds, atOnce) => {
		const b = inShell();
		willLoad = true;
		frame = createEditorPanel({ win: window, timing: { ...TIMING, reloadBlankLimit: 400 } });
		await until(() => get(frame!.state).ready);
		const editor = get(frame.state).src;
		b.emit('reload-vscode-iframe', {});
		await until(() => get(frame!.state).src === 'about:blank');
		// The editor's page is another origin: reading where it is throws.
		const location = holds === null ? { get href(): string { throw new Error('SecurityError'); } } : { href: holds };
		frame.frameLoaded(holds === undefined ? undefined : ({ contentWindow: { location } } as unknown as HTMLIFrameElement));
		await new Promise((r) => setTimeout(r, 20));
		expect(get(frame.state).src).toBe(atOnce ? editor : 'about:blank');
		await until(() => get(frame!.state).src === editor);
	});

	it('a reload cut short by a restart of the editor leaves the frame to the restart', async () => {
		const b = inShell();
		willLoad = true;
		frame = createEditorPanel({ win: window, timing: { ...TIMING, reloadBlankLimit: 50 } });
		await until(() => get(frame!.state).ready);
		willLoad = false;
		b.emit('reload-vscode-iframe', {});
		await until(() => get(frame!.state).src === 'about:blank');
		window.dispatchEvent(new CustomEvent('tessaren-container-lifecycle', { detail: { action: 'restart' } }));
		expect(get(frame.state).src).toBeNull();
		await new Promise((r) => setTimeout(r, 150));
		expect(get(frame.state).src).toBeNull();
	});

	it('reloads on the native reload-vscode-iframe event', async () => {
		const b = inShell();
		willLoad = true;
		frame = createEditorPanel({ win: window, timing: TIMING });
		await until(() => get(frame!.state).ready);
		const seen: (string | null)[] = [];
		frame.state.subscribe((s) => seen.push(s.src));
		b.emit('reload-vscode-iframe', {});
		await until(() => seen.includes('about:blank') && seen[seen.length - 1]!.startsWith('http://localhost:7380/'));
	});
});
