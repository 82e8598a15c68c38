// Layout edits on a 64-pane tree beside a structuredClone of the same layout, in one run: each
// edit's median time in microseconds and its ratio to the clone. Run on demand from web/:
//   npm run figures
// An edit rebuilds only the path from the root to the changed pane and shares every other
// subtree, so it should cost a fraction of copying the whole layout.
import { test } from 'vitest';
import { PanelRegistry } from '$lib/panels/registry';
import { registerDefaultPanels } from '$lib/panels/defaultPanels';
import { createWorkspaceLayoutStore } from '$lib/panels/workspaceLayout';
import { leavesOf, splitsOf } from '$lib/panels/layoutTree';
import { WEBVIEW_PANEL_TYPE } from '$lib/panels/ids';
import type { LayoutNode, WorkspaceLayout } from '$lib/panels/types';

const LEAVES = 64;
const ROUNDS = 2000;

function tree(from: number, count: number, depth = 0): LayoutNode {
	if (count === 1) {
		const tabs = [0, 1, 2].map((k) => ({
			id: `t${from}-${k}`,
			panelType: WEBVIEW_PANEL_TYPE,
			panelState: { displayName: `Tab ${from}.${k}`, url: `https://example.test/${from}/${k}` }
		}));
		return { type: 'leaf', id: `p${from}`, tabs, activeTabIndex: 0 };
	}
	const half = count / 2;
	return {
		type: 'split',
		id: `s${from}-${count}`,
		direction: depth % 2 ? 'vertical' : 'horizontal',
		ratio: 0.5,
		first: tree(from, half, depth + 1),
		second: tree(from + half, half, depth + 1)
	};
}

const layout = (): WorkspaceLayout => ({ root: tree(0, LEAVES), focusedPanelId: 'p0', meta: { name: 'bench', createdAt: '2024-01-01T00:00:00.000Z' } });

function medianUs(run: (i: number) => void, before?: (i: number) => void): number {
	const times: number[] = [];
	for (let i = 0; i < ROUNDS; i++) {
		before?.(i);
		const t0 = performance.now();
		run(i);
		times.push((performance.now() - t0) * 1000);
	}
	times.sort((a, b) => a - b);
	return times[Math.floor(times.length / 2)];
}

test('layout edits on a 64-pane tree against a structuredClone of it', () => {
	const registry = new PanelRegistry();
	registerDefaultPanels(registry);
	const store = createWorkspaceLayoutStore({ registry, notify: () => {}, linux: true });
	store.setLayout(layout());
	if (leavesOf(store.get().root).length !== LEAVES) throw new Error('the tree is not 64 panes');
	const last = `p${LEAVES - 1}`;
	const deepSplit = splitsOf(store.get().root).at(-1)!.id;
	const fresh = () => store.setLayout(layout());

	const rows: [string, number][] = [
		['structuredClone of the layout', medianUs(() => void structuredClone(store.get()))],
		['setActiveTab (deepest pane)', medianUs((i) => store.setActiveTab(last, (i % 2) + 1))],
		['resizeSplit (deepest split)', medianUs((i) => store.resizeSplit(deepSplit, i % 2 ? 0.3 : 0.6))],
		['updateTabState (deepest pane)', medianUs((i) => store.updateTabState(`t${LEAVES - 1}-0`, { url: `https://x.test/${i}` }))],
		['addTab (deepest pane)', medianUs(() => void store.addTab(last, WEBVIEW_PANEL_TYPE, { userChose: true }), (i) => i % 50 === 0 && fresh())],
		['moveTabBetweenPanes (first to last)', medianUs(() => store.moveTabBetweenPanes('p0', 't0-1', last), fresh)],
		['splitPanel (deepest pane)', medianUs(() => void store.splitPanel(last, 'horizontal', WEBVIEW_PANEL_TYPE), fresh)],
		['closePanel (deepest pane)', medianUs(() => store.closePanel(last), fresh)]
	];
	const clone = rows[0][1];
	const lines = rows.map(([name, us]) => `${name.padEnd(38)} ${us.toFixed(2).padStart(8)} µs   ratio to clone ${(us / clone).toFixed(2)}`);
	console.log(`\nLayout operations, ${LEAVES} panes of 3 tabs, median of ${ROUNDS}:\n${lines.join('\n')}\n`);
});
