import { get } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { BusManager, parseFrame } from '$lib/chat/bus';
import { GlobalChatTool, parsePartialJson, samePagePath, type ChatToolHost } from '$lib/chat/chatTool';
import { persistentChatHistory, dragWidth, MAX_HISTORY_LENGTH, type ChatBlock } from '$lib/chat/stores';
import { fileUploadStore, formatFileSize } from '$lib/chat/upload';

// A socket that opens at once and records what the page sends; `push` delivers a frame.
class FakeSocket {
	static last: FakeSocket | null = null;
	readyState = 0;
	sent: Record<string, unknown>[] = [];
	onopen: (() => void) | null = null;
	onerror: (() => void) | null = null;
	onclose: (() => void) | null = null;
	onmessage: ((ev: { data: unknown }) => void) | null = null;
	constructor(readonly url: string) {
		FakeSocket.last = this;
		queueMicrotask(() => {
			this.readyState = 1;
			this.onopen?.();
		});
	}
	send(text: string) {
		this.sent.push(JSON.parse(text));
	}
	close() {
		this.readyState = 3;
	}
	push(method: string, data: Record<string, unknown>) {
		this.onmessage?.({ data: JSON.stringify({ timestamp: 1, source: 'bus', agent: 'ai', method, type: 'request', data }) });
	}
}

let n = 0;
function host(over: Partial<ChatToolHost> = {}): ChatToolHost {
	return {
		workspaceTitle: () => null,
		userName: () => 'ada',
		pagePath: () => '/',
		pageLocation: () => ({ full: 'http://app.local/', origin: 'http://app.local', pathname: '/', search: '', hash: '' }),
		confirm: async () => false,
		navigate: () => {},
		uuid: () => `id-${++n}`,
		...over
	};
}

async function started(h: ChatToolHost = host()) {
	const manager = new BusManager(async () => 'ws://127.0.0.1:1/bus', (u) => new FakeSocket(u) as unknown as WebSocket);
	const tool = new GlobalChatTool(manager, h);
	await tool.initialize();
	return { tool, socket: FakeSocket.last as FakeSocket };
}

beforeEach(() => {
	vi.stubGlobal('WebSocket', { OPEN: 1, CLOSING: 2, CLOSED: 3 });
	persistentChatHistory.clear();
	fileUploadStore.reset();
	n = 0;
});
afterEach(() => vi.unstubAllGlobals());

const texts = () => get(persistentChatHistory).map((b: ChatBlock) => [b.type, b.content, b.isPartial]);

