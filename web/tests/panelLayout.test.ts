import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { PanelRegistry } from '$lib/panels/registry';
import { registerDefaultPanels } from '$lib/panels/defaultPanels';
import { createWorkspaceLayoutStore, LINUX_SECOND_EDITOR_NOTE } from '$lib/panels/workspaceLayout';
import { findLeaf, leavesOf, splitsOf } from '$lib/panels/layoutTree';
import { EDITOR_PANEL_TYPE, WEBVIEW_PANEL_TYPE, AI_THREADS_PANEL_TYPE } from '$lib/panels/ids';
import { detectDropZone, getDropZoneBounds } from '$lib/panels/dropZones';
import { aiThreadsRatio, applyAiThreadsRule, defaultDesktopLayout } from '$lib/panels/startLayout';
import {
	getEditorCurrentWorkspace,
	getProxyRev,
	noteProxyRev,
	pushEditorCurrentWorkspace,
	resetProxyRevForTest
} from '$lib/panels/layoutClient';
import { bulkTargets } from '$lib/panels/paneActions';
import type { LayoutNode, PanelTab, WorkspaceLayout } from '$lib/panels/types';
import { mockHttp } from '$lib/testing/mockHttp';
import PanelWebView from '$lib/panels/PanelWebView.svelte';

const tab = (id: string, panelType: string, displayName?: string): PanelTab => ({
	id,
	panelType,
	panelState: displayName === undefined ? {} : { displayName }
});
const leaf = (id: string, tabs: PanelTab[], activeTabIndex = 0): LayoutNode => ({ type: 'leaf', id, tabs, activeTabIndex });
const split = (id: string, first: LayoutNode, second: LayoutNode, ratio = 0.5): LayoutNode => ({
	type: 'split',
	id,
	direction: 'horizontal',
	ratio,
	first,
	second
});
const layoutOf = (root: LayoutNode, focusedPanelId: string | null = null): WorkspaceLayout => ({
	root,
	focusedPanelId,
	meta: { name: 't', createdAt: '2024-01-01T00:00:00.000Z' }
});

function store(notify = vi.fn()) {
	const registry = new PanelRegistry();
	registerDefaultPanels(registry);
	return { registry, notify, layout: createWorkspaceLayoutStore({ registry, notify, linux: true }) };
}

const names = (root: LayoutNode) => leavesOf(root).map((l) => l.tabs.map((t) => t.panelState.displayName));

describe('panel registry', () => {
	let errors: ReturnType<typeof vi.spyOn>;
	let warnings: ReturnType<typeof vi.spyOn>;
	beforeEach(() => {
		errors = vi.spyOn(console, 'error').mockImplementation(() => {});
		warnings = vi.spyOn(console, 'warn').mockImplementation(() => {});
		vi.spyOn(console, 'log').mockImplementation(() => {});
	});

	it.each([
		['no id', { creator: 'velk', name: 'x', component: PanelWebView, categories: ['utility'] }, '[PanelRegistry] Cannot register panel without id'],
		['no creator', { id: 'a', name: 'x', component: PanelWebView, categories: ['utility'] }, "[PanelRegistry] Cannot register panel 'a' without creator"],
		['no component', { id: 'a', creator: 'velk', name: 'x', categories: ['utility'] }, "[PanelRegistry] Cannot register panel 'a' without component"],
		['no category', { id: 'a', creator: 'velk', name: 'x', component: PanelWebView, categories: [] }, "[PanelRegistry] Cannot register panel 'a' without at least one category"]
	])('refuses a panel with %s', (_, def, message) => {
		const r = new PanelRegistry();
		expect(r.register(def as never)).toBe(false);
		expect(r.count()).toBe(0);
		expect(errors).toHaveBeenCalledWith(message);
	});

	it('registers third-party panels with warnings, replaces a colliding id and keeps other listeners on a throw', () => {
		const r = new PanelRegistry();
		const heard: number[] = [];
		r.subscribe(() => {
			throw new Error('bad listener');
		});
		r.subscribe((all) => heard.push(all.length));
		expect(r.register({ id: 'plain', creator: 'someone', name: 'A', component: PanelWebView, categories: ['odd'] })).toBe(true);
		expect(warnings.mock.calls.map((c) => c[0])).toEqual([
			"[PanelRegistry] Panel ID 'plain' should be a valid UUID for 3rd party panels",
			"[PanelRegistry] Creator ID 'someone' should be 'velk' or a valid UUID",
			"[PanelRegistry] Unknown category 'odd' for panel 'plain'"
		]);
		r.register({ id: 'plain', creator: 'someone', name: 'B', component: PanelWebView, categories: ['utility'] });
		expect(errors).toHaveBeenCalledWith(
			"[PanelRegistry] ID COLLISION: 'someone/plain' already registered as 'A', now being overwritten by 'B'. Give one of them a unique id."
		);
		expect(r.get('someone/plain')?.name).toBe('B');
		expect(r.get('someone/plain')?.isBuiltIn).toBe(false);
		expect(heard).toEqual([0, 1, 1]);
		expect(errors.mock.calls.some((c) => c[0] === '[PanelRegistry] Listener error:')).toBe(true);
	});

	it('the four built-in kinds, with their search and categories', () => {
		const r = new PanelRegistry();
		registerDefaultPanels(r);
		expect(r.all().map((p) => p.name)).toEqual(['Visual Studio Code', 'AI Threads', 'Webview', 'External Webview']);
		expect(r.get(EDITOR_PANEL_TYPE)?.preserveIframe).toBe(true);
		expect(r.getCategories()).toEqual(['development', 'utility']);
		expect(r.search('  EXTWV ').map((p) => p.name)).toEqual(['External Webview']);
		expect(r.search('').length).toBe(4);
		expect(r.exportConfigs()[0]).not.toHaveProperty('component');
		expect(r.unregisterByParts('velk', 'a1b2c3d4-0033-4000-a000-000000000033')).toBe(true);
		expect(r.unregister('velk/nothing')).toBe(false);
	});
});

