import { get } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { BusManager, parseFrame } from '$lib/chat/bus';
import { GlobalChatTool, parsePartialJson, samePagePath, type ChatToolHost, type RepositoryClient } from '$lib/chat/chatTool';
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

	it('registers for the chat\'s message frames, which exact-match dispatch hands no start frame', async () => {
		const { socket } = await started();
		socket.push('/chat/message', { content: 'from elsewhere' });
		socket.push('/chat/message/start', { content: 'a start frame' });
		expect(texts()).toEqual([]);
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

	it('answers tool requests: declined settings, same-origin navigation, the script runner\'s tools', async () => {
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
			['/tool/navigate', { url: 'https://evil.example/steal' }, { success: false }],
			['/tool/navigate', { url: 'javascript:alert(1)' }, { success: false }],
			['/tool/navigate', {}, { success: false, error: 'Missing required field: url is required' }],
			['/tool/start_script', {}, { success: false, error: 'start_script is not part of Tessaren Desktop' }],
			['/tool/stop_script', {}, { success: false, error: 'stop_script is not part of Tessaren Desktop' }],
			['/tool/edit_script', {}, { success: false, error: 'Missing required fields: scriptName and diff are required' }]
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

describe('testing the AI side\'s tools from the chat header', () => {
	it.each([
		['scriptName', false, 'Script Name'],
		['max_tokens', true, 'Max Tokens (required)'],
		['url', false, 'Url']
	])('%s reads %s', async (key, required, name) => {
		const { displayName } = await import('$lib/chat/testTools');
		expect(displayName(key, required)).toBe(name);
	});

	const schema = {
		properties: { query: { type: 'string', description: 'What to find' }, limit: { type: 'number', minimum: 1, default: 5 }, exact: { type: 'boolean', description: 'Match exactly' }, note: { type: 'string', default: 'n/a' } },
		required: ['query', 'limit']
	};
	it.each([
		['all answered', ['abc', '3', 'x'], true, { ok: true, parameters: { query: 'abc', limit: 3, exact: true, note: 'x' } }],
		['optional skipped takes its default', ['abc', '3', null], false, { ok: true, parameters: { query: 'abc', limit: 3, exact: false, note: 'n/a' } }],
		['a required value missing', [''], false, { ok: false, error: 'Query (required) is required.' }],
		['not a number', ['abc', 'many'], false, { ok: false, error: 'Limit (required) must be a number.' }],
		['below the minimum', ['abc', '0'], false, { ok: false, error: 'Limit (required) must be at least 1.' }]
	])('collecting parameters: %s', async (_what, answers, yes, want) => {
		const { collectParameters } = await import('$lib/chat/testTools');
		const asked: string[] = [];
		const queue = [...answers];
		const got = await collectParameters(schema, {
			confirm: async (q) => (asked.push(q), yes),
			prompt: async (q, d) => (asked.push(`${q} [${d}]`), queue.shift() ?? null)
		});
		expect(got).toEqual(want);
		expect(asked[0]).toBe('Enter Query (required):\nWhat to find []');
		if (want.ok) expect(asked.slice(1)).toEqual(['Enter Limit (required): [5]', 'Exact: Match exactly', 'Enter Note: [n/a]']);
	});

	it('answers the page\'s own tools itself and sends the rest over the bus', async () => {
		const { testRequest, cannedParameters, toolInfos } = await import('$lib/chat/testTools');
		const { tool, socket } = await started();
		const list = tool.getAvailableTools();
		await vi.waitFor(() => expect(socket.sent.some((f) => f.method === '/chat/get_tool_list')).toBe(true));
		const req = socket.sent.find((f) => f.method === '/chat/get_tool_list') as { data: { requestId: string; workspace: string; includeWorkcellTools: boolean } };
		expect(req.data).toMatchObject({ workspace: 'Dashboard', includeWorkcellTools: false });
		socket.push('/chat/get_tool_list', { requestId: req.data.requestId, tools: [{ name: 'get_workspace', description: 'Where am I' }, { description: 'no name' }, { name: 'search_parts', input_schema: { properties: {} } }] });
		expect(toolInfos(await list).map((t) => t.name)).toEqual(['get_workspace', 'search_parts']);

		socket.sent.length = 0;
		await tool.runTest(testRequest('get_workspace', {}, 'ada', 7));
		await vi.waitFor(() => expect(socket.sent).toHaveLength(1));
		expect(socket.sent[0]).toMatchObject({ method: '/tool/response/get_workspace', type: 'response', data: { success: true, requestId: 'test_7', type: 'Dashboard' } });

		socket.sent.length = 0;
		await tool.runTest(testRequest('search_parts', { q: 'op-amp' }, 'ada', 8));
		expect(socket.sent).toEqual([{ timestamp: 8, source: 'tessaren', agent: 'ada', method: '/tool/search_parts', type: 'request', tag: null, data: { requestId: 'test_8', parameters: { q: 'op-amp' } } }]);

		// A canned test of a settings change still asks the user, who declines here.
		socket.sent.length = 0;
		await tool.runTest(testRequest('set_settings', cannedParameters('set_settings', 'ada', 'velk', 9)!, 'ada', 9));
		await vi.waitFor(() => expect(socket.sent).toHaveLength(1));
		expect(socket.sent[0].data).toMatchObject({ success: false, error: 'declined by the user', requestId: 'test_9' });
		expect(cannedParameters('navigate', 'ada', 'velk', 1)).toEqual({ url: '/users/ada', replace: false });
		expect(cannedParameters('search_parts', 'ada', 'velk', 1)).toBeNull();
	});

	it('drops tool requests that carry no id', async () => {
		const { socket } = await started();
		const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
		socket.push('/tool/get_workspace', {});
		socket.push('/tool/get_workspace', { requestId: 42 });
		await new Promise((r) => setTimeout(r, 0));
		expect(socket.sent).toEqual([]);
		warn.mockRestore();
	});

	it('shows an edit_script diff line by line', async () => {
		const { diffLines } = await import('$lib/chat/editScript');
		expect(diffLines('@@ -1,2 +1,2 @@\n keep\n-old\n+new\n\nplain')).toEqual([
			{ kind: 'hunk', text: '@@ -1,2 +1,2 @@' },
			{ kind: 'context', text: 'keep' },
			{ kind: 'del', text: 'old' },
			{ kind: 'add', text: 'new' },
			{ kind: 'context', text: 'plain' }
		]);
		expect(diffLines(undefined)).toEqual([]);
	});
});

describe('dictation and read-back', () => {
	async function voiceRig(over: { invoke?: (cmd: string) => Promise<unknown>; canSubmit?: boolean } = {}) {
		const { createVoice, voiceChatStore } = await import('$lib/chat/voice');
		const handlers = new Map<string, (p: unknown) => void>();
		const calls: string[] = [];
		const toasts: string[] = [];
		const sent: string[] = [];
		const spoken: string[][] = [];
		let text = 'Please';
		const v = createVoice({
			invoke: over.invoke ?? (async (cmd) => void calls.push(cmd)),
			listen: async (event, h) => (handlers.set(event, h), () => handlers.delete(event)),
			getText: () => text,
			setText: (t) => (text = t),
			submit: async (t) => (sent.push(t), true),
			canSubmit: () => over.canSubmit ?? true,
			toast: (m) => toasts.push(m),
			speak: (chunks, done) => (spoken.push(chunks), () => done()),
			silenceMs: 20
		});
		const fire = (event: string, payload: unknown) => handlers.get(event)?.(payload);
		return { v, fire, calls, toasts, sent, spoken, text: () => text, state: () => get(voiceChatStore) };
	}

	it('shows the hypothesis, keeps results, and sends the dictation when listening ends', async () => {
		const r = await voiceRig();
		await r.v.toggle();
		expect(r.calls).toEqual(['voice_start_listening']);
		expect(r.state().listening).toBe(true);
		r.fire('voice://hypothesis', { text: 'add a' });
		expect(r.text()).toBe('Please add a');
		r.fire('voice://result', { text: 'add a test' });
		r.fire('voice://hypothesis', { text: 'for it' });
		expect(r.text()).toBe('Please add a test for it');
		r.fire('voice://result', { text: 'for it' });
		r.fire('voice://state', { state: 'idle' });
		await vi.waitFor(() => expect(r.sent).toEqual(['Please add a test for it']));
		expect(r.state()).toMatchObject({ listening: false, hypothesis: '' });
		r.v.answered(['Done: **one** `fix`. See [the log](http://x).\n```\ncode\n```']);
		expect(r.spoken).toEqual([['Done: one fix. See the log. code block.']]);
		r.v.destroy();
	});

	it('stops by itself after a silence, and then sends', async () => {
		const r = await voiceRig();
		await r.v.toggle();
		r.fire('voice://result', { text: 'hello' });
		await vi.waitFor(() => expect(r.calls).toEqual(['voice_start_listening', 'voice_stop_listening']));
		await vi.waitFor(() => expect(r.sent).toEqual(['Please hello']));
		r.v.destroy();
	});

	it.each([
		['a refused start', { invoke: async () => Promise.reject(new Error('no such command: voice_start_listening')) }, null, 'Voice input: no such command: voice_start_listening'],
		['an error state without words', {}, { state: 'error' }, 'Voice input: voice input failed'],
		['an error state with its words', {}, { state: 'error', error: 'mic busy' }, 'Voice input: mic busy']
	])('%s is a toast and sends nothing', async (_what, over, state, toast) => {
		const r = await voiceRig(over);
		await r.v.toggle();
		if (state) {
			r.fire('voice://result', { text: 'x' });
			r.fire('voice://state', state);
		}
		await vi.waitFor(() => expect(r.toasts).toEqual([toast]));
		expect(r.sent).toEqual([]);
		expect(r.state()).toMatchObject({ listening: false, error: null });
		r.v.destroy();
	});

	it('chunks long answers by sentence, 220 characters at most, 4000 in all', async () => {
		const { speechChunks, speakable } = await import('$lib/chat/voice');
		const sentence = 'This sentence has exactly fifty characters in it. ';
		const chunks = speechChunks(speakable(sentence.repeat(10)));
		expect(chunks.every((c) => c.length <= 220)).toBe(true);
		expect(chunks.join(' ')).toBe(sentence.repeat(10).trim());
		expect(chunks[0]).toBe(sentence.repeat(4).trim());
		expect(speakable('x'.repeat(5000))).toHaveLength(4000);
		expect(speechChunks('y'.repeat(500)).map((c) => c.length)).toEqual([220, 220, 60]);
	});
});

describe('the repository and workspace tools', () => {
	// A scripted repositories client: each call is recorded; `fail` names the calls that reject.
	function repos(over: { list?: unknown[] | Record<string, unknown> | null; fail?: string[]; created?: Record<string, unknown> } = {}) {
		const calls: unknown[][] = [];
		const step = async <T>(name: string, args: unknown[], value: T): Promise<T> => {
			calls.push([name, ...args]);
			if (over.fail?.includes(name)) throw new Error(`${name} refused`);
			return value;
		};
		const client: RepositoryClient = {
			listUserRepos: (user) => step('list', [user], over.list === undefined ? [] : over.list),
			createRepository: (path, body) => step('create', [path, body], over.created ?? { id: 7, full_name: 'ada/probe' }),
			createOrvaneProject: (u, p) => step('orvane', [u, p], undefined),
			createContainer: (id) => step('container', [id], {})
		};
		return { client, calls };
	}
	async function ask(h: ChatToolHost, method: string, data: Record<string, unknown>) {
		const { socket } = await started(h);
		socket.push(method, { requestId: 'r1', ...data });
		await vi.waitFor(() => expect(socket.sent.length).toBe(1));
		const a = socket.sent[0] as { method: string; type: string; data: Record<string, unknown> };
		expect(a.method).toBe(method.replace('/tool/', '/tool/response/'));
		return a.data;
	}

	const two = [{ name: 'probe', full_name: 'ada/probe' }, { name: 'rig', full_name: 'ada/rig' }];
	it.each([
		['a list answer', { list: two }, { user: 'ada' }, { success: true, user: 'ada', repositories: two, count: 2 }],
		['a record holding the list', { list: { repositories: two, total: 2 } }, { user: 'ada' }, { success: true, repositories: two, count: 2 }],
		['an empty list', { list: [] }, { user: 'ada' }, { success: true, repositories: [], count: 0 }],
		['an unreadable list', { list: null }, { user: 'ada' }, { success: false, error: 'Failed to process get_repositories request' }],
		['no user', { list: two }, {}, { success: false, error: 'Missing required field: user is required' }]
	])('get_repositories: %s', async (_what, script, data, want) => {
		const r = repos(script);
		const out = await ask(host({ repositories: r.client }), '/tool/get_repositories', data);
		expect(out).toEqual({ requestId: 'r1', ...want, ...(want.success ? { user: 'ada' } : {}) });
		expect(r.calls).toEqual('user' in data ? [['list', 'ada']] : []);
	});

	const allDone = { repositoryCreated: true, orvaneProjectCreated: true, containerCreated: true, navigationSuccessful: true };
	it.each([
		['for the user, every step done', { name: 'probe', owner: 'ada', description: 'A probe', private: true }, {}, true,
			[['create', '/user/repos', { name: 'probe', description: 'A probe', private: true }], ['orvane', 'ada', 'probe'], ['container', '7']],
			{ success: true, steps: allDone, navigatedTo: '/ada/probe', warnings: [], message: 'Repository ada/probe created', repository: { name: 'probe', owner: 'ada', description: 'A probe', private: true, full_name: 'ada/probe' } }],
		['for an organisation, its container refused', { name: 'probe', owner: 'velk labs' }, { fail: ['container'], created: { id: 'r9', full_name: 'velk labs/probe' } }, true,
			[['create', '/orgs/velk%20labs/repos', { name: 'probe', description: '', private: false }], ['orvane', 'velk labs', 'probe'], ['container', 'r9']],
			{ success: true, steps: { ...allDone, containerCreated: false }, navigatedTo: '/velk%20labs/probe', warnings: ['Workspace container creation failed: container refused'], message: 'Repository velk labs/probe created with 1 warning' }],
		['the repository refused', { name: 'probe', owner: 'ada' }, { fail: ['create'] }, true,
			[['create', '/user/repos', { name: 'probe', description: '', private: false }], ['orvane', 'ada', 'probe']],
			{ success: false, error: 'Repository creation failed: create refused', navigatedTo: null, steps: { ...allDone, repositoryCreated: false, containerCreated: false, navigationSuccessful: false }, message: 'Repository ada/probe could not be created' }],
		['a name that is no path of its own', { name: '../settings-window', owner: 'ada' }, { created: { id: 8 } }, true,
			[['create', '/user/repos', { name: '../settings-window', description: '', private: false }], ['orvane', 'ada', '../settings-window'], ['container', '8']],
			{ success: true, navigatedTo: '/ada/..%2Fsettings-window', repository: { full_name: 'ada/../settings-window' } }],
		['no owner', { name: 'probe' }, {}, true, [], { success: false, error: 'Missing required fields: name and owner are required' }]
	])('create_repository: %s', async (_what, data, script, agree, calls, want) => {
		const r = repos(script);
		const navigated: string[] = [];
		const asked: string[] = [];
		const out = await ask(host({ repositories: r.client, confirm: async (m) => (asked.push(m), agree), navigate: (p) => navigated.push(p) }), '/tool/create_repository', data);
		expect(out).toMatchObject({ requestId: 'r1', ...want });
		expect(r.calls).toEqual(calls);
		const to = (want as { navigatedTo?: unknown }).navigatedTo;
		expect(navigated).toEqual(typeof to === 'string' ? [to] : []);
		// The repository is made as asked: the user is not asked first.
		expect(asked).toEqual([]);
		expect(JSON.stringify(out)).not.toContain('not available in this build');
	});

	// The part library: files by path, model names by owner, metadata by "<owner>/<name>".
	function library(files: Record<string, string>) {
		const calls: unknown[][] = [];
		const client: RepositoryClient = {
			...repos().client,
			async library(path, method = 'GET', body) {
				calls.push(body === undefined ? [method, path] : [method, path, body]);
				const file = /^\/api\/orvane\/get-file-content\/(.*)$/.exec(path);
				if (file) return file[1] in files ? { ok: true, status: 200, data: { content: files[file[1]] } } : { ok: false, status: 404, data: { error: 'NOT_FOUND' } };
				if (path.startsWith('/api/orvane/write-file/')) return { ok: true, status: 200, data: { ok: true } };
				if (path === '/api/orvane/list-user-molecules/velk') return { ok: true, status: 200, data: ['arm', { name: 'gripper' }] };
				if (path === '/api/orvane/get-molecule-metadata/velk/arm') return { ok: true, status: 200, data: { s3_glb_url: 'https://s3.example/molecules/velk/arm/v2/arm.glb' } };
				return { ok: false, status: 500, data: null };
			}
		};
		return { client, calls };
	}
	it.each([
		['copies a file', { sourcePath: 'ada/probe/src/a.ts', targetPath: 'ada/rig/src/b.ts' }, { success: true, message: 'File successfully copied from ada/probe/src/a.ts to ada/rig/src/b.ts' },
			[['GET', '/api/orvane/get-file-content/ada/probe/src/a.ts'], ['GET', '/api/orvane/get-file-content/ada/rig/src/b.ts'], ['POST', '/api/orvane/write-file/ada/rig/src/b.ts', { content: 'A' }]]],
		['refuses to replace a file unless told to', { sourcePath: 'ada/probe/src/a.ts', targetPath: 'ada/probe/src/c.ts' },
			{ success: false, needsOverwrite: true, error: "Target file 'ada/probe/src/c.ts' already exists. Use overwrite=true to replace it." },
			[['GET', '/api/orvane/get-file-content/ada/probe/src/a.ts'], ['GET', '/api/orvane/get-file-content/ada/probe/src/c.ts']]],
		['replaces it when told to', { sourcePath: 'ada/probe/src/a.ts', targetPath: 'ada/probe/src/c.ts', overwrite: true }, { success: true },
			[['GET', '/api/orvane/get-file-content/ada/probe/src/a.ts'], ['POST', '/api/orvane/write-file/ada/probe/src/c.ts', { content: 'A' }]]],
		['a missing source', { sourcePath: 'ada/probe/nope.ts', targetPath: 'ada/rig/x.ts' }, { success: false, error: 'Source file not found: ada/probe/nope.ts' },
			[['GET', '/api/orvane/get-file-content/ada/probe/nope.ts']]],
		['a path that steps out of its project', { sourcePath: 'ada/probe/../../velk/secret', targetPath: 'ada/rig/x.ts' },
			{ success: false, error: "Invalid source path format: 'ada/probe/../../velk/secret'. Expected format: username/project/path/to/file" }, []],
		['a target without a file', { sourcePath: 'ada/probe/src/a.ts', targetPath: 'ada/rig' },
			{ success: false, error: "Invalid target path format: 'ada/rig'. Expected format: username/project/path/to/file" }, []],
		['no target', { sourcePath: 'ada/probe/src/a.ts' }, { success: false, error: 'Missing required fields: sourcePath and targetPath are required' }, []]
	])('copy_file: %s', async (_what, data, want, calls) => {
		const lib = library({ 'ada/probe/src/a.ts': 'A', 'ada/probe/src/c.ts': 'C' });
		expect(await ask(host({ repositories: lib.client }), '/tool/copy_file', data)).toMatchObject({ requestId: 'r1', ...want });
		expect(lib.calls).toEqual(calls);
	});

	it('lists the maker\'s part-library models, with a default address for one without metadata', async () => {
		const lib = library({});
		expect(await ask(host({ repositories: lib.client }), '/tool/list_molecules', {})).toEqual({
			success: true,
			requestId: 'r1',
			molecules: [
				{ name: 'arm', url: 'https://s3.example/molecules/velk/arm/v2/arm.glb', sku: 'velk/arm/v2/arm' },
				{ name: 'gripper', url: 'https://storage.velk.dev/molecules/velk/gripper/latest/gripper.glb', sku: 'velk/gripper/latest/gripper' }
			]
		});
	});

	it.each([
		['lists the layouts of the workspace\'s repository', '/', '/tool/list_layouts', {}, { ok: true, status: 200, data: { layouts: [' bench ', { name: 'cell 2' }, ''] } },
			{ success: true, layouts: ['bench', 'cell 2'], repository: 'ada/Workspace', count: 2 }, { username: 'ada', projectName: 'Workspace' }],
		['an editor page\'s repository', '/velk/rig/edit', '/tool/list_layouts', {}, { ok: false, status: 403, data: { message: 'No access to velk/rig' } },
			{ success: false, error: 'No access to velk/rig' }, { username: 'velk', projectName: 'rig' }],
		['loads a layout', '/', '/tool/load_layout', { layoutName: 'bench' }, { ok: true, status: 200, data: { content: '{"items":[]}' } },
			{ success: true, layoutName: 'bench' }, { username: 'ada', projectName: 'Workspace', layoutName: 'bench' }],
		['a layout that is not there', '/', '/tool/load_layout', { layoutName: 'gone' }, { ok: true, status: 200, data: {} },
			{ success: false, error: "Layout 'gone' not found" }, { username: 'ada', projectName: 'Workspace', layoutName: 'gone' }],
		['no layout name', '/', '/tool/load_layout', {}, null, { success: false, error: 'Missing required field: layoutName is required' }, null]
	])('3D layouts: %s', async (_what, path, method, data, answer, want, body) => {
		const sent: unknown[] = [];
		const client: RepositoryClient = {
			...repos().client,
			async library(p, m, b) {
				sent.push([m, p, b]);
				return answer ?? { ok: false, status: 500, data: null };
			}
		};
		expect(await ask(host({ repositories: client, pagePath: () => path, workspaceTitle: () => 'Workspace' }), method, data)).toMatchObject({ requestId: 'r1', ...want });
		const route = method === '/tool/list_layouts' ? '/api/editor/3d-editor/layout/list' : '/api/editor/3d-editor/layout/load';
		expect(sent).toEqual(body ? [['POST', route, body]] : []);
	});

	it('save_layout and load_duplicate_molecules send no answer', async () => {
		const { socket } = await started(host());
		socket.push('/tool/save_layout', { requestId: 'r1' });
		socket.push('/tool/load_duplicate_molecules', { requestId: 'r2' });
		socket.push('/tool/get_current_url', { requestId: 'r3' });
		await vi.waitFor(() => expect(socket.sent.length).toBe(1));
		expect(socket.sent[0]).toMatchObject({ method: '/tool/response/get_current_url' });
	});

	const desktop = { workspaceTitle: () => 'Workspace', workspaces: () => [{ title: 'Workspace' }, { title: 'Bench', disabled: true }] };
	it.each([
		['the workspace by its name in any case', '/', { workspace: 'workspace' }, { success: true, workspace: 'Workspace' }, [], ['Workspace']],
		['a disabled workspace', '/', { workspace: 'bench' }, { success: false, error: "Workspace 'bench' is disabled for this user" }, [], []],
		['an unknown workspace', '/', { workspace: 'Schematic' }, { success: false, error: "Workspace 'Schematic' not found" }, [], []],
		['no name', '/', {}, { success: false, error: 'Missing workspace name' }, [], []],
		['on a repository page: its editor first', '/ada/probe', { workspace: 'Workspace' }, { success: true, workspace: 'Workspace' }, ['/ada/probe/edit'], ['Workspace']]
	])('set_workspace: %s', async (_what, path, data, want, navigations, selections) => {
		const navigated: string[] = [];
		const selected: string[] = [];
		const slept: number[] = [];
		const out = await ask(host({ ...desktop, pagePath: () => path, navigate: (p) => navigated.push(p), selectWorkspace: (t) => selected.push(t), sleep: async (ms) => void slept.push(ms) }), '/tool/set_workspace', data);
		expect(out).toEqual({ requestId: 'r1', ...want });
		await vi.waitFor(() => expect(selected).toEqual(selections));
		expect(navigated).toEqual(navigations);
		expect(slept).toEqual(navigations.length ? [500] : []);
	});

	it.each([
		['the main page with its workspace', desktop, { success: true, type: 'Editor', workspace: 'Workspace', url: 'http://app.local/', path: '/' }],
		['a page without one', {}, { success: true, type: 'Dashboard', url: 'http://app.local/', path: '/' }]
	])('get_workspace: %s', async (_what, over, want) => {
		expect(await ask(host(over), '/tool/get_workspace', {})).toEqual({ requestId: 'r1', ...want });
	});

	it('knows the main page\'s one editor workspace, the panel workspace', async () => {
		const { editorWorkspaces, selectWorkspace, selectedWorkspace } = await import('$lib/chat/chatHost');
		expect(editorWorkspaces()).toEqual([{ title: 'Workspace', disabled: false }]);
		selectWorkspace('Schematic');
		expect(get(selectedWorkspace)).toBe('Workspace');
	});

	it('reaches the cloud\'s repositories through the sign-in proxy inside the shell', async () => {
		const { desktopRepositories, proxyFetch } = await import('$lib/chat/chatHost');
		const { API_BASE_URL } = await import('$lib/api/cloud');
		const asked: unknown[][] = [];
		const call = async (path: string, method: string, body?: unknown) => {
			asked.push([path, method, body]);
			if (path.startsWith('/users/nobody')) return { ok: false, status: 404, data: { error: 'NOT_FOUND' } };
			if (path === '/user/repos') return { ok: false, status: 422, data: { error: 'NAME_TAKEN' } };
			if (path === '/api/containers/create') return { ok: true, status: 201, data: { slug: 'c-1', class: 'medium', repository: { name: 'probe', owner: { name: 'ada' } } } };
			if (path === '/api/orvane/create-project') return { ok: false, status: 409, data: { error: 'EXISTS' } };
			return { ok: true, status: 200, data: two };
		};
		const client = desktopRepositories(call, true);
		expect(await client.listUserRepos('ada')).toEqual(two);
		expect(await client.listUserRepos('nobody')).toBeNull();
		await expect(client.createRepository('/user/repos', { name: 'probe', description: '', private: false })).rejects.toThrow('NAME_TAKEN');
		expect(asked).toEqual([
			['/users/ada/repos', 'GET', undefined],
			['/users/nobody/repos', 'GET', undefined],
			['/user/repos', 'POST', { name: 'probe', description: '', private: false }]
		]);
		// The cloud web app's routes, which the shell's origin does not answer, go there too.
		await expect(client.createOrvaneProject('ada', 'probe')).rejects.toThrow('Failed to create Orvane project: 409. {"error":"EXISTS"}');
		expect(await client.createContainer('repo_7')).toMatchObject({ id: 'c-1', owner: 'ada', repository: 'probe', container_class: 'medium' });
		expect(asked.slice(3)).toEqual([
			['/api/orvane/create-project', 'POST', { username: 'ada', projectName: 'probe' }],
			['/api/containers/create', 'POST', { repo_id: 'repo_7', image_id: 'default', configure_ssh: true, class: 'medium' }]
		]);
		// Only the cloud's own addresses go through the proxy.
		await expect(proxyFetch(call, API_BASE_URL)('https://elsewhere.example/users/ada/repos')).rejects.toThrow('not an address of the cloud service');
		await expect(proxyFetch(call, API_BASE_URL)('//elsewhere.example/api/containers/create')).rejects.toThrow('not an address of the cloud service');
		expect(asked).toHaveLength(5);
	});
});

describe('the script tools', () => {
	const SCRIPTS = 'latest/project-content/scripts';
	// The part library's files by "<owner>/<repo>/<path>"; reads and writes are recorded.
	function scripts(files: Record<string, string>) {
		const calls: unknown[][] = [];
		const client: RepositoryClient = {
			listUserRepos: async () => [],
			createRepository: async () => ({}),
			createOrvaneProject: async () => {},
			createContainer: async () => ({}),
			async library(path, method = 'GET', body) {
				calls.push(body === undefined ? [method, path] : [method, path, body]);
				const read = /^\/api\/orvane\/get-file-content\/(.*)$/.exec(path);
				if (read) return read[1] in files ? { ok: true, status: 200, data: { content: files[read[1]] } } : { ok: false, status: 404, data: { error: 'NOT_FOUND' } };
				const write = /^\/api\/orvane\/write-file\/(.*)$/.exec(path);
				if (write) return (files[write[1]] = String((body as { content: string }).content)), { ok: true, status: 200, data: { ok: true } };
				return { ok: false, status: 500, data: null };
			}
		};
		return { client, calls, files };
	}
	async function ask(h: ChatToolHost, method: string, data: Record<string, unknown>) {
		const { socket } = await started(h);
		socket.push(method, { requestId: 'r1', ...data });
		await vi.waitFor(() => expect(socket.sent.some((f) => f.method === method.replace('/tool/', '/tool/response/'))).toBe(true));
		return (socket.sent.find((f) => f.method === method.replace('/tool/', '/tool/response/')) as { data: Record<string, unknown> }).data;
	}

	it.each([
		['the workspace\'s repository', '/', { scriptName: 'probe.ts' }, { success: true, content: 'let a = 1;\nrun(a);', numberedContent: '  1: let a = 1;\n  2: run(a);', totalLines: 2, message: "Script 'probe.ts' read successfully (2 lines)" },
			[['GET', `/api/orvane/get-file-content/ada/Workspace/${SCRIPTS}/probe.ts`]]],
		['an editor page\'s repository', '/velk/rig/edit', { scriptName: 'probe.ts' }, { success: true, totalLines: 1, numberedContent: '  1: rig()' },
			[['GET', `/api/orvane/get-file-content/velk/rig/${SCRIPTS}/probe.ts`]]],
		['a script that is not there', '/', { scriptName: 'gone.ts' }, { success: false, error: 'Failed to process read_script request' },
			[['GET', `/api/orvane/get-file-content/ada/Workspace/${SCRIPTS}/gone.ts`]]],
		['a name that steps out of the scripts', '/', { scriptName: '../../page.json' }, { success: false, error: "Invalid script name: '../../page.json'" }, []],
		['no name', '/', {}, { success: false, error: 'Missing required field: scriptName is required' }, []]
	])('read_script: %s', async (_what, path, data, want, calls) => {
		const lib = scripts({ [`ada/Workspace/${SCRIPTS}/probe.ts`]: 'let a = 1;\nrun(a);', [`velk/rig/${SCRIPTS}/probe.ts`]: 'rig()' });
		const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
		expect(await ask(host({ repositories: lib.client, pagePath: () => path, workspaceTitle: () => 'Workspace' }), '/tool/read_script', data)).toMatchObject({ requestId: 'r1', ...want });
		expect(lib.calls).toEqual(calls);
		warn.mockRestore();
	});

	it('edit_script applies the diff to the script and writes it back whole', async () => {
		const file = `ada/Workspace/${SCRIPTS}/probe.ts`;
		const lib = scripts({ [file]: 'a\nb\nc\nd' });
		const out = await ask(host({ repositories: lib.client, workspaceTitle: () => 'Workspace' }), '/tool/edit_script', {
			scriptName: 'probe.ts',
			diff: '--- a/probe.ts\n+++ b/probe.ts\n@@ -1,3 +1,4 @@\n a\n-b\n+B\n+b2\n c\n'
		});
		expect(out).toMatchObject({ success: true, requestId: 'r1', scriptName: 'probe.ts' });
		expect(lib.files[file]).toBe('a\nB\nb2\nc\nd');
		expect(lib.calls.map((c) => c.slice(0, 2))).toEqual([['GET', `/api/orvane/get-file-content/${file}`], ['POST', `/api/orvane/write-file/${file}`]]);
		expect(await ask(host({ repositories: lib.client }), '/tool/edit_script', { scriptName: 'probe.ts' })).toMatchObject({ success: false, error: 'Missing required fields: scriptName and diff are required' });
	});

	it.each([
		['the hunk\'s one change', 'a\nb\nc', '@@ -2 +2 @@\n-b\n+B', 'a\nB\nc', 0],
		['additions after context, no deletion', 'a\nb\nc', '@@ -1,2 +1,3 @@\n a\n+x\n b', 'a\nx\nb\nc', 0],
		['a hunk of no old lines at the start', 'a\nb', '@@ -0,0 +1 @@\n+top', 'top\na\nb', 0],
		['a hunk of no old lines after a line', 'a\nb', '@@ -2,0 +3 @@\n+end', 'a\nb\nend', 0],
		['two changes in one hunk', 'a\nb\nc\nd', '@@ -1,4 +1,4 @@\n a\n-b\n+B\n c\n-d\n+D', 'a\nB\nc\nD', 0],
		['two hunks, the last applied first', 'a\nb\nc\nd', '@@ -1 +1,2 @@\n-a\n+A\n+A2\n@@ -4 +5 @@\n-d\n+D', 'A\nA2\nb\nc\nD', 0],
		['file headers and a bad header skipped', 'a\nb', 'diff --git a/x b/x\n--- a/x\n+++ b/x\n@@ bad @@\n@@ -2,1 +2,1 @@\n-b\n+B', 'a\nB', 0],
		['a blank line counts as empty context', 'a\n\nc', '@@ -1,3 +1,3 @@\n a\n\n-c\n+C', 'a\n\nC', 0],
		['a deletion that reads otherwise goes by its number, and is logged', 'a\nb\nc', '@@ -2 +2 @@\n-zzz\n+B', 'a\nB\nc', 1],
		['a deletion that differs only in surrounding blanks', 'a\n  b  \nc', '@@ -2 +2 @@\n-b\n+B', 'a\nB\nc', 0]
	])('a unified diff: %s', async (_what, before, diff, after, logged) => {
		const { applyUnifiedDiff } = await import('$lib/chat/editScript');
		const lines: string[] = [];
		expect(applyUnifiedDiff(before, diff, (m) => lines.push(m))).toBe(after);
		expect(lines).toHaveLength(logged);
	});

	it.each([
		['whole seconds', { seconds: 2 }, { success: true, seconds: 2, message: 'Successfully waited for 2 seconds' }, [2000]],
		['none at all', { seconds: 0 }, { success: true, seconds: 0, message: 'Successfully waited for 0 seconds' }, [0]],
		['no seconds', {}, { success: false, error: 'Missing required field: seconds is required' }, []],
		['a negative wait', { seconds: -1 }, { success: false, error: 'Invalid seconds parameter: must be a non-negative number' }, []],
		['not a number', { seconds: 'soon' }, { success: false, error: 'Invalid seconds parameter: must be a non-negative number' }, []]
	])('wait_for_script: %s', async (_what, data, want, slept) => {
		const waits: number[] = [];
		expect(await ask(host({ sleep: async (ms) => void waits.push(ms) }), '/tool/wait_for_script', data)).toEqual({ requestId: 'r1', ...want });
		expect(waits).toEqual(slept);
	});

	const summaryDone =
		'Successfully loaded test data and generated XLSX export for script: qual.ts. The script viewer should display the test results and the XLSX file will be downloaded automatically.';
	it('generate_summary asks the summary agent, then its report, over the bus', async () => {
		const { socket } = await started(host());
		socket.push('/tool/generate_summary', { requestId: 'r1', scriptName: 'qual.ts' });
		await vi.waitFor(() => expect(socket.sent.map((f) => f.method)).toEqual(['/tolvane/summary']));
		expect(socket.sent[0]).toMatchObject({ type: 'notification', source: 'tessaren', data: { scriptName: 'qual.ts' } });
		socket.push('/tolvane/summary_response', { ok: true });
		await vi.waitFor(() => expect(socket.sent.map((f) => f.method)).toEqual(['/tolvane/summary', '/tolvane/report/xlsx']));
		expect(socket.sent[1]).toMatchObject({ type: 'request', data: { script_name: 'qual.ts' } });
		socket.push('/tolvane/report/xlsx_response', { ok: true });
		await vi.waitFor(() => expect(socket.sent).toHaveLength(3));
		expect(socket.sent[2]).toMatchObject({ method: '/tool/response/generate_summary', data: { success: true, requestId: 'r1', scriptName: 'qual.ts', message: summaryDone } });
	});

	it.each([
		['the summary', [], 10000, 'Summary request timed out'],
		['the report', ['/tolvane/summary_response'], 15000, 'XLSX generation timed out']
	])('generate_summary gives up on %s', async (_what, answered, limit, error) => {
		vi.useFakeTimers();
		try {
			const { socket } = await started(host());
			socket.push('/tool/generate_summary', { requestId: 'r1', scriptName: 'qual.ts' });
			for (const method of answered) {
				await vi.advanceTimersByTimeAsync(0);
				socket.push(method, {});
			}
			await vi.advanceTimersByTimeAsync(limit - 100);
			expect(socket.sent.some((f) => f.method === '/tool/response/generate_summary')).toBe(false);
			await vi.advanceTimersByTimeAsync(200);
			expect(socket.sent.find((f) => f.method === '/tool/response/generate_summary')?.data).toEqual({ success: false, requestId: 'r1', error });
		} finally {
			vi.useRealTimers();
		}
	});

	it('generate_summary uses the page\'s script runner when there is one', async () => {
		const { scriptRunnerMethods } = await import('$lib/ui/toolGroups');
		const done: string[] = [];
		scriptRunnerMethods.set({ loadScript: async (n: unknown) => void done.push(`load ${n}`), generateReport: async (n: unknown) => void done.push(`report ${n}`) });
		try {
			const waits: number[] = [];
			const out = await ask(host({ sleep: async (ms) => void (waits.push(ms), done.push('wait')) }), '/tool/generate_summary', { scriptName: 'qual.ts' });
			expect(out).toEqual({ success: true, requestId: 'r1', scriptName: 'qual.ts', message: summaryDone });
			expect(done).toEqual(['load qual.ts', 'wait', 'report qual.ts']);
			expect(waits).toEqual([2000]);
		} finally {
			scriptRunnerMethods.set({});
		}
	});

	it('copy_vuririra_script copies the example project\'s demo script into the current repository', async () => {
		const { VURIRIRA_SCRIPT_URL } = await import('$lib/chat/chatTool');
		const fetched: string[] = [];
		vi.stubGlobal('fetch', async (url: string) => (fetched.push(url), new Response('export const demo = 1;\n', { status: 200 })));
		const lib = scripts({});
		const target = `velk/rig/${SCRIPTS}/qualDemo.ts`;
		const out = await ask(host({ repositories: lib.client, pagePath: () => '/velk/rig/edit' }), '/tool/copy_vuririra_script', {});
		expect(out).toMatchObject({ success: true, requestId: 'r1', sourceUrl: VURIRIRA_SCRIPT_URL, targetPath: target });
		expect(fetched).toEqual([VURIRIRA_SCRIPT_URL]);
		expect(lib.files[target]).toBe('export const demo = 1;\n');
	});
});

describe('the chat panel\'s frame', () => {
	it.each([
		['Workspace', 'Chat | Workspace'],
		['', 'Chat'],
		[null, 'Chat | Dashboard']
	])('a workspace title of %j reads %s', async (ws, title) => {
		const { chatTitle } = await import('$lib/chat/chatTool');
		expect(chatTitle(ws)).toBe(title);
	});

	it.each([
		['the nav', [['nav', 40, 40], ['div.link-list', 30, 64]], 40],
		['div.link-list when the nav has no height', [['nav', 0, 0], ['div.link-list', 30, 64]], 64],
		['the window top without either', [], 0]
	])('the panel\'s top is the bottom of %s', async (_what, boxes, top) => {
		const { titleBarBottom } = await import('$lib/chat/stores');
		const doc = document.implementation.createHTMLDocument('t');
		for (const [selector, height, bottom] of boxes as [string, number, number][]) {
			const [tag, cls] = selector.split('.');
			const el = doc.createElement(tag);
			if (cls) el.className = cls;
			el.getBoundingClientRect = () => ({ height, bottom, top: bottom - height, left: 0, right: 0, width: 0, x: 0, y: 0, toJSON() {} }) as DOMRect;
			doc.body.appendChild(el);
		}
		expect(titleBarBottom(doc)).toBe(top);
	});

	it('makes the schematic variant for a schematic workspace that has its document, the global tool otherwise', async () => {
		const { chatToolFor } = await import('$lib/chat/toolFor');
		const { SchematicChatTool } = await import('$lib/chat/schematic/schematicTool');
		const manager = new BusManager(async () => 'ws://127.0.0.1:1/bus', (u) => new FakeSocket(u) as unknown as WebSocket);
		const doc = { title: 'Board', items: () => [], selectedIds: () => [] } as never;
		const schematic = chatToolFor(manager, host({ workspaceTitle: () => 'Main SCHEMATIC' }), () => doc);
		expect(schematic).toBeInstanceOf(SchematicChatTool);
		expect(schematic.answersTool('read_schematic')).toBe(true);
		expect(() => chatToolFor(manager, host({ workspaceTitle: () => 'Schematic' }), () => null)).toThrow("the schematic workspace 'Schematic' has no document open");
		for (const ws of ['Workspace', null]) {
			const tool = chatToolFor(manager, host({ workspaceTitle: () => ws }), () => doc);
			expect(tool).toBeInstanceOf(GlobalChatTool);
			expect(tool).not.toBeInstanceOf(SchematicChatTool);
		}
	});

	it('knows no schematic document in this application', async () => {
		const { schematicDocumentOf } = await import('$lib/chat/chatHost');
		expect(schematicDocumentOf('Workspace')).toBeNull();
	});
});
