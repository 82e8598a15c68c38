// The registry of panel kinds: what each tab of the layout can show. One registry per page.
import type { Component } from 'svelte';
import { isUuid } from './ids';
import type { ToolSection } from './workspaceModel';

export const PANEL_CATEGORIES = ['development', 'control', 'visualization', 'media', 'utility'] as const;
export type PanelCategory = (typeof PANEL_CATEGORIES)[number];

export interface PanelSizing {
	minWidth?: number;
	minHeight?: number;
	defaultWidth?: number;
	defaultSplitRatio?: number;
}

export interface PanelPopout {
	enabled: boolean;
	defaultWidth?: number;
	defaultHeight?: number;
}

export interface PanelDefinition {
	id: string;
	creator: string;
	name: string;
	// eslint-disable-next-line @typescript-eslint/no-explicit-any
	component: Component<any>;
	componentPath?: string;
	categories: string[];
	description: string;
	icon: string;
	badge?: string;
	tags: string[];
	preserveIframe?: boolean;
	dependencies: Record<string, unknown>;
	sizing: PanelSizing;
	popout: PanelPopout;
	isBuiltIn: boolean;
	/** Sections of tools a pane shows in its tool bar while a tab of this kind is active. */
	toolSections?: ToolSection[];
}

/** What callers hand to `register`: the defaults fill the rest. */
export type PanelInput = Partial<PanelDefinition> & Pick<PanelDefinition, 'id' | 'creator' | 'name'>;
export type PanelConfig = Omit<PanelInput, 'component' | 'componentPath' | 'isBuiltIn'>;

export const BUILT_IN_CREATOR = 'velk';

export const getFullPanelId = (creator: string, id: string) => `${creator}/${id}`;

type Listener = (panels: PanelDefinition[]) => void;

export class PanelRegistry {
	private panels = new Map<string, PanelDefinition>();
	private listeners = new Set<Listener>();

	register(input: PanelInput): boolean {
		const p = input as Partial<PanelDefinition>;
		if (!p.id) {
			console.error('[PanelRegistry] Cannot register panel without id');
			return false;
		}
		if (!p.creator) {
			console.error(`[PanelRegistry] Cannot register panel '${p.id}' without creator`);
			return false;
		}
		if (!p.component) {
			console.error(`[PanelRegistry] Cannot register panel '${p.id}' without component`);
			return false;
		}
		if (!Array.isArray(p.categories) || p.categories.length === 0) {
			console.error(`[PanelRegistry] Cannot register panel '${p.id}' without at least one category`);
			return false;
		}
		if (p.creator !== BUILT_IN_CREATOR && !isUuid(p.id)) {
			console.warn(`[PanelRegistry] Panel ID '${p.id}' should be a valid UUID for 3rd party panels`);
		}
		if (p.creator !== BUILT_IN_CREATOR && !isUuid(p.creator)) {
			console.warn(`[PanelRegistry] Creator ID '${p.creator}' should be 'velk' or a valid UUID`);
		}
		for (const c of p.categories) {
			if (!(PANEL_CATEGORIES as readonly string[]).includes(c)) {
				console.warn(`[PanelRegistry] Unknown category '${c}' for panel '${p.id}'`);
			}
		}
		const full = getFullPanelId(p.creator, p.id);
		const old = this.panels.get(full);
		if (old && old.name !== p.name) {
			console.error(
				`[PanelRegistry] ID COLLISION: '${full}' already registered as '${old.name}', now being overwritten by '${p.name}'. Give one of them a unique id.`
			);
		}
		const def: PanelDefinition = {
			...(p as PanelDefinition),
			description: p.description ?? '',
			icon: p.icon ?? '',
			tags: p.tags ?? [],
			dependencies: p.dependencies ?? {},
			sizing: p.sizing ?? {},
			popout: { enabled: true, ...(p.popout ?? {}) },
			isBuiltIn: p.isBuiltIn ?? p.creator === BUILT_IN_CREATOR
		};
		this.panels.set(full, def);
		this.notify();
		return true;
	}

	// eslint-disable-next-line @typescript-eslint/no-explicit-any
	registerFromConfig(config: PanelConfig, component: Component<any>, options: { componentPath?: string; isBuiltIn?: boolean } = {}): boolean {
		return this.register({
			...config,
			component,
			componentPath: options.componentPath,
			isBuiltIn: options.isBuiltIn ?? config.creator === BUILT_IN_CREATOR
		});
	}

	unregister(fullId: string): boolean {
		if (!this.panels.delete(fullId)) return false;
		console.log(`[PanelRegistry] Unregistered panel: ${fullId}`);
		this.notify();
		return true;
	}

	unregisterByParts(creator: string, id: string): boolean {
		return this.unregister(getFullPanelId(creator, id));
	}

	get = (fullId: string) => this.panels.get(fullId);
	getByParts = (creator: string, id: string) => this.panels.get(getFullPanelId(creator, id));
	has = (fullId: string) => this.panels.has(fullId);
	all = () => [...this.panels.values()];
	count = () => this.panels.size;
	getByCategory = (c: string) => this.all().filter((p) => p.categories.includes(c));
	getByCategories = (list: string[]) => this.all().filter((p) => list.every((c) => p.categories.includes(c)));
	getByAnyCategory = (list: string[]) => this.all().filter((p) => list.some((c) => p.categories.includes(c)));
	getByCreator = (creator: string) => this.all().filter((p) => p.creator === creator);
	getCategories = () => PANEL_CATEGORIES.filter((c) => this.all().some((p) => p.categories.includes(c)));
	getBuiltIn = () => this.all().filter((p) => p.isBuiltIn || p.creator === BUILT_IN_CREATOR);
	getThirdParty = () => this.all().filter((p) => !(p.isBuiltIn || p.creator === BUILT_IN_CREATOR));
	getIdMap = () => new Map(this.panels);

	exportConfigs(): PanelConfig[] {
		return this.all().map((p) => {
			const rest: Partial<PanelDefinition> = { ...p };
			delete rest.component;
			delete rest.componentPath;
			delete rest.isBuiltIn;
			return rest as PanelConfig;
		});
	}

	search(query: string): PanelDefinition[] {
		const q = query.trim().toLowerCase();
		if (!q) return this.all();
		const has = (text: string | undefined) => (text ?? '').toLowerCase().includes(q);
		return this.all().filter(
			(p) => has(p.name) || has(p.description) || p.tags.some(has) || p.categories.some(has) || has(p.creator)
		);
	}

	subscribe(listener: Listener): () => void {
		this.listeners.add(listener);
		this.call(listener);
		return () => this.listeners.delete(listener);
	}

	clear(): void {
		this.panels.clear();
		this.notify();
	}

	private call(listener: Listener): void {
		try {
			listener(this.all());
		} catch (err) {
			console.error('[PanelRegistry] Listener error:', err);
		}
	}

	private notify(): void {
		for (const l of [...this.listeners]) this.call(l);
	}
}

/** The page's registry. */
export const panelRegistry = new PanelRegistry();
