import { flushSync, mount, tick, unmount } from 'svelte';
import { get } from 'svelte/store';
import { afterEach, describe, expect, it, vi } from 'vitest';
import ToolGroupButton from '$lib/panels/ToolGroupButton.svelte';
import { Tool, selectedTool, type ToolSection } from '$lib/panels/workspaceModel';
import { TOOL_DEFAULTS_KEY, openDropdown, toolGroupDefaults } from '$lib/ui/toolGroups';

class Quiet extends Tool {
	onEnable() {}
	onDisable() {}
}
class Unavailable extends Quiet {
	isAvailable() {
		return false;
	}
}
const pen = new Quiet('pen', 'Pen', 'mdi:pen');
const brush = new Quiet('brush', 'Brush', 'mdi:brush');
const locked = new Unavailable('locked', 'Locked', 'mdi:lock');
const draw: ToolSection = { title: 'Draw', tools: [pen, brush, locked] };

let apps: ReturnType<typeof mount>[] = [];
afterEach(() => {
	for (const a of apps.splice(0)) unmount(a);
	document.body.replaceChildren();
	selectedTool.set(null);
	openDropdown.set(null);
	toolGroupDefaults.set({});
});

function show(section: ToolSection, size: 'mini' | 'compact' | 'normal' = 'normal') {
	const picked: Tool[] = [];
	const target = document.body.appendChild(document.createElement('div'));
	apps.push(mount(ToolGroupButton, { target, props: { section, size, ontoolselect: (t: Tool) => picked.push(t) } }));
	flushSync();
	const q = <T extends Element = HTMLButtonElement>(sel: string) => target.querySelector<T>(sel);
	return { target, picked, main: () => q('.td-tool-main')!, chevron: () => q('.td-tool-chevron'), list: () => q<HTMLElement>('[role=menu]') };
}
const key = (el: Element, k: string, shift = false) => el.dispatchEvent(new KeyboardEvent('keydown', { key: k, shiftKey: shift, bubbles: true }));

describe('a tool-group button', () => {
	it('shows the first tool, the selected one of its section, and the one last chosen', () => {
		const b = show(draw);
		expect(b.main().title).toBe('Pen');
		selectedTool.set(brush);
		flushSync();
		expect([b.main().title, b.main().getAttribute('aria-pressed')]).toEqual(['Brush', 'true']);
		selectedTool.set(new Quiet('other', 'Other', 'mdi:x'));
		flushSync();
		expect(b.main().title).toBe('Pen');
		b.main().click();
		expect(b.picked).toEqual([pen]);
	});

	// Sizes as the icons are drawn: their width in px.
	it.each<['mini' | 'compact' | 'normal', number, number]>([
		['mini', 14, 8],
		['compact', 16, 10],
		['normal', 18, 12]
	])('%s: icon %i px, chevron %i px', (size, icon, chevron) => {
		const b = show(draw, size);
		const width = (el: Element | null) => Number(el?.getAttribute('width') ?? (el as HTMLElement | null)?.style.width.replace('px', ''));
		expect([width(b.main().querySelector('.td-icon')), width(b.chevron()!.querySelector('.td-icon'))]).toEqual([icon, chevron]);
	});

	it('a single-tool section has no chevron; an unavailable tool cannot be chosen', () => {
		expect(show({ title: 'One', tools: [pen] }).chevron()).toBeNull();
		const b = show({ title: 'Lock', tools: [locked] });
		expect(b.main().disabled).toBe(true);
	});

	it('choosing from the list remembers the default, selects it, and gives the focus back', async () => {
		const b = show(draw);
		expect(b.chevron()!.getAttribute('aria-label')).toBe('More Draw tools');
		b.chevron()!.click();
		await tick();
		flushSync();
		const items = [...b.list()!.querySelectorAll<HTMLButtonElement>('[role=menuitem]')];
		expect(items.map((i) => i.querySelector('.td-tool-label')?.textContent)).toEqual(['Pen', 'Brush', 'Locked']);
		expect(items[2].disabled).toBe(true);
		expect(document.activeElement).toBe(items[0]);
		expect(items[0].querySelector('.td-tool-pin')).not.toBeNull();
		items[1].click();
		flushSync();
		expect(b.picked).toEqual([brush]);
		expect(b.list()).toBeNull();
		expect(document.activeElement).toBe(b.chevron());
		expect(get(toolGroupDefaults)).toEqual({ Draw: 'brush' });
		expect(JSON.parse(localStorage.getItem(TOOL_DEFAULTS_KEY) ?? '{}')).toEqual({ Draw: 'brush' });
		expect(b.main().title).toBe('Brush');
	});

	it('the list keeps the focus on Tab, Escape closes it back to the chevron, and one list is open page-wide', async () => {
		const a = show(draw);
		const b = show({ title: 'Shapes', tools: [new Quiet('box', 'Box', 'mdi:square'), new Quiet('ring', 'Ring', 'mdi:circle')] });
		a.chevron()!.click();
		await tick();
		flushSync();
		const items = [...a.list()!.querySelectorAll<HTMLButtonElement>('[role=menuitem]:not([disabled])')];
		items[1].focus();
		key(items[1], 'Tab');
		expect(document.activeElement).toBe(items[0]);
		key(items[0], 'Tab', true);
		expect(document.activeElement).toBe(items[1]);
		expect(a.list()).not.toBeNull();
		b.chevron()!.click();
		await tick();
		flushSync();
		expect([a.list(), b.list() !== null]).toEqual([null, true]);
		key(document.activeElement!, 'Escape');
		flushSync();
		expect(b.list()).toBeNull();
		expect(document.activeElement).toBe(b.chevron());
		b.chevron()!.click();
		flushSync();
		document.body.dispatchEvent(new Event('pointerdown', { bubbles: true }));
		flushSync();
		expect(b.list()).toBeNull();
		vi.restoreAllMocks();
	});
});

