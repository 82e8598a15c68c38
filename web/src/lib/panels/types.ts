// The panel layout of the main page: a binary split tree whose leaves are panes holding tabs.

export type JsonRecord = Record<string, unknown>;

export interface PanelTab {
	id: string;
	/** The full panel id of the tab's kind ("<creator>/<id>"). */
	panelType: string;
	panelState: JsonRecord;
	panelVersion?: string;
}

export interface LeafNode {
	type: 'leaf';
	id: string;
	tabs: PanelTab[];
	activeTabIndex: number;
}

export type SplitDirection = 'horizontal' | 'vertical';

export interface SplitNode {
	type: 'split';
	id: string;
	/** "horizontal": `first` left of `second`; "vertical": `first` above `second`. */
	direction: SplitDirection;
	/** The share of `first`, 0 to 1. */
	ratio: number;
	first: LayoutNode;
	second: LayoutNode;
}

export type LayoutNode = LeafNode | SplitNode;

export interface LayoutMeta {
	name: string;
	createdAt: string;
	updatedAt?: string;
}

export interface WorkspaceLayout {
	root: LayoutNode;
	focusedPanelId: string | null;
	meta?: LayoutMeta;
}

/** Where a new leaf goes beside its sibling. */
export type SplitPosition = 'before' | 'after';
