import { flushSync, mount, unmount } from 'svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

const launched: Array<[string, unknown]> = [];
vi.mock('$lib/dock/launcher', () => ({ launchApp: async (app: { id: string }, options: unknown) => void launched.push([app.id, options]) }));

import PanelPicker from '$lib/panels/PanelPicker.svelte';
import { dockApps, dockDisplays } from '$lib/dock/stores';
import { registerDefaultPanels } from '$lib/panels/defaultPanels';

registerDefaultPanels();

let picker: ReturnType<typeof mount> | undefined;
let target: HTMLElement;
let cancelled = 0;

beforeEach(() => {
	launched.length = 0;
	cancelled = 0;
	dockApps.set([
		{ id: 'zeta', wiki_repo: 'velk/zeta' },
		{ id: 'boards', wiki_repo: 'velk/boards', order: 2, say: ['route the board'] },
		{ id: 'clock', wiki_repo: 'velk/clock', order: 1, webview: { title: 'World Clock', url: 'https://clock.test/' } }
	]);
	dockDisplays.set({ 'velk/boards': { name: 'Board Maker', brief: 'Makes circuit boards' } as never });
	target = document.body.appendChild(document.createElement('div'));
	picker = mount(PanelPicker, { target, props: { paneId: 'p2', onselect: () => {}, oncancel: () => cancelled++ } });
	flushSync();
});
afterEach(() => {
	if (picker) unmount(picker);
	target.remove();
	dockApps.set([]);
	dockDisplays.set({});
});

const apps = () => [...target.querySelectorAll<HTMLButtonElement>('[data-part=picker-dock-apps] button')].map((b) => b.title);
function search(text: string): void {
	const input = target.querySelector<HTMLInputElement>('input[placeholder="Search panels..."]')!;
	input.value = text;
	input.dispatchEvent(new Event('input', { bubbles: true }));
	flushSync();
}

describe('the panel picker\'s dock apps', () => {
	it('lists the apps by their order, missing last, each by its dock name, else its web view title, else its id', () => {
		expect(target.querySelector('[data-part=picker-dock-apps]')?.previousElementSibling?.textContent).toBe('Dock apps');
		expect(apps()).toEqual(['Open World Clock (velk/clock)', 'Open Board Maker (velk/boards)', 'Open zeta (velk/zeta)']);
	});

	it.each([
		['the display name', 'maker', ['Open Board Maker (velk/boards)']],
		['the id', 'zet', ['Open zeta (velk/zeta)']],
		['the wiki repository', 'VELK/CLOCK', ['Open World Clock (velk/clock)']],
		['the brief', 'circuit', ['Open Board Maker (velk/boards)']],
		['a spoken phrase', 'route the', ['Open Board Maker (velk/boards)']],
		['nothing', 'nothing like it', []]
	])('filters by %s', (_, text, shown) => {
		search(text);
		expect(apps()).toEqual(shown);
	});

	it('are not listed while a category is chosen', () => {
		target.querySelector<HTMLButtonElement>('.td-chip')!.click();
		flushSync();
		expect(target.querySelector('[data-part=picker-dock-apps]')).toBeNull();
	});

	it('launch into this pane and close the picker', () => {
		target.querySelector<HTMLButtonElement>('[title="Open Board Maker (velk/boards)"]')!.click();
		expect(cancelled).toBe(1);
		expect(launched).toEqual([['boards', { paneId: 'p2' }]]);
	});
});
