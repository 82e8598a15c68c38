// Every tab's panel is mounted exactly once, in an element of its own that lives as long as the
// tab: panes move the elements of their tabs into their bodies, and panels that must keep their
// frame alive (the editor) stay in an overlay layer laid over their pane instead, so that a split
// or a move never reloads them.
import { mount, unmount, type Component } from 'svelte';
import { writable } from 'svelte/store';
import { IS_LINUX_HOST } from '$lib/stores/settings';
import { leavesOf } from './layoutTree';
import type { PanelRegistry } from './registry';
import type { JsonRecord, WorkspaceLayout } from './types';
import type { WorkspaceLayoutStore } from './workspaceLayout';
import UnknownPanel from './UnknownPanel.svelte';

interface TabProps {
	initialState: JsonRecord;
	panelId: string;
	tabId: string;
	isFocused: boolean;
	isActive: boolean;
}

export interface PanelProps extends TabProps {
	panelType: string;
	inOverlay: boolean;
	[dependency: string]: unknown;
}

interface Entry {
	el: HTMLDivElement;
	panelType: string;
	preserve: boolean;
	props: PanelProps;
	instance: Record<string, unknown>;
}

export interface PanelPortal {
	/** The element that holds the tab's panel. */
	tabPortalMap: Map<string, HTMLElement>;
	/** Pane id to its body's rectangle, as the panes publish them. */
	panelBodyRects: Map<string, DOMRect>;
	rectsVersion: ReturnType<typeof writable<number>>;
	getPortalHost: () => HTMLElement;
	/** Panels of this kind stay in the overlay layer. */
	preserves: (panelType: string) => boolean;
	bumpRects: () => void;
}

export interface TabPortalOptions {
	layout: WorkspaceLayoutStore;
	registry: PanelRegistry;
	portalHost: HTMLElement;
	overlay: HTMLElement;
	/** The workspace element the overlay is positioned in. */
	workspace: () => HTMLElement | undefined;
	dependencies?: () => Record<string, unknown>;
}

export function createTabPortals(options: TabPortalOptions) {
	const { layout, registry, portalHost, overlay } = options;
	const entries = new Map<string, Entry>();
	const tabPortalMap = new Map<string, HTMLElement>();
	const panelBodyRects = new Map<string, DOMRect>();
	const rectsVersion = writable(0);
	let current: WorkspaceLayout = layout.get();
	let frame = 0;

	const preserves = (panelType: string) => registry.get(panelType)?.preserveIframe === true;

	function mountEntry(tabId: string, panelType: string, props: TabProps): Entry {
		const def = registry.get(panelType);
		const preserve = def?.preserveIframe === true;
		const el = document.createElement('div');
		el.className = 'td-tab-portal';
		el.dataset.portalTab = tabId;
		el.dataset.panelType = panelType;
		const state: PanelProps = $state({ ...props, panelType, inOverlay: preserve });
		for (const dep of Object.keys(def?.dependencies ?? {})) state[dep] = options.dependencies?.()[dep];
		// eslint-disable-next-line @typescript-eslint/no-explicit-any
		const found = typeof def?.component === 'function';
		const component = (found ? def!.component : UnknownPanel) as Component<any>;
		if (def && !found) state.missingComponent = true;
		const instance = mount(component, { target: el, props: state });
		(preserve ? overlay : portalHost).appendChild(el);
		return { el, panelType, preserve, props: state, instance };
	}

	function sync(l: WorkspaceLayout): void {
		current = l;
		const seen = new Set<string>();
		for (const leaf of leavesOf(l.root)) {
			leaf.tabs.forEach((tab, index) => {
				seen.add(tab.id);
				const props = {
					initialState: tab.panelState,
					panelId: leaf.id,
					tabId: tab.id,
					isFocused: l.focusedPanelId === leaf.id,
					isActive: leaf.activeTabIndex === index
				};
				let entry = entries.get(tab.id);
				if (entry && entry.panelType !== tab.panelType) {
					drop(tab.id);
					entry = undefined;
				}
				if (!entry) {
					entry = mountEntry(tab.id, tab.panelType, props);
					entries.set(tab.id, entry);
					tabPortalMap.set(tab.id, entry.el);
					return;
				}
				const p = entry.props;
				if (p.initialState !== props.initialState) p.initialState = props.initialState;
				if (p.panelId !== props.panelId) p.panelId = props.panelId;
				if (p.isFocused !== props.isFocused) p.isFocused = props.isFocused;
				if (p.isActive !== props.isActive) p.isActive = props.isActive;
			});
		}
		for (const id of [...entries.keys()]) if (!seen.has(id)) drop(id);
		scheduleOverlay();
	}

	function drop(tabId: string): void {
		const e = entries.get(tabId);
		if (!e) return;
		entries.delete(tabId);
		tabPortalMap.delete(tabId);
		void unmount(e.instance);
		e.el.remove();
	}

	/** Lays the overlay panels over their pane bodies. */
	function placeOverlay(): void {
		const ws = options.workspace();
		if (!ws) return;
		const origin = ws.getBoundingClientRect();
		const live = new Map<string, DOMRect>();
		for (const body of ws.querySelectorAll<HTMLElement>('[data-pane-body]')) {
			const r = body.getBoundingClientRect();
			if (r.width >= 2 && r.height >= 2) live.set(body.dataset.paneBody!, r);
		}
		const rects = new Map(panelBodyRects);
		if (live.size > 0) {
			for (const id of [...rects.keys()]) if (!live.has(id)) rects.delete(id);
		}
		for (const [id, r] of live) rects.set(id, r);
		for (const e of entries.values()) {
			if (!e.preserve) continue;
			const r = rects.get(e.props.panelId);
			const shown = e.props.isActive && !!r;
			e.el.hidden = !shown;
			e.el.classList.toggle('td-tab-portal--dim', !IS_LINUX_HOST && !e.props.isFocused);
			if (!r) continue;
			Object.assign(e.el.style, {
				position: 'absolute',
				left: `${r.left - origin.left}px`,
				top: `${r.top - origin.top}px`,
				width: `${r.width}px`,
				height: `${r.height}px`
			});
		}
	}

	function scheduleOverlay(): void {
		cancelAnimationFrame(frame);
		frame = requestAnimationFrame(() => requestAnimationFrame(placeOverlay));
	}

	const stopLayout = layout.subscribe(sync);
	const stopRects = rectsVersion.subscribe(() => scheduleOverlay());
	const onResize = () => scheduleOverlay();
	window.addEventListener('resize', onResize);

	// On Linux a frame of the overlay that holds the focus when the window loses it makes its pane
	// the focused one (the pane had no pointer press of its own to tell).
	const onBlur = () => {
		if (!IS_LINUX_HOST) return;
		for (const e of entries.values()) {
			if (e.preserve && document.activeElement && e.el.contains(document.activeElement) && current.focusedPanelId !== e.props.panelId) {
				layout.focusPanel(e.props.panelId);
			}
		}
	};
	window.addEventListener('blur', onBlur);

	const portal: PanelPortal = {
		tabPortalMap,
		panelBodyRects,
		rectsVersion,
		getPortalHost: () => portalHost,
		preserves,
		bumpRects: () => rectsVersion.update((n) => n + 1)
	};

	return {
		portal,
		placeOverlay,
		destroy(): void {
			stopLayout();
			stopRects();
			cancelAnimationFrame(frame);
			window.removeEventListener('resize', onResize);
			window.removeEventListener('blur', onBlur);
			for (const id of [...entries.keys()]) drop(id);
		}
	};
}