describe('workspace layout', () => {
	beforeEach(() => {
		vi.spyOn(console, 'warn').mockImplementation(() => {});
		vi.spyOn(console, 'error').mockImplementation(() => {});
		vi.spyOn(console, 'log').mockImplementation(() => {});
	});

	it('names new tabs uniquely, ignoring case', () => {
		const { layout } = store();
		layout.setLayout(layoutOf(leaf('p', [tab('a', WEBVIEW_PANEL_TYPE, 'webview')]), 'p'));
		layout.addTab('p', WEBVIEW_PANEL_TYPE, { userChose: true });
		layout.addTab('p', WEBVIEW_PANEL_TYPE, { userChose: true });
		expect(names(layout.get().root)).toEqual([['webview', 'Webview 2', 'Webview 3']]);
	});

	it('keeps the last pane, the last tab of a pane, and moves focus off a closed pane', () => {
		const { layout } = store();
		layout.setLayout(layoutOf(leaf('only', [tab('a', WEBVIEW_PANEL_TYPE, 'A')]), 'only'));
		const before = layout.get();
		layout.closePanel('only');
		layout.removeTab('only', 0);
		expect(layout.get()).toBe(before);

		layout.setLayout(layoutOf(split('s', leaf('l', [tab('a', WEBVIEW_PANEL_TYPE, 'A')]), leaf('r', [tab('b', WEBVIEW_PANEL_TYPE, 'B')])), 'l'));
		layout.closePanel('l');
		expect(layout.get().root).toMatchObject({ type: 'leaf', id: 'r' });
		expect(layout.get().focusedPanelId).toBe('r');

		// Moving a pane's only tab away takes the emptied pane with it.
		layout.setLayout(layoutOf(split('s', leaf('l', [tab('a', WEBVIEW_PANEL_TYPE, 'A')]), leaf('r', [tab('b', WEBVIEW_PANEL_TYPE, 'B')])), 'l'));
		layout.moveTabBetweenPanes('l', 'a', 'r', 0);
		expect(layout.get().root).toMatchObject({ type: 'leaf', id: 'r', activeTabIndex: 0 });
		expect(names(layout.get().root)).toEqual([['A', 'B']]);
		expect(layout.get().focusedPanelId).toBe('r');
	});

	it('expands a pane and gives every ratio back, also across two expansions', () => {
		const { layout } = store();
		const root = split('outer', leaf('a', [tab('1', WEBVIEW_PANEL_TYPE, 'A')]), split('inner', leaf('b', [tab('2', WEBVIEW_PANEL_TYPE, 'B')]), leaf('c', [tab('3', WEBVIEW_PANEL_TYPE, 'C')]), 0.3), 0.4);
		layout.setLayout(layoutOf(root));
		const ratios = () => splitsOf(layout.get().root).map((s) => s.ratio);
		layout.toggleExpandLeaf('c');
		expect(ratios()).toEqual([0.15, 0.15]);
		expect(layout.isLeafExpanded('c')).toBe(true);
		layout.toggleExpandLeaf('c');
		expect(ratios()).toEqual([0.4, 0.3]);
		layout.toggleExpandLeaf('a');
		expect(ratios()).toEqual([0.85, 0.3]);
		layout.toggleExpandLeaf('b');
		expect(ratios()).toEqual([0.15, 0.85]);
		layout.toggleExpandLeaf('b');
		expect(ratios()).toEqual([0.4, 0.3]);
	});

	it.each([
		[0.02, 0.1],
		[0.97, 0.9],
		[0.42, 0.42]
	])('resizeSplit(%s) gives %s', (asked, got) => {
		const { layout } = store();
		layout.setLayout(layoutOf(split('s', leaf('l', [tab('a', WEBVIEW_PANEL_TYPE, 'A')]), leaf('r', [tab('b', WEBVIEW_PANEL_TYPE, 'B')]))));
		layout.resizeSplit('s', asked);
		expect((layout.get().root as { ratio: number }).ratio).toBe(got);
	});

	it('keeps the editor pane for the editor: new tabs go to the right pane, or a new one', () => {
		const { layout } = store();
		layout.setLayout(defaultDesktopLayout('http://127.0.0.1:5000', 'https://wiki.test/'));
		layout.addTab('desktop-pane-left', WEBVIEW_PANEL_TYPE, { displayName: 'Docs' });
		expect(names(layout.get().root)).toEqual([['VS Code'], ['Welcome', 'Wiki', 'Docs']]);

		layout.setLayout(layoutOf(leaf('ed', [tab('e', EDITOR_PANEL_TYPE, 'VS Code')]), 'ed'));
		const id = layout.addTab('ed', WEBVIEW_PANEL_TYPE);
		const root = layout.get().root;
		expect(root).toMatchObject({ type: 'split', direction: 'horizontal', ratio: 0.5, first: { id: 'ed' } });
		expect(leavesOf(root)[1].tabs[0].id).toBe(id);
		expect(layout.get().focusedPanelId).toBe('ed');
	});

	it('on Linux shows the editor that is open instead of adding a second one', () => {
		const notify = vi.fn();
		const { layout } = store(notify);
		layout.setLayout(layoutOf(split('s', leaf('l', [tab('e', EDITOR_PANEL_TYPE, 'VS Code'), tab('w', WEBVIEW_PANEL_TYPE, 'W')], 1), leaf('r', [tab('b', WEBVIEW_PANEL_TYPE, 'B')]))));
		expect(layout.addTab('r', EDITOR_PANEL_TYPE, { userChose: true })).toBe('e');
		expect(layout.vsCodeTabCount()).toBe(1);
		expect(findLeaf(layout.get().root, 'l')?.activeTabIndex).toBe(0);
		expect(notify).toHaveBeenCalledWith(LINUX_SECOND_EDITOR_NOTE);
	});

	it('deserialize names every tab and keeps the layout on bad input', () => {
		const { layout } = store();
		expect(layout.deserialize(JSON.stringify(layoutOf(leaf('p', [tab('a', WEBVIEW_PANEL_TYPE), tab('b', WEBVIEW_PANEL_TYPE), tab('c', 'someone/else')]))))).toBe(true);
		expect(names(layout.get().root)).toEqual([['Webview', 'Webview 2', 'Unknown']]);
		const before = layout.get();
		for (const bad of ['{not json', 'null', '{"root": {"type": "leaf"}}', '[]']) expect(layout.deserialize(bad)).toBe(false);
		expect(layout.get()).toBe(before);
	});

	it('drags move, swap and split as the zones ask', () => {
		const { layout } = store();
		const start = () =>
			layout.setLayout(layoutOf(split('s', leaf('l', [tab('a', WEBVIEW_PANEL_TYPE, 'A'), tab('b', WEBVIEW_PANEL_TYPE, 'B')]), leaf('r', [tab('c', WEBVIEW_PANEL_TYPE, 'C'), tab('d', WEBVIEW_PANEL_TYPE, 'D')], 1))));
		start();
		layout.swapTabs('l', 'a', 'r');
		expect(names(layout.get().root)).toEqual([['D', 'B'], ['C', 'A']]);
		start();
		layout.swapTabs('l', null, 'r');
		expect(names(layout.get().root)).toEqual([['C', 'D'], ['A', 'B']]);
		start();
		layout.moveEntirePane('l', 'r');
		expect(layout.get().root).toMatchObject({ id: 'r', activeTabIndex: 2 });
		start();
		const id = layout.splitPanelWithDraggedContent('r', 'l', 'b', 'vertical', 'before');
		expect(names(layout.get().root)).toEqual([['A'], ['B'], ['C', 'D']]);
		expect(layout.get().focusedPanelId).toBe(id);
		start();
		expect(layout.splitPanelAndMoveTab('l', 'horizontal', 5)).toBeNull();
		layout.updateTabOrder('r', [tab('d', WEBVIEW_PANEL_TYPE, 'D'), tab('c', WEBVIEW_PANEL_TYPE, 'C')]);
		expect(findLeaf(layout.get().root, 'r')?.activeTabIndex).toBe(0);
	});

	it('marks edits of the tree in meta.updatedAt and leaves focus changes alone', () => {
		const { layout } = store();
		layout.setLayout(layoutOf(split('s', leaf('l', [tab('a', WEBVIEW_PANEL_TYPE, 'A')]), leaf('r', [tab('b', WEBVIEW_PANEL_TYPE, 'B')]))));
		layout.focusNext();
		expect(layout.get().meta?.updatedAt).toBeUndefined();
		expect(layout.get().focusedPanelId).toBe('l');
		layout.focusPrevious();
		expect(layout.get().focusedPanelId).toBe('r');
		layout.updateTabDisplay('l', 0, { displayName: 'Renamed' });
		expect(layout.get().meta?.updatedAt).toBeTypeOf('string');
		const before = layout.get();
		layout.updateTabDisplay('l', 9, { displayName: 'x' });
		layout.setActiveTab('nowhere', 0);
		expect(layout.get()).toBe(before);
	});

	it('bulk close never takes the editor and goes from the highest index down', () => {
		const { layout } = store();
		const l = leaf('p', [tab('e', EDITOR_PANEL_TYPE, 'VS Code'), tab('a', WEBVIEW_PANEL_TYPE, 'A'), tab('b', WEBVIEW_PANEL_TYPE, 'B'), tab('c', WEBVIEW_PANEL_TYPE, 'C')]);
		layout.setLayout(layoutOf(l));
		const p = findLeaf(layout.get().root, 'p')!;
		expect(bulkTargets(layout, p, 'others', 2)).toEqual([3, 1]);
		expect(bulkTargets(layout, p, 'right', 1)).toEqual([3, 2]);
		expect(bulkTargets(layout, p, 'left', 3)).toEqual([2, 1]);
		expect(bulkTargets(layout, p, 'all', 0)).toEqual([3, 2, 1]);
	});
});

