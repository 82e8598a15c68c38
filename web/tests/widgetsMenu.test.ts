// The Widgets menu: its tabs, the keyboard and pointer moves of its rows, and the texts it shows.
import { flushSync, mount, unmount } from 'svelte';
import { get } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import TitleBarWidgets from '$lib/widgets/TitleBarWidgets.svelte';
import { dropIndex, pageButtonTitle, readTab, rowLabel, rowTarget, splitTabs, storeTab, vendorMark } from '$lib/widgets/menu';
import { openWidgetIds, widgetMenuOpen, widgets, widgetsError, widgetsLoading, type Widget } from '$lib/widgets/widgets';
import { resetPortsForTest } from '$lib/stores/portStore';
import { mockHttp } from '$lib/testing/mockHttp';

const widget = (id: string, source: Widget['source'] = 'curated', extra: Partial<Widget> = {}): Widget => ({
	id,
	name: id.toUpperCase(),
	width: 120,
	launch: { command: `./${id}`, port: 8100 },
	wiki_repo: source === 'checkout' ? 'local/mine' : `velk/${id}`,
	source,
	order: 1,
	...extra
});

describe('menu rules', () => {
	it.each([
		['ArrowUp', 1, 3, 0],
		['ArrowLeft', 1, 3, 0],
		['ArrowDown', 1, 3, 2],
		['ArrowRight', 1, 3, 2],
		['Home', 2, 3, 0],
		['End', 0, 3, 2],
		['ArrowUp', 0, 3, null],
		['ArrowDown', 2, 3, null],
		['Home', 0, 3, null],
		['End', 2, 3, null],
		['Enter', 1, 3, null]
	])('%s on row %i of %i moves it to %s', (key, index, count, to) => expect(rowTarget(key, index, count)).toBe(to));

	it.each([
		[[10, 30, 50], 5, 0],
		[[10, 30, 50], 20, 1],
		[[10, 30, 50], 60, 3],
		[[], 5, 0]
	])('among midpoints %j a pointer at %i drops at %i', (mids, at, index) => expect(dropIndex(mids, at)).toBe(index));

	it('Local holds the checkout, Global the rest; labels and titles read as the user hears them', () => {
		const tabs = splitTabs([widget('a'), widget('b', 'checkout'), widget('c')]);
		expect(tabs.global.map((w) => w.id)).toEqual(['a', 'c']);
		expect(tabs.local.map((w) => w.id)).toEqual(['b']);
		expect(rowLabel('Clock', 1, 3)).toBe('Clock, position 2 of 3. Arrow keys move it.');
		expect(pageButtonTitle({ brief: 'The time.' })).toBe("The time. Open this widget's page: what it shows, its manifest and files, and how to make your own.");
		expect(pageButtonTitle({})).toBe("Open this widget's page: what it shows, its manifest and files, and how to make your own.");
		expect(vendorMark('vendor:claude')).toMatch(/^M/);
		expect(vendorMark('vendor:codex')).toMatch(/^M/);
		expect(vendorMark('vendor:other')).toBeNull();
		expect(vendorMark('mdi:clock')).toBeNull();
	});

	it('the tab is remembered, Global when nothing or something else is stored', () => {
		localStorage.removeItem('tessaren.widgets.tab');
		expect(readTab()).toBe('global');
		storeTab('local');
		expect(readTab()).toBe('local');
		localStorage.setItem('tessaren.widgets.tab', 'x');
		expect(readTab()).toBe('global');
	});
});

