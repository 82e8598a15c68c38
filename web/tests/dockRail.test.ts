import { flushSync, mount, unmount } from 'svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import DockRail from '$lib/dock/DockRail.svelte';
import { DEFAULT_DOCK_SETTINGS, dockApps, dockSettings, resetDockWikiForTest } from '$lib/dock/stores';
import { previewScale } from '$lib/dock/rail';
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
	vi.restoreAllMocks();
});

/** The rail's exit grace, and a little more. */
const EXIT_WAIT = 260;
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
	])('leaving the rail %s', async (_n, keys, pinned) => {
		hoverUntilPreview();
		$('aside')!.dispatchEvent(new MouseEvent('mouseleave', keys));
		// The preview fades out: the wait runs its animation to the end.
		await vi.advanceTimersByTimeAsync(1000);
		flushSync();
		expect(!!$('[data-preview=boards]')).toBe(pinned);
		if (!pinned) return;
		expect($('.p-pinned')?.textContent).toBe('PINNED · CLICK OUTSIDE TO CLOSE');
		// A click inside the preview keeps it; one outside closes it.
		$('.p-pinned')!.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
		flushSync();
		expect($('[data-preview=boards]')).not.toBeNull();
		document.body.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
		await vi.advanceTimersByTimeAsync(300);
		flushSync();
		expect($('[data-preview=boards]')).toBeNull();
	});

	it('a move outside the rail closes it after the grace; moves inside the rail do not', async () => {
		hoverUntilPreview();
		$('.grid')!.dispatchEvent(new MouseEvent('mousemove', { bubbles: true }));
		await vi.advanceTimersByTimeAsync(1000);
		flushSync();
		expect($('[data-preview=boards]')).not.toBeNull();
		document.body.dispatchEvent(new MouseEvent('mousemove', { bubbles: true }));
		await vi.advanceTimersByTimeAsync(EXIT_WAIT - 20);
		// Further moves do not put the end off.
		document.body.dispatchEvent(new MouseEvent('mousemove', { bubbles: true }));
		await vi.advanceTimersByTimeAsync(1000);
		flushSync();
		expect($('[data-preview=boards]')).toBeNull();
	});

	it('with Alt-pin off in the settings, Alt does not pin', async () => {
		dockSettings.update((s) => ({ ...s, altPin: false }));
		hoverUntilPreview();
		$('aside')!.dispatchEvent(new MouseEvent('mouseleave', { altKey: true }));
		await vi.advanceTimersByTimeAsync(1000);
		flushSync();
		expect($('[data-preview=boards]')).toBeNull();
	});
});

