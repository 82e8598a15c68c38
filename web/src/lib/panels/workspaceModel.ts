// The workspace model shared by the panel workspace and any editor built on it: its tools grouped
// in sections, the tool the user has selected, and the history of applied operations that undo
// and redo walk. Operations carry their own apply and revert, so the history never needs to know
// what they change.
import { writable } from 'svelte/store';

/** The tool the user has selected, page-wide; null when none is. */
export const selectedTool = writable<Tool | null>(null);

export abstract class AtomicOperation {
	abstract title: string;
	abstract icon: string;
	abstract apply(): void;
	abstract revert(): void;
}

export class Tool {
	constructor(
		public id: string,
		public title: string,
		public icon: string
	) {}

	onEnable(): void {
		console.warn(`${this.constructor.name}: Default onEnable() called!`);
	}

	onDisable(): void {
		console.warn(`${this.constructor.name}: Default onDisable() called!`);
	}

	/** The key that selects this tool unless the user bound another; none by default. */
	getDefaultKeybinding(): string | null {
		return null;
	}

	/** False while the tool cannot be used; its button is then disabled. */
	isAvailable(): boolean {
		return true;
	}

	disableTool(): void {
		selectedTool.set(null);
	}
}

export interface ToolSection {
	title: string;
	tools: Tool[];
}

export interface ToolTab {
	title: string;
	sections: ToolSection[];
}

export abstract class Workspace {
	abstract title: string;
	abstract icon: string;
	readonly history: AtomicOperation[] = [];
	historyHeadIndex = -1;

	abstract get toolTabs(): ToolTab[];
	/** Loads the component that draws this workspace. */
	abstract view(): Promise<unknown>;

	/** Every tool of every section, in order. */
	get tools(): Tool[] {
		return this.toolTabs.flatMap((tab) => tab.sections.flatMap((s) => s.tools));
	}

	/** Default key binding to tool, for the tools that have one. */
	get toolKeyMap(): Map<string, Tool> {
		const map = new Map<string, Tool>();
		for (const tool of this.tools) {
			const key = tool.getDefaultKeybinding();
			if (key) map.set(key, tool);
		}
		return map;
	}

	/** Applies an operation as the newest step; a new step drops the steps that were undone. */
	applyOperation(op: AtomicOperation, redo = false): void {
		// Redoing steps onto the operation already recorded after the head.
		if (!redo) {
			this.history.splice(this.historyHeadIndex + 1);
			this.history.push(op);
		}
		this.historyHeadIndex += 1;
		op.apply();
	}

	canUndo(): boolean {
		return this.historyHeadIndex >= 0;
	}

	canRedo(): boolean {
		return this.historyHeadIndex < this.history.length - 1;
	}

	undo(): void {
		if (!this.canUndo()) {
			console.warn('Tried to undo when there are no operations to undo');
			return;
		}
		this.history[this.historyHeadIndex].revert();
		this.historyHeadIndex -= 1;
	}

	redo(): void {
		if (!this.canRedo()) {
			console.warn('Tried to redo when there are no operations to redo');
			return;
		}
		this.applyOperation(this.history[this.historyHeadIndex + 1], true);
	}

	clearHistory(): void {
		this.history.splice(0);
		this.historyHeadIndex = -1;
		console.log(`Cleared history for ${this.title} workspace`);
	}

	initializeTools(): void {
		for (const tool of this.tools) tool.onEnable();
	}

	uninitializeTools(): void {
		for (const tool of this.tools) tool.onDisable();
	}

	isDisabledForUser(): boolean {
		return false;
	}

	onToolEnabled(_tool: Tool): void {}

	onToolDisabled(_tool: Tool): void {}
}

/** The main page's workspace: the panel layout, with no tools of its own. */
export class PanelWorkspace extends Workspace {
	title = 'Workspace';
	icon = 'mdi:view-dashboard';

	get toolTabs(): ToolTab[] {
		return [];
	}

	// Loaded when asked for: the model is used where the view's modules are not.
	view(): Promise<unknown> {
		return import('./PanelWorkspace.svelte').then((m) => m.default);
	}
}