describe('the chat over the bus', () => {
	it('sends one query for the same text twice within 3 s, then streams the answer into blocks', async () => {
		const { tool, socket } = await started();
		expect(await tool.submitMessage('hello')).toBe(true);
		tool.stopWaiting();
		expect(await tool.submitMessage('hello')).toBe(false);
		const q = socket.sent.filter((f) => f.method === '/chat/query');
		expect(q).toHaveLength(1);
		expect(q[0]).toMatchObject({ source: 'tessaren', agent: 'ada', type: 'request', id: tool.lastMessageId, data: { content: 'hello', chat_history: [], workspace: 'Dashboard', model: 'claude-4-sonnet', dashboard: true } });
		expect(q[0].data).not.toHaveProperty('file_ids');

		socket.push('/chat/ack', { messageId: tool.lastMessageId });
		expect(tool.acknowledged).toBe(true);
		socket.push('/chat/content_block/start', { index: 0, content_block: { type: 'text', text: 'Hi ' } });
		socket.push('/chat/content_block/delta', { index: 0, delta: { text: '**there**' } });
		socket.push('/chat/content_block/delta', { index: 7, delta: { text: 'lost' } });
		expect(texts()).toEqual([
			['user_query', 'hello', false],
			['text', 'Hi **there**', true]
		]);
		const events: string[] = [];
		tool.on((e) => events.push(e));
		socket.push('/chat/content_block/stop', { index: 0 });
		expect(texts()[1]).toEqual(['text', 'Hi **there**', false]);
		expect(get(persistentChatHistory)[1].globalIndex).toBe('1_0');
		expect(tool.waiting).toBe(false);
		expect(events).toContain('response_complete');
	});

	it('keeps partial tool JSON as text until a later delta completes it', async () => {
		expect([parsePartialJson(''), parsePartialJson('{"a":'), parsePartialJson('{"a":1}')]).toEqual([null, null, { a: 1 }]);
		const { tool, socket } = await started();
		await tool.submitMessage('build it');
		socket.push('/chat/content_block/start', { index: 0, content_block: { type: 'tool_use', name: 'navigate', input: {} } });
		socket.push('/chat/content_block/delta', { index: 0, delta: { partial_json: '{"url": "/us' } });
		expect(get(persistentChatHistory)[1].content).toEqual({ name: 'navigate', input: {} });
		socket.push('/chat/content_block/delta', { index: 0, delta: { partial_json: 'ers/ada"}' } });
		expect(get(persistentChatHistory)[1]).toMatchObject({ type: 'tool', content: { name: 'navigate', input: { url: '/users/ada' } } });
	});

	it('reports a failure when no acknowledgement comes within 3 s', async () => {
		vi.useFakeTimers();
		try {
			const { tool } = await started();
			const events: string[] = [];
			tool.on((e) => events.push(e));
			await tool.submitMessage('anyone?');
			vi.advanceTimersByTime(3100);
			expect(events).toContain('connection_failed');
		} finally {
			vi.useRealTimers();
		}
	});

	it('answers tool requests: declined changes, same-origin navigation, foreign tools', async () => {
		const navigated: string[] = [];
		const { socket } = await started(host({ navigate: (p) => navigated.push(p) }));
		const answer = async (method: string, data: Record<string, unknown>) => {
			socket.sent.length = 0;
			socket.push(method, { requestId: 'r1', ...data });
			await vi.waitFor(() => expect(socket.sent.length).toBe(1));
			return socket.sent[0] as { method: string; type: string; data: Record<string, unknown> };
		};
		const cases: [string, Record<string, unknown>, Record<string, unknown>][] = [
			['/tool/set_settings', { settings: { 'tessaren.show_lightbulb': false } }, { success: false, error: 'declined by the user' }],
			['/tool/set_settings', {}, { success: false, error: 'Missing settings data' }],
			['/tool/create_repository', { name: 'x', owner: 'ada' }, { success: false, error: 'declined by the user' }],
			['/tool/navigate', { url: 'https://evil.example/steal' }, { success: false }],
			['/tool/navigate', { url: 'javascript:alert(1)' }, { success: false }],
			['/tool/navigate', {}, { success: false, error: 'Missing required field: url is required' }],
			['/tool/list_molecules', {}, { success: false, error: 'list_molecules is not part of Tessaren Desktop' }],
			['/tool/edit_script', {}, { success: false, error: 'edit_script is not part of Tessaren Desktop' }]
		];
		for (const [method, data, out] of cases) {
			const a = await answer(method, data);
			expect(a.method).toBe(method.replace('/tool/', '/tool/response/'));
			expect(a.type).toBe('response');
			expect(a.data).toMatchObject({ requestId: 'r1', ...out });
		}
		expect(navigated).toEqual([]);
		const ok = await answer('/tool/navigate', { url: '/users/ada?tab=1' });
		expect(ok.data).toMatchObject({ success: true, url: '/users/ada?tab=1', replace: false });
		expect(navigated).toEqual(['/users/ada?tab=1']);
	});

	it('sends the upload store\'s file ids with the next query', async () => {
		const { tool, socket } = await started();
		socket.push('/chat/response/update_file_context', { success: true, file_ids: { a: 'f-1', b: 'f-2' } });
		await tool.submitMessage('read my files');
		expect(socket.sent.find((f) => f.method === '/chat/query')?.data).toMatchObject({ file_ids: ['f-1', 'f-2'] });
	});
});

describe('chat helpers', () => {
	it('drops frames that are not bus frames', () => {
		expect([parseFrame('nope'), parseFrame('{"data":{}}'), parseFrame(42)]).toEqual([null, null, null]);
		expect(parseFrame('{"method":"/chat/ack","data":{"messageId":"m"}}')).toMatchObject({ method: '/chat/ack', data: { messageId: 'm' } });
	});

	it('keeps the newest 50 blocks', () => {
		for (let i = 0; i < MAX_HISTORY_LENGTH + 1; i++) persistentChatHistory.add({ id: `b${i}`, type: 'text', content: `${i}`, isUser: false, timestamp: i, workspace: '', isPartial: false });
		const h = get(persistentChatHistory);
		expect([h.length, h[0].id]).toEqual([50, 'b1']);
	});

	it.each([
		[1200, 850, 300, 350],
		[1200, 500, 300, null],
		[1200, 950, 300, null],
		[1200, 900, 300, null]
	])('a drag in a %i px window to x %i from %i px gives %s', (w, x, last, want) => {
		expect(dragWidth(w, x, last)).toBe(want);
	});

	it.each([
		[0, '0 B'],
		[1024, '1 KB'],
		[1536, '1.5 KB'],
		[5 * 1048576, '5 MB'],
		[1.25 * 1073741824, '1.3 GB']
	])('%i bytes show as %s', (bytes, text) => expect(formatFileSize(bytes)).toBe(text));

	it.each([
		['/a/b', '/a/b'],
		['http://app.local/x#y', '/x#y'],
		['//evil.example/x', null],
		['data:text/html,hi', null]
	])('navigate %s reaches %s', (url, path) => expect(samePagePath(url, 'http://app.local')).toBe(path));
});