describe('the preview surface', () => {
	it('springs in over 220 ms and out over 240 ms from the rail side, over a scrim that fades in over 150 ms', async () => {
		const animations: { cls: string; duration: number; frames: Keyframe[] }[] = [];
		const real = Element.prototype.animate;
		vi.spyOn(Element.prototype, 'animate').mockImplementation(function (this: Element, frames, options) {
			animations.push({ cls: this.className, duration: Number((options as KeyframeAnimationOptions).duration), frames: frames as Keyframe[] });
			return real.call(this, frames, options);
		});
		hoverUntilPreview();
		await vi.advanceTimersByTimeAsync(0);
		const scrim = $('.preview-scrim')!;
		expect(scrim.style.top).toBe(`${$('aside')!.getBoundingClientRect().top}px`);
		const inOf = (c: string) => animations.find((a) => a.cls.includes(c) && a.duration > 0);
		expect(inOf('preview-scrim')?.duration).toBe(150);
		const spring = inOf('preview svelte')!;
		expect(spring.duration).toBe(220);
		expect(spring.frames.at(-1)).toMatchObject({ opacity: '1', transform: 'scale(1)' });
		// An app without phrases has no "Say it like" part.
		expect($('.p-say-label')).toBeNull();
		animations.length = 0;
		$('aside')!.dispatchEvent(new MouseEvent('mouseleave'));
		await vi.advanceTimersByTimeAsync(EXIT_WAIT);
		expect(animations.filter((a) => a.cls.startsWith('preview') && a.duration > 0).map((a) => a.duration)).toEqual([240, 240]);
		await vi.advanceTimersByTimeAsync(300);
		expect($('.preview-scrim')).toBeNull();
	});

	it('is centred on the card by its drawn height, and follows the card on a resize', async () => {
		const rects: Record<string, Partial<DOMRect>> = { aside: { left: 800, top: 40, width: 224, height: 700 }, card: { top: 300, height: 60 } };
		vi.spyOn(Element.prototype, 'getBoundingClientRect').mockImplementation(function (this: Element) {
			const r = this.tagName === 'ASIDE' ? rects.aside : this.classList.contains('dock-card') ? rects.card : {};
			return { left: 0, top: 0, width: 0, height: 0, right: 0, bottom: 0, x: 0, y: 0, toJSON: () => ({}), ...r } as DOMRect;
		});
		vi.spyOn(HTMLElement.prototype, 'offsetHeight', 'get').mockImplementation(function (this: HTMLElement) {
			return this.classList.contains('preview') ? 200 : 0;
		});
		vi.stubGlobal('innerWidth', 1024);
		vi.stubGlobal('innerHeight', 768);
		hoverUntilPreview();
		await vi.advanceTimersByTimeAsync(0);
		flushSync();
		const shown = $('[data-preview=boards]')!;
		// 448 px wide (twice the rail), its right edge 10 px left of the rail; centred on the
		// card by its drawn 200 px rather than the estimated 450 px.
		expect([shown.style.width, shown.style.right, shown.style.top]).toEqual(['448px', '234px', '230px']);
		rects.card = { top: 500, height: 60 };
		window.dispatchEvent(new Event('resize'));
		flushSync();
		expect(shown.style.top).toBe('430px');
	});

	it.each([
		[0, 0.88 + 0.12 * (1 - Math.cos(2.2))],
		[0.5, 0.88 + 0.12 * (1 - 0.25 * Math.cos(1.1))],
		[1, 1]
	])('the spring scale at t=%f is %f', (t, scale) => expect(previewScale(t)).toBeCloseTo(scale, 10));

	it('shows up to four "Say it like" phrases in curly quotes, and none without phrases', () => {
		dockApps.set([{ id: 'boards', wiki_repo: 'velk/boards', say: ['open the board', 'route it', 'check DRC', 'export gerbers', 'order it'] }]);
		flushSync();
		hoverUntilPreview();
		expect($('.p-say-label')?.textContent).toBe('Say it like');
		expect([...document.querySelectorAll('.p-say')].map((e) => e.textContent)).toEqual(['“open the board”', '“route it”', '“check DRC”', '“export gerbers”']);
	});

	it('the grid counts as scrolling for 650 ms after each scroll', () => {
		const grid = $('.grid')!;
		grid.dispatchEvent(new Event('scroll'));
		flushSync();
		expect(grid.classList.contains('scrolling')).toBe(true);
		vi.advanceTimersByTime(400);
		grid.dispatchEvent(new Event('scroll'));
		vi.advanceTimersByTime(600);
		flushSync();
		expect(grid.classList.contains('scrolling')).toBe(true);
		vi.advanceTimersByTime(60);
		flushSync();
		expect(grid.classList.contains('scrolling')).toBe(false);
	});
});

describe('the context menus', () => {
	it.each([
		['opens at the pointer where it fits', 300, 100, ['300px', '100px']],
		['opens to the left of and above the pointer near the bottom right corner', 1000, 700, ['760px', '500px']],
		['stays 8 px inside the window where neither side fits', 200, 150, ['200px', '8px']]
	])('%s', (_n, x, y, at) => {
		vi.stubGlobal('innerWidth', 1024);
		vi.stubGlobal('innerHeight', y === 150 ? 300 : 768);
		vi.spyOn(HTMLElement.prototype, 'offsetWidth', 'get').mockImplementation(function (this: HTMLElement) {
			return this.classList.contains('menu') ? 240 : 0;
		});
		vi.spyOn(HTMLElement.prototype, 'offsetHeight', 'get').mockImplementation(function (this: HTMLElement) {
			return this.classList.contains('menu') ? 200 : 0;
		});
		$('.grid')!.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, clientX: x, clientY: y }));
		flushSync();
		const menu = $('[role=menu]')!;
		expect([menu.style.left, menu.style.top]).toEqual(at);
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
