// How long the page takes from a "permission-request" event to its card on screen, beside a
// "td-toast" event to its toast, in one run: the median of 50 of each in milliseconds and the
// card's ratio to the toast. Run on demand from web/:
//   npm run figures
// The native side's part (the control route and the event relay) is not in these numbers.
import { flushSync, mount, unmount } from 'svelte';
import { test } from 'vitest';
import ApprovalStack from '$lib/approvals/ApprovalStack.svelte';
import { createApprovalStack } from '$lib/approvals/stack';
import ToastContainer from '$lib/components/ToastContainer.svelte';
import { showToastEvent } from '$lib/layout/toastEvents';
import { listen } from '$lib/bridge';
import { installMockBridge } from '$lib/testing/mockBridge';

const ROUNDS = 50;

async function until(check: () => boolean): Promise<void> {
	while (!check()) await new Promise((r) => setTimeout(r, 0));
}

const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

test('approval card and toast round trips', async () => {
	const bridge = installMockBridge().reply('permission_taskbar', true);
	const target = document.body.appendChild(document.createElement('div'));
	const stack = createApprovalStack({ readSetting: () => true });
	const cards = mount(ApprovalStack, { target, props: { stack } });
	const toasts = mount(ToastContainer, { target });
	await until(() => bridge.listenerCount('permission-request') === 1);
	const stopToasts = await listen('td-toast', (ev) => void showToastEvent(ev.payload, () => true));
	flushSync();

	const card: number[] = [];
	const toast: number[] = [];
	for (let i = 0; i < ROUNDS; i++) {
		const id = `r${i}`;
		let t0 = performance.now();
		bridge.emit('permission-request', { id, command: `echo ${i}` });
		await until(() => target.querySelector(`[data-card="${id}"]`) !== null);
		card.push(performance.now() - t0);
		stack.dismiss({ id, decision: 'closed' });

		t0 = performance.now();
		bridge.emit('td-toast', { message: `toast ${i}`, duration: 60000 });
		await until(() => [...target.querySelectorAll('.td-toast')].some((el) => el.textContent?.includes(`toast ${i}`)));
		toast.push(performance.now() - t0);
	}
	const c = median(card);
	const t = median(toast);
	console.log(`permission-request to card: median ${c.toFixed(3)} ms; td-toast to toast: median ${t.toFixed(3)} ms; ratio ${(c / t).toFixed(2)}`);
	stopToasts();
	unmount(cards);
	unmount(toasts);
	bridge.uninstall();
});
