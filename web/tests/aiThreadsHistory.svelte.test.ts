import { flushSync, mount, unmount } from 'svelte';
import { afterEach, describe, expect, it, vi } from 'vitest';
import HistoryList from '$lib/panels/aiThreads/HistoryList.svelte';
import type { ThreadActions } from '$lib/panels/aiThreads/actions';

describe('the history list', () => {
	let app: ReturnType<typeof mount> | undefined;
	afterEach(() => {
		if (app) unmount(app);
		app = undefined;
		document.body.replaceChildren();
	});
	const items = (n: number) => Array.from({ length: n }, (_, i) => ({ ai: 'claude', id: `h${i}`, title: `chat ${i}`, updated_ms: Date.now() - 90_000, issues_queued: i === 0 ? 12 : 0, wiki_repo: 'me/w' }));
	const show = (n: number, over: Partial<{ resumingId: string; reopeningId: string }> = {}) => {
		const actions = { resume: vi.fn(async () => true), reopenAndInject: vi.fn(async () => {}) };
		app = mount(HistoryList, { target: document.body, props: { history: items(n), resumingId: '', reopeningId: '', actions: actions as unknown as ThreadActions, ...over } });
		flushSync();
		return actions;
	};
	const rows = () => [...document.querySelectorAll('[data-history-id]')].map((r) => (r as HTMLElement).dataset.historyId);
	const more = () => [...document.querySelectorAll('button')].find((b) => b.textContent?.startsWith('Show')) as HTMLButtonElement | undefined;

	it.each([
		[8, 8, undefined],
		[9, 8, 'Show all 9']
	])('%i items show %i rows and %s', (n, shown, button) => {
		show(n);
		expect(rows()).toHaveLength(shown);
		expect(more()?.textContent).toBe(button);
		expect(document.querySelector('header')?.textContent).toBe(`History (${n} on disk, not open)`);
	});

	it('shows all, then fewer, and the age and queued count of a row', () => {
		const actions = show(9);
		more()!.click();
		flushSync();
		expect(rows()).toHaveLength(9);
		expect(more()?.textContent).toBe('Show fewer');
		const first = document.querySelector('[data-history-id=h0]')!;
		expect(first.querySelector('.td-age')?.textContent).toBe('2m');
		const badge = first.querySelectorAll('button')[1] as HTMLButtonElement;
		expect(badge.textContent).toBe('9');
		expect(badge.title).toBe('12 wiki issues waiting for this closed thread (me/w). Click to reopen the thread and inject the first one.');
		badge.click();
		(first.querySelector('button') as HTMLButtonElement).click();
		expect(actions.reopenAndInject).toHaveBeenCalledWith(expect.objectContaining({ id: 'h0' }));
		expect(actions.resume).toHaveBeenCalledWith(expect.objectContaining({ id: 'h0' }));
	});

	it('marks the row being reopened', () => {
		show(2, { resumingId: 'h1', reopeningId: 'h0' });
		expect(document.querySelector('[data-history-id=h1] .td-age')?.textContent).toBe('opening…');
		expect(document.querySelectorAll('[data-history-id=h0] button')[1].textContent).toBe('…');
	});
});
