import { flushSync, mount, tick, unmount } from 'svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import PanelAiThreads from '$lib/panels/PanelAiThreads.svelte';
import { resetPortsForTest } from '$lib/stores/portStore';
import { mockHttp } from '$lib/testing/mockHttp';

const census = {
	ok: true,
	activated: true,
	groups: [{ group: 0, focused: true, other_tabs: 0, threads: [{ sid: 'sa', tid: 'g0t0', label: 'a', type: 'claude', custom_name: 'mine' }, { sid: 'sb', tid: 'g0t1', label: 'b', type: 'codex' }] }]
};

describe('the AI threads panel in a page', () => {
	let http: ReturnType<typeof mockHttp>;
	let app: ReturnType<typeof mount> | undefined;
	beforeEach(() => {
		resetPortsForTest();
		http = mockHttp()
			.on('POST', /./, { ok: true })
			.on('GET', /\/ai-threads(\?fresh=1)?$/, census)
			.on('GET', /\/ai-threads\/wait/, () => new Promise(() => {}))
			.on('GET', /\/ai-threads\/(settings|history|prompts|tools)/, { ok: true, items: [], prompts: [], tools: [] });
		vi.stubGlobal('fetch', http.fetch);
	});
	afterEach(() => {
		if (app) unmount(app);
		app = undefined;
		document.body.replaceChildren();
		vi.unstubAllGlobals();
	});
	const key = (el: Element | Window, k: string) => el.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true, cancelable: true }));
	const row = (k: string) => document.querySelector(`[data-row-key=${k}]`) as HTMLElement;
	async function shown() {
		app = mount(PanelAiThreads, { target: document.body, props: {} });
		await vi.waitFor(() => expect(row('sb')).toBeTruthy());
	}

	it('R renames the focused row with its own name, and a second R while editing starts nothing', async () => {
		await shown();
		row('sa').focus();
		key(row('sa'), 'r');
		flushSync();
		await tick();
		const input = document.querySelector('[data-part=rename-input]') as HTMLInputElement;
		expect(input.value).toBe('mine');
		key(row('sb'), 'R');
		flushSync();
		expect(document.querySelectorAll('[data-part=rename-input]')).toHaveLength(1);
		expect(row('sb').querySelector('input')).toBeNull();
		key(input, 'Escape');
		flushSync();
		expect(document.querySelector('[data-part=rename-input]')).toBeNull();
		expect(http.requestsTo('/ai-threads/rename')).toHaveLength(0);
		key(row('sa'), 'r');
		flushSync();
		key(row('sa'), 'r');
		flushSync();
		expect(document.querySelectorAll('[data-part=rename-input]')).toHaveLength(1);
	});

	it('Escape closes one popup per press: the More menu before the settings dialog', async () => {
		await shown();
		(document.querySelector('[aria-label="More actions"]') as HTMLButtonElement).click();
		flushSync();
		([...document.querySelectorAll('[data-part=ai-threads-more] [role=menuitem]')].find((b) => b.textContent?.startsWith('Settings')) as HTMLButtonElement).click();
		flushSync();
		(document.querySelector('[aria-label="More actions"]') as HTMLButtonElement).click();
		flushSync();
		const open = () => ['ai-threads-more', 'ai-threads-settings'].filter((p) => document.querySelector(`[data-part=${p}]`));
		expect(open()).toEqual(['ai-threads-more', 'ai-threads-settings']);
		key(window, 'Escape');
		flushSync();
		expect(open()).toEqual(['ai-threads-settings']);
		key(window, 'Escape');
		flushSync();
		expect(open()).toEqual([]);
	});

	it('the menu key opens the row menu on its first item, and a choice gives the focus back to the row', async () => {
		await shown();
		row('sb').focus();
		key(row('sb'), 'ContextMenu');
		flushSync();
		await vi.waitFor(() => expect(document.activeElement?.textContent?.trim()).toBe('Rename…R'));
		([...document.querySelectorAll('[data-part=ai-threads-row-menu] [role=menuitem]')].find((b) => b.textContent?.startsWith('Jump')) as HTMLButtonElement).click();
		flushSync();
		expect(document.querySelector('[data-part=ai-threads-row-menu]')).toBeNull();
		expect(document.activeElement).toBe(row('sb'));
		expect(http.requestsTo('/ai-threads/focus').map((r) => r.body)).toEqual([{ sid: 'sb', tid: 'g0t1', label: 'b' }]);
	});
});