describe('drop zones', () => {
	const pane = { left: 0, top: 0, width: 1000, height: 532 }; // a 500 px body under the 32 px header
	it.each([
		['outside', -1, 100, null],
		['the header', 500, 10, 'add-tab'],
		['the top 10%', 500, 32 + 40, 'add-tab'],
		['25% down, 10% from the left edge (the band wins)', 100, 32 + 125, 'split-up'],
		['the middle', 500, 32 + 250, 'swap'],
		['near the left edge', 100, 32 + 250, 'split-left'],
		['near the right edge', 950, 32 + 250, 'split-right'],
		['bottom and left, nearer the left', 50, 32 + 450, 'split-left'],
		['bottom and left at the same distance', 100, 32 + 450, 'split-down'],
		['near the bottom', 500, 32 + 480, 'split-down']
	])('%s', (_, x, y, zone) => {
		expect(detectDropZone(x, y, pane)).toBe(zone);
	});

	it('bounds of each zone', () => {
		expect(getDropZoneBounds('add-tab', pane)).toEqual({ left: 0, top: 0, width: 1000, height: 82 });
		expect(getDropZoneBounds('split-up', pane)).toEqual({ left: 0, top: 82, width: 1000, height: 100 });
		expect(getDropZoneBounds('split-down', pane)).toEqual({ left: 0, top: 432, width: 1000, height: 100 });
		expect(getDropZoneBounds('split-right', pane)).toEqual({ left: 800, top: 32, width: 200, height: 500 });
		expect(getDropZoneBounds('swap', pane)).toEqual({ left: 200, top: 182, width: 600, height: 250 });
	});
});