describe('the menu', () => {
	let app: ReturnType<typeof mount> | undefined;
	beforeEach(() => {
		localStorage.clear();
		resetPortsForTest();
		vi.stubGlobal('fetch', mockHttp().on('GET', /./, { ok: true }).on('POST', /./, { ok: false }).fetch);
		widgets.set([widget('clock'), widget('usage', 'curated', { icon: 'vendor:codex' })]);
		openWidgetIds.set([]);
		widgetsError.set(null);
		widgetsLoading.set(false);
	});
	afterEach(() => {
		if (app) unmount(app);
		app = undefined;
		widgetMenuOpen.set(false);
		vi.unstubAllGlobals();
		document.body.innerHTML = '';
	});
	const open = () => {
		const target = document.body.appendChild(document.createElement('div'));
		app = mount(TitleBarWidgets, { target });
		flushSync();
		(target.querySelector('button[aria-label=Widgets]') as HTMLButtonElement).click();
		flushSync();
		return target.querySelector<HTMLElement>('.tw-menu')!;
	};

	it('shows counts, the empty Local text, the error and the busy refresh', () => {
		const menu = open();
		expect([...menu.querySelectorAll('[role=tab]')].map((t) => t.textContent?.replace(/\s+/g, ' ').trim())).toEqual(['Global 2', 'Local 0']);
		(menu.querySelector('[data-tab=local]') as HTMLButtonElement).click();
		flushSync();
		expect(menu.querySelector('.tw-list')?.textContent).toContain('No local widgets. Any repo in your workspace with a tessaren-widget.json shows up here.');
		widgetsLoading.set(true);
		widgetsError.set('checkout scan failed: exit 2');
		flushSync();
		expect(menu.querySelector('.tw-refresh')?.textContent).toBe('refreshing…');
		expect(menu.querySelector('[role=alert]')?.textContent).toBe('checkout scan failed: exit 2');
		widgets.set([]);
		widgetsLoading.set(false);
		(menu.querySelector('[data-tab=global]') as HTMLButtonElement).click();
		flushSync();
		expect(menu.querySelector('.tw-list')?.textContent).toContain('No widgets listed yet.');
	});

	it('a row dragged down the list takes its place by the midpoints; Escape during the drag keeps the order', () => {
		openWidgetIds.set(['clock', 'usage']);
		const menu = open();
		const rows = () => [...menu.querySelectorAll<HTMLElement>('[data-row-key]')];
		rows().forEach((r, i) => (r.getBoundingClientRect = () => ({ top: i * 20, height: 20, left: 0, width: 100 }) as DOMRect));
		const grip = rows()[0].querySelector('.tw-row-grip')!;
		grip.dispatchEvent(new MouseEvent('pointerdown', { bubbles: true, button: 0, clientY: 5 }));
		grip.dispatchEvent(new MouseEvent('pointermove', { bubbles: true, clientY: 45 }));
		flushSync();
		expect(rows().map((r) => r.dataset.rowKey)).toEqual(['usage', 'clock']);
		window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
		flushSync();
		expect(get(openWidgetIds)).toEqual(['clock', 'usage']);
		expect(get(widgetMenuOpen)).toBe(true);

		const grip2 = rows()[0].querySelector('.tw-row-grip')!;
		grip2.dispatchEvent(new MouseEvent('pointerdown', { bubbles: true, button: 0, clientY: 5 }));
		grip2.dispatchEvent(new MouseEvent('pointermove', { bubbles: true, clientY: 45 }));
		grip2.dispatchEvent(new MouseEvent('pointerup', { bubbles: true, clientY: 45 }));
		flushSync();
		expect(get(openWidgetIds)).toEqual(['usage', 'clock']);
	});

	it('the wiki page button and the footer open their pages and close the menu', () => {
		const opened: string[] = [];
		vi.spyOn(window, 'open').mockImplementation((url) => (opened.push(String(url)), null));
		const menu = open();
		(menu.querySelector('[data-item-key=clock] .tw-page') as HTMLButtonElement).click();
		flushSync();
		expect(get(widgetMenuOpen)).toBe(false);
		widgetMenuOpen.set(true);
		flushSync();
		const footer = document.querySelector('.tw-footer') as HTMLButtonElement;
		expect(footer.textContent).toBe('Make your own Tessaren Widget');
		footer.click();
		expect(opened).toHaveLength(2);
		expect(opened[0]).toMatch(/\/velk\/clock\/files\/widgets\/README\.md$/);
		expect(opened[1]).toMatch(/\/velk\/tessaren\/files\/widgets\/README\.md$/);
	});
});
