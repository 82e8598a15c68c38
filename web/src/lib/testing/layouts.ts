// Layouts for page tests: the editor's pane on the left and one pane of tabs beside it.
import { workspaceLayout } from '$lib/panels/workspaceLayout';
import { EDITOR_PANEL_TYPE } from '$lib/panels/ids';
import type { PanelTab } from '$lib/panels/types';

export function setEditorBeside(o: { left: string; right: string; tabs: PanelTab[]; active?: number }): void {
	workspaceLayout.setLayout({
		focusedPanelId: null,
		root: {
			type: 'split',
			id: 's',
			direction: 'horizontal',
			ratio: 0.5,
			first: { type: 'leaf', id: o.left, activeTabIndex: 0, tabs: [{ id: 'code', panelType: EDITOR_PANEL_TYPE, panelState: { displayName: 'VS Code' } }] },
			second: { type: 'leaf', id: o.right, activeTabIndex: o.active ?? 0, tabs: o.tabs }
		}
	});
}
