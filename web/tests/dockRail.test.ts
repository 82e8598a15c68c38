import { flushSync, mount, unmount } from 'svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import DockRail from '$lib/dock/DockRail.svelte';
import { DEFAULT_DOCK_SETTINGS, dockApps, dockSettings, resetDockWikiForTest } from '$lib/dock/stores';
import { resetPortsForTest } from '$lib/stores/portStore';
import { mockHttp } from '$lib/testing/mockHttp';

const WIKI = 'https://wiki.test';
let rail: ReturnType<typeof mount> | undefined;
let target: HTMLElement;

beforeEach(async () => {
	vi.useFakeTimers();
	localStorage.clear();
	localStorage.setItem('td.dockFirstSessionDone', '1');
	resetPortsForTest();
	resetDockWikiForTest();
	const http = mockHttp();
	http.on('GET', /apps\.json$/, { apps: [{ id: 'boards', wiki_repo: 'velk/boards' }] });
	vi.stubGlobal('fetch', http.fetch);
	vi.spyOn(console, 'warn').mockImplementation(() => {});
	const settings = { ...DEFAULT_DOCK_SETTINGS, armDelay: 400, altPin: true, startCollapsed: false, launchReveal: false };
	dockSettings.set(settings);
	dockApps.set([{ id: 'boards', wiki_repo: 'velk/boards' }]);
	target = document.createElement('div');
	document.body.append(target);
	rail = mount(DockRail, { target });
	// The first mount starts the dock (its list, its settings from the user's): the test's
	// settings go in after that.
	await vi.advanceTimersByTimeAsync(100);
	dockSettings.set(settings);
	flushSync();
});

afterEach(() => {
	if (rail) unmount(rail);
	target.remove();
	vi.useRealTimers();
	vi.unstubAllGlobals();
});

const $ = (sel: string) => document.querySelector<HTMLElement>(sel);

function hoverUntilPreview(): void {
	$('.dock-card')!.dispatchEvent(new MouseEvent('mouseenter'));
	vi.advanceTimersByTime(400);
	flushSync();
	expect($('[data-preview=boards]')).not.toBeNull();
}

describe('the hover preview', () => {
	it.each([
		['with Alt held stays pinned until a click outside', { altKey: true }, true],
		['without Alt closes after the grace', {}, false]
	])('leaving the rail %s', (_n, keys, pinned) => {
		hoverUntilPreview();
		$('aside')!.dispatchEvent(new MouseEvent('mouseleave', keys));
		vi.advanceTimersByTime(1000);
		flushSync();
		expect(!!$('[data-preview=boards]')).toBe(pinned);
		if (!pinned) return;
		expect($('.p-pinned')?.textContent).toBe('PINNED · CLICK OUTSIDE TO CLOSE');
		// A click inside the preview keeps it; one outside closes it.
		$('.p-pinned')!.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
		flushSync();
		expect($('[data-preview=boards]')).not.toBeNull();
		document.body.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
		flushSync();
		expect($('[data-preview=boards]')).toBeNull();
	});

	it('with Alt-pin off in the settings, Alt does not pin', () => {
		dockSettings.update((s) => ({ ...s, altPin: false }));
		hoverUntilPreview();
		$('aside')!.dispatchEvent(new MouseEvent('mouseleave', { altKey: true }));
		vi.advanceTimersByTime(1000);
		flushSync();
		expect($('[data-preview=boards]')).toBeNull();
	});
});

describe('the readout of the hover logic', () => {
	it('"d" shows it with the dwell and the last reset; not while typing', () => {
		window.dispatchEvent(new KeyboardEvent('keydown', { key: 'd' }));
		flushSync();
		expect($('.zoom-debug')?.title).toBe('zoom debug (d)');
		$('.dock-card')!.dispatchEvent(new MouseEvent('mouseenter'));
		vi.advanceTimersByTime(200);
		flushSync();
		expect($('.zoom-debug')?.textContent).toMatch(/dwell \d+ \/ 400/);
		expect($('.zoom-debug')?.textContent).toContain('hovered boards');
		$('aside')!.dispatchEvent(new MouseEvent('mouseleave'));
		vi.advanceTimersByTime(1000);
		flushSync();
		expect($('.zoom-debug')?.textContent).toContain('last reset left the rail');
		const input = document.createElement('input');
		document.body.append(input);
		input.dispatchEvent(new KeyboardEvent('keydown', { key: 'd', bubbles: true }));
		flushSync();
		expect($('.zoom-debug')).not.toBeNull();
		input.remove();
		window.dispatchEvent(new KeyboardEvent('keydown', { key: 'D' }));
		flushSync();
		expect($('.zoom-debug')).toBeNull();
	});
});

describe('the in-rail settings', () => {
	it('link the Dock Bar guide on the wiki, in a new window', () => {
		$('.draft')?.click();
		// Outside the shell the gear opens the in-rail panel.
		$('[aria-label="Dock Bar settings"]')!.click();
		flushSync();
		const link = document.querySelector<HTMLAnchorElement>('a.guide');
		expect(link?.textContent).toBe('the Dock Bar guide on the Tessaren page');
		expect(link?.href).toBe(`${WIKI}/velk/tessaren/files/dock/README.md`);
		expect(link?.target).toBe('_blank');
	});
});
