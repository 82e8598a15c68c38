// How long one round of the title bar's statistics poll takes to reach the meters on screen, from
// the page asking for the figures to the CPU bar showing them, beside a GET /health round trip to
// a loopback server in the same run: the medians in milliseconds and their ratio. Run on demand
// from web/:
//   npm run figures
// The native side's work behind get_container_stats is not in these numbers.
import { createServer } from 'node:http';
import type { AddressInfo } from 'node:net';
import { flushSync, mount, unmount } from 'svelte';
import { test } from 'vitest';
import ResourceMeters from '$lib/dialogs/ResourceMeters.svelte';
import { installMockBridge } from '$lib/testing/mockBridge';

const ROUNDS = 8;
const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function until(check: () => boolean): Promise<void> {
	while (!check()) await new Promise((r) => setTimeout(r, 0));
}

test('a statistics poll drawn, beside a GET /health round trip', { timeout: 120_000 }, async () => {
	const server = createServer((_req, res) => {
		res.writeHead(200, { 'Content-Type': 'application/json' });
		res.end('{"ok":true}');
	});
	await new Promise<void>((r) => server.listen(0, '127.0.0.1', () => r()));
	const port = (server.address() as AddressInfo).port;

	let asked = 0;
	let askedAt = 0;
	const bridge = installMockBridge().handle('get_container_stats', () => {
		asked++;
		askedAt = performance.now();
		return { ok: true, cpu_percent: asked, machine_mem_total_mb: 16_000, machine_mem_avail_mb: 8000 };
	});
	const target = document.body.appendChild(document.createElement('div'));
	const meters = mount(ResourceMeters, { target });
	flushSync();

	const drawn: number[] = [];
	const health: number[] = [];
	for (let i = 1; i <= ROUNDS; i++) {
		await until(() => target.querySelector(`[aria-label="CPU ${i}%"]`) !== null);
		drawn.push(performance.now() - askedAt);
		const t0 = performance.now();
		await (await fetch(`http://127.0.0.1:${port}/health`)).json();
		health.push(performance.now() - t0);
	}
	const d = median(drawn);
	const h = median(health);
	console.log(`statistics poll to meters: median ${d.toFixed(3)} ms; GET /health: median ${h.toFixed(3)} ms; ratio ${(d / h).toFixed(2)}`);
	unmount(meters);
	bridge.uninstall();
	server.close();
});