describe('chat page pieces', () => {
	it('draws an answer as Markdown with markup in it as text', async () => {
		const { renderChatMarkdown } = await import('$lib/markdown');
		expect(renderChatMarkdown('**bold** <b>x</b>\nline')).toBe('<p><strong>bold</strong> &lt;b&gt;x&lt;/b&gt;<br>line</p>\n');
		expect(renderChatMarkdown('<img src=x onerror=alert(1)>')).not.toContain('<img');
		expect(renderChatMarkdown('<script>alert(1)</script>')).not.toContain('<script');
	});

	it('toggles the chat with Ctrl+B then c', async () => {
		const { installPaneKeys } = await import('$lib/panels/paneKeys');
		const { globalChatStore } = await import('$lib/chat/stores');
		const layout = { focusNext() {}, focusPrevious() {}, get: () => ({ focusedPanelId: null }), closePanel() {} };
		const stop = installPaneKeys(window, layout as never);
		const press = (key: string, ctrlKey = false) => window.dispatchEvent(new KeyboardEvent('keydown', { key, ctrlKey, bubbles: true }));
		press('b', true);
		press('c');
		expect(get(globalChatStore).isVisible).toBe(true);
		press('c');
		expect(get(globalChatStore).isVisible).toBe(true);
		press('b', true);
		press('c');
		expect(get(globalChatStore).isVisible).toBe(false);
		stop();
	});

	it('keeps one example section open at a time', async () => {
		const { toggleSection } = await import('$lib/chat/examplePrompts');
		let open = toggleSection(null, 'Firmware');
		open = toggleSection(open, 'Settings');
		expect(open).toBe('Settings');
		expect(toggleSection(open, 'Settings')).toBeNull();
	});

	it('uploads a file once, refuses without a container and counts an unwritten file as failed', async () => {
		const { mockHttp } = await import('$lib/testing/mockHttp');
		const { processFileList } = await import('$lib/chat/upload');
		const { toastStore } = await import('$lib/stores/toastStore');
		const toasts: string[] = [];
		const off = toastStore.subscribe((l) => toasts.splice(0, toasts.length, ...l.map((t) => t.message)));
		const http = mockHttp().on('POST', '/api/containers/upload-files', { results: [{ name: 'a.txt', success: true }] });
		vi.stubGlobal('fetch', http.fetch);
		const file = new File(['hello'], 'a.txt', { lastModified: 5 });
		const box = { id: 'workspace', owner: '', repository: '' };
		await processFileList([file, file], box, true);
		await processFileList([file], box, true);
		expect(http.requestsTo('/api/containers/upload-files')).toHaveLength(1);
		expect(get(fileUploadStore).files.map((f) => [f.name, f.uploaded])).toEqual([['a.txt', true]]);
		await processFileList([new File(['x'], 'b.txt')], null, false);
		expect(toasts).toContain('Container information is not available for file upload.');
		http.on('POST', '/api/containers/upload-files', { results: [{ name: 'c.txt', success: false, error: 'disk full' }] });
		await processFileList([new File(['x'], 'c.txt')], box, true);
		expect(toasts).toContain('Failed to upload c.txt: Failed to upload file. disk full');
		expect(get(fileUploadStore).files.map((f) => f.name)).toEqual(['a.txt']);
		off();
	});
});

describe('sample prompts', () => {
	it('runs one sample at a time and reports a refused start on the card', async () => {
		const { mockHttp } = await import('$lib/testing/mockHttp');
		const { resetPortsForTest } = await import('$lib/stores/portStore');
		const { loadSamples, runSample, samplePrompts } = await import('$lib/nav/samples');
		const { sampleProgress, clearSampleProgress } = await import('$lib/stores/sampleProgress');
		const { toastStore } = await import('$lib/stores/toastStore');
		resetPortsForTest();
		clearSampleProgress();
		let answer: (v: { ok: boolean; error?: string }) => void = () => {};
		const http = mockHttp()
			.on('GET', '/claude/sample-prompts', { prompts: [{ id: 'hello', label: 'Say hello', blurb: 'A first run' }] })
			.on('POST', '/claude/sample-prompt', () => new Promise((r) => (answer = r)));
		vi.stubGlobal('fetch', http.fetch);
		await loadSamples();
		const [p] = get(samplePrompts);
		expect(p).toEqual({ id: 'hello', label: 'Say hello', blurb: 'A first run' });
		const first = runSample(p);
		const toasts: string[] = [];
		const off = toastStore.subscribe((l) => toasts.splice(0, toasts.length, ...l.map((t) => t.message)));
		await runSample(p);
		expect(toasts).toContain('A sample prompt is already running, one at a time.');
		expect(http.requestsTo('/claude/sample-prompt')).toHaveLength(1);
		answer({ ok: false });
		await first;
		expect(get(sampleProgress)).toMatchObject({ state: 'fail', text: 'Could not start the sample prompt.' });
		off();
		clearSampleProgress();
	});
});
