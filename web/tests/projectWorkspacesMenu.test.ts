import { flushSync, mount, unmount } from 'svelte';
import { afterEach, describe, expect, it, vi } from 'vitest';
import ProjectWorkspacesMenu from '$lib/workspaces/ProjectWorkspacesMenu.svelte';
import { benches, benchesLoading, projectMenuOpen, type Bench } from '$lib/workspaces/benches';
import { wikiBaseUrl } from '$lib/panels/defaults';

const bench = (over: Partial<Bench>): Bench => ({
	identity: 'id', project: null, name: 'bench', path: 'tessaren/workspace.json', dir: '/home/velk/project', source: 'checkout',
	legacy: false, error: null, requires: {}, tabs: 2, panels: [], workspace: {}, slug: null, ...over
});

let app: ReturnType<typeof mount> | null = null;
afterEach(() => {
	if (app) unmount(app);
	app = null;
	projectMenuOpen.set(false);
	benches.set([]);
	benchesLoading.set(false);
	document.body.replaceChildren();
	vi.unstubAllGlobals();
});

describe('project workspaces menu', () => {
	it('a project group links to its wiki page in a new window; the group without a project has no link', () => {
		vi.stubGlobal('fetch', vi.fn().mockRejectedValue(new Error('offline')));
		benches.set([bench({ identity: 'a', project: 'acme/board', name: 'lite', dir: '/home/velk/project/board' }), bench({ identity: 'b', name: 'loose' })]);
		app = mount(ProjectWorkspacesMenu, { target: document.body, props: {} });
		projectMenuOpen.set(true);
		flushSync();
		const links = [...document.querySelectorAll<HTMLAnchorElement>('.td-pw-group a')];
		expect(links.map((a) => [a.getAttribute('href'), a.title, a.target, a.rel])).toEqual([
			[`${wikiBaseUrl()}/acme/board`, 'Open acme/board on the wiki', '_blank', 'noopener noreferrer']
		]);
		expect(document.querySelectorAll('.td-pw-group-head')).toHaveLength(2);
	});

	it('the refresh button is disabled and spins while the list is read', () => {
		vi.stubGlobal('fetch', vi.fn().mockRejectedValue(new Error('offline')));
		benches.set([bench({ identity: 'a', name: 'lite' })]);
		app = mount(ProjectWorkspacesMenu, { target: document.body, props: {} });
		projectMenuOpen.set(true);
		benchesLoading.set(true);
		flushSync();
		const refresh = () => document.querySelector<HTMLButtonElement>('button[title="Look again (checkout and cloud mirror)"]')!;
		expect(refresh().disabled).toBe(true);
		expect(refresh().classList.contains('spinning')).toBe(true);
		benchesLoading.set(false);
		flushSync();
		expect(refresh().disabled).toBe(false);
		expect(refresh().classList.contains('spinning')).toBe(false);
	});
});