describe("a pane's tool bar", () => {
	const TYPE = 'velk/a1b2c3d4-7777-4000-a000-000000000077';
	const pane = () => ({ type: 'leaf' as const, id: 'pane-t', activeTabIndex: 0, tabs: [{ id: 'tab-t', panelType: TYPE, panelState: {} }] });

	async function showPane(width: number) {
		const { panelRegistry } = await import('$lib/panels/registry');
		const { workspaceLayout } = await import('$lib/panels/workspaceLayout');
		const { default: PanelWrapper } = await import('$lib/panels/PanelWrapper.svelte');
		const { default: UnknownPanel } = await import('$lib/panels/UnknownPanel.svelte');
		if (!panelRegistry.get(TYPE)) {
			panelRegistry.register({ id: 'a1b2c3d4-7777-4000-a000-000000000077', creator: 'velk', name: 'Board', component: UnknownPanel, categories: ['utility'], toolSections: [draw] });
		}
		workspaceLayout.setLayout({ root: pane(), focusedPanelId: null });
		const spy = vi.spyOn(HTMLElement.prototype, 'getBoundingClientRect').mockReturnValue({ width, height: 300, top: 0, left: 0, right: width, bottom: 300, x: 0, y: 0, toJSON: () => ({}) });
		vi.stubGlobal('ResizeObserver', class { observe() {} disconnect() {} });
		apps.push(mount(PanelWrapper, { target: document.body, props: { node: pane(), onsplit: () => {}, onaddtab: () => {}, onclose: () => {} } }));
		flushSync();
		spy.mockRestore();
		return workspaceLayout;
	}
	afterEach(() => vi.unstubAllGlobals());

	it.each([
		[240, 'mini'],
		[279, 'mini'],
		[280, 'compact'],
		[399, 'compact'],
		[400, 'normal']
	])('a pane %i px wide draws its sections %s', async (width, size) => {
		await showPane(width);
		expect(document.querySelector('[role=toolbar] .td-tool-group')?.classList.contains(`td-tool-group--${size}`)).toBe(true);
	});

	it('a click on a tool focuses the pane, then selects the tool; a second click clears it', async () => {
		vi.useFakeTimers();
		const layout = await showPane(500);
		const main = document.querySelector<HTMLButtonElement>('[role=toolbar] .td-tool-main')!;
		main.click();
		expect(layout.get().focusedPanelId).toBe('pane-t');
		expect(get(selectedTool)).toBeNull();
		vi.advanceTimersByTime(10);
		expect(get(selectedTool)).toBe(pen);
		main.click();
		vi.advanceTimersByTime(10);
		expect(get(selectedTool)).toBeNull();
		vi.useRealTimers();
	});
});