describe('start layout', () => {
	const withThreads = (l: WorkspaceLayout) => leavesOf(l.root).some((x) => x.tabs.some((t) => t.panelType === AI_THREADS_PANEL_TYPE));

	it.each([
		[1600, 0.1575],
		[1000, 0.2],
		[3000, 0.1]
	])('the AI threads pane at %s px takes %s', (width, ratio) => {
		expect(aiThreadsRatio(width)).toBeCloseTo(ratio, 6);
		const l = applyAiThreadsRule(defaultDesktopLayout('http://127.0.0.1:1', 'https://w/'), true, width);
		expect(l.root).toMatchObject({ id: 'ai-threads-debug-split', first: { id: 'ai-threads-debug-pane' } });
	});

	it('adds the pane once and takes it out when the setting is off', () => {
		const on = applyAiThreadsRule(defaultDesktopLayout('http://127.0.0.1:1', 'https://w/'), true, 1600);
		expect(applyAiThreadsRule(on, true, 1600)).toBe(on);
		const off = applyAiThreadsRule(on, false);
		expect(withThreads(off)).toBe(false);
		expect(off.root.id).toBe('desktop-root-split');
		const alone = layoutOf(leaf('ai-threads-debug-pane', [tab('ai-threads-debug-tab', AI_THREADS_PANEL_TYPE, 'AI Threads')]));
		expect(applyAiThreadsRule(alone, false)).toBe(alone);
	});

	it('the default layout: the welcome page on the control port, selected', () => {
		const l = defaultDesktopLayout('http://127.0.0.1:5123', 'https://wiki.test/');
		const right = findLeaf(l.root, 'desktop-pane-right')!;
		expect(right.tabs.map((t) => [t.panelState.displayName, t.panelState.url])).toEqual([
			['Welcome', 'http://127.0.0.1:5123/welcome.html?control=5123'],
			['Wiki', 'https://wiki.test/']
		]);
		expect(right.activeTabIndex).toBe(0);
		expect(l.focusedPanelId).toBe('desktop-pane-left');
		expect(findLeaf(defaultDesktopLayout('http://127.0.0.1', 'w').root, 'desktop-pane-right')!.tabs[0].panelState.url).toBe('http://127.0.0.1/welcome.html?control=47084');
	});
});

