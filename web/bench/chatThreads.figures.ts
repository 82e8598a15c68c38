// Two figures, each a ratio within one run. Run on demand from web/:
//   npm run figures
// 1. The AI threads panel drawing a 40-thread census beside a 1-thread one (median of mounts
//    until every row is in the page).
// 2. 1,000 streamed text deltas through the chat tool (ms each) beside 1,000 no-op store updates.
import { flushSync, mount, unmount } from 'svelte';
import { writable } from 'svelte/store';
import { test, vi } from 'vitest';
import PanelAiThreads from '$lib/panels/PanelAiThreads.svelte';
import { BusManager } from '$lib/chat/bus';
import { GlobalChatTool } from '$lib/chat/chatTool';
import { persistentChatHistory } from '$lib/chat/stores';
import { resetPortsForTest } from '$lib/stores/portStore';
import { mockHttp } from '$lib/testing/mockHttp';

const census = (n: number) => ({
	ok: true,
	groups: [{ group: 0, focused: true, other_tabs: 0, threads: Array.from({ length: n }, (_, i) => ({ sid: `s${i}`, tid: `g0t${i}`, label: `Thread ${i}`, tab_index: i, type: i % 2 ? 'codex' : 'claude', working: { state: 'idle' } })) }]
});

async function drawMs(n: number): Promise<number> {
	resetPortsForTest();
	const http = mockHttp()
		.on('GET', /./, { ok: true })
		.on('GET', /\/ai-threads$/, census(n))
		.on('GET', /\/ai-threads\/wait/, () => new Promise(() => {}));
	vi.stubGlobal('fetch', http.fetch);
	const host = document.createElement('div');
	document.body.appendChild(host);
	const t0 = performance.now();
	const app = mount(PanelAiThreads, { target: host, props: {} });
	for (;;) {
		flushSync();
		if (host.querySelectorAll('[role=treeitem]').length === n) break;
		await new Promise((r) => setTimeout(r, 0));
	}
	const ms = performance.now() - t0;
	unmount(app);
	host.remove();
	vi.unstubAllGlobals();
	return ms;
}

const median = (xs: number[]) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];

test('figures: census drawing and bus deltas', async () => {
	const one: number[] = [];
	const forty: number[] = [];
	for (let i = 0; i < 25; i++) {
		one.push(await drawMs(1));
		forty.push(await drawMs(40));
	}
	console.log(`[figures] census drawn: 1 thread ${median(one).toFixed(2)} ms, 40 threads ${median(forty).toFixed(2)} ms, ratio ${(median(forty) / median(one)).toFixed(2)}`);

	vi.stubGlobal('WebSocket', { OPEN: 1, CLOSING: 2, CLOSED: 3 });
	let onmessage: ((ev: { data: string }) => void) | null = null;
	const socket = { readyState: 1, send() {}, close() {}, set onmessage(fn: (ev: { data: string }) => void) { onmessage = fn; }, set onopen(fn: () => void) { queueMicrotask(fn); }, onerror: null, onclose: null };
	const tool = new GlobalChatTool(new BusManager(async () => 'ws://bench', () => socket as unknown as WebSocket), {
		workspaceTitle: () => null,
		userName: () => 'bench',
		pagePath: () => '/',
		pageLocation: () => ({ full: '', origin: '', pathname: '/', search: '', hash: '' }),
		confirm: async () => false,
		navigate: () => {}
	});
	await tool.initialize();
	persistentChatHistory.clear();
	await tool.submitMessage('go');
	const frame = (method: string, data: unknown) => JSON.stringify({ method, data });
	(onmessage as unknown as (ev: { data: string }) => void)({ data: frame('/chat/content_block/start', { index: 0, content_block: { type: 'text', text: '' } }) });
	const deltas = Array.from({ length: 1000 }, () => frame('/chat/content_block/delta', { index: 0, delta: { text: 'word ' } }));
	let t0 = performance.now();
	for (const d of deltas) (onmessage as unknown as (ev: { data: string }) => void)({ data: d });
	const busMs = performance.now() - t0;
	const store = writable({ n: 0 });
	store.subscribe(() => {});
	t0 = performance.now();
	for (let i = 0; i < 1000; i++) store.update((s) => s);
	const storeMs = performance.now() - t0;
	tool.cleanup();
	vi.unstubAllGlobals();
	console.log(`[figures] 1000 bus deltas ${(busMs / 1000).toFixed(4)} ms each, 1000 no-op store updates ${(storeMs / 1000).toFixed(4)} ms each, ratio ${(busMs / storeMs).toFixed(1)}`);
}, 120000);
