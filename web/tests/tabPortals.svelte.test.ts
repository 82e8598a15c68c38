import { flushSync } from 'svelte';
import { afterEach, describe, expect, it } from 'vitest';
import { PanelRegistry } from '$lib/panels/registry';
import { createTabPortals } from '$lib/panels/tabPortals.svelte';
import { createWorkspaceLayoutStore } from '$lib/panels/workspaceLayout';
import UnknownPanel from '$lib/panels/UnknownPanel.svelte';

describe('tab portals of kinds that cannot be drawn', () => {
	afterEach(() => document.body.replaceChildren());

	it.each([
		['a kind registered without a view', 'velk/a1b2c3d4-6666-4000-a000-000000000066', 'Component not found for panel type: velk/a1b2c3d4-6666-4000-a000-000000000066'],
		['a kind not registered', 'velk/a1b2c3d4-9999-4000-a000-000000000099', 'This panel type is not available on Tessaren Desktop'],
		['the 3D editor', 'velk/a1b2c3d4-1111-4000-a000-000000000011', 'The 3D editor is not available on Tessaren Desktop']
	])('%s', (_name, type, text) => {
		const registry = new PanelRegistry();
		registry.register({ id: 'a1b2c3d4-6666-4000-a000-000000000066', creator: 'velk', name: 'Viewless', component: UnknownPanel, categories: ['utility'] });
		// A registration whose view went missing afterwards (a build that dropped its module).
		const def = registry.get('velk/a1b2c3d4-6666-4000-a000-000000000066') as unknown as Record<string, unknown>;
		def.component = undefined;
		const layout = createWorkspaceLayoutStore({ registry, notify: () => {} });
		layout.setLayout({ root: { type: 'leaf', id: 'p1', activeTabIndex: 0, tabs: [{ id: 't1', panelType: type, panelState: {} }] }, focusedPanelId: null });
		const portalHost = document.body.appendChild(document.createElement('div'));
		const overlay = document.body.appendChild(document.createElement('div'));
		const portals = createTabPortals({ layout, registry, portalHost, overlay, workspace: () => document.body });
		flushSync();
		const el = portalHost.querySelector('[data-portal-tab=t1]');
		expect(el?.textContent).toContain(text);
		portals.destroy();
	});
});