describe('layout client', () => {
	let http: ReturnType<typeof mockHttp>;
	beforeEach(() => {
		resetProxyRevForTest();
		http = mockHttp();
		vi.stubGlobal('fetch', http.fetch);
	});
	afterEach(() => vi.unstubAllGlobals());
	const url = '/api/workspaces/editor/local/workspace/current';
	const layout = layoutOf(leaf('p', [tab('a', WEBVIEW_PANEL_TYPE, 'A')]));

	it('reads the copy and remembers its revision', async () => {
		http.on('GET', url, { ...layout, _rev: 7 });
		const got = await getEditorCurrentWorkspace('local', 'workspace');
		expect(got).not.toHaveProperty('_rev');
		expect(getProxyRev()).toBe(7);
		http.fail('GET', url);
		expect(await getEditorCurrentWorkspace('local', 'workspace')).toBeNull();
	});

	it.each([
		['accepted', { status: 200, json: { ok: true, rev: 8 } }, { ok: true, stale: false, rev: 8 }, 8],
		['stale', { status: 409, json: { error: 'stale', rev: 9, based_on: 7 } }, { ok: false, stale: true, rev: 9 }, 7],
		['refused otherwise', { status: 500, text: 'x' }, { ok: false, stale: false, rev: null }, 7]
	])('a push %s', async (_, answer, result, revAfter) => {
		noteProxyRev(7);
		http.on('PUT', url, answer);
		expect(await pushEditorCurrentWorkspace('local', 'workspace', layout)).toEqual(result);
		const sent = http.requestsTo(url)[0].body as Record<string, unknown>;
		expect(sent._rev).toBe(7);
		expect(String(sent._client)).toMatch(/^td-[a-z0-9]{8}$/);
		expect(getProxyRev()).toBe(revAfter);
	});
});
