import { get } from 'svelte/store';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import {
	addUserApp,
	appPlatforms,
	findManifestCandidates,
	inferGroup,
	linuxRunsBadge,
	mergeApps,
	normaliseRef,
	parseGroups,
	refreshDockManifest,
	resetDockToDefaults,
	resolveDockBlock,
	settingsFrom
} from '$lib/dock/catalogue';
import {
	readinessCommand,
	stepCommand,
	stopAppCommand,
	updateCommand,
	widgetInstallCommand,
	widgetStartCommand,
	widgetStopCommand
} from '$lib/dock/commands';
import { findUrl, normalizeUrl, placeholderUrl, withContextQuery } from '$lib/dock/launcher';
import { railSections, startState, storedPct, syncedAgo } from '$lib/dock/rail';
import { runDockCommand } from '$lib/dock/wire';
import {
	dockApps,
	dockSettings,
	dockWiki,
	resetDockWikiForTest,
	DEFAULT_DOCK_SETTINGS,
	MANIFEST_PATHS_KEY,
	type DockApp
} from '$lib/dock/stores';
import { installMockBridge } from '$lib/testing/mockBridge';
import { readableUrl, resetPortsForTest } from '$lib/stores/portStore';
import { mockHttp } from '$lib/testing/mockHttp';

const WIKI = 'https://wiki.test';
const api = (repo: string, rest = '') => `${WIKI}/api/v1/pages/${repo}${rest}`;
let http: ReturnType<typeof mockHttp>;

beforeEach(() => {
	localStorage.clear();
	resetPortsForTest();
	http = mockHttp();
	vi.stubGlobal('fetch', http.fetch);
	dockApps.set([]);
	dockSettings.set({ ...DEFAULT_DOCK_SETTINGS });
	resetDockWikiForTest();
	vi.spyOn(console, 'warn').mockImplementation(() => {});
	vi.spyOn(console, 'info').mockImplementation(() => {});
});

const app = (id: string, more: Partial<DockApp> = {}): DockApp => ({ id, wiki_repo: `velk/${id}`, ...more });

describe('groups and apps of the curated list', () => {
	it.each([
		['no groups: the four defaults', undefined, ['eda:10', 'browsers:20', 'ai:30', 'other:90']],
		['declared without other gains Other at 9999', [{ id: 'tools', label: 'Tools', order: 5 }], ['tools:5', 'other:9999']],
		['entries without a label are dropped; order defaults to 0', [{ id: 'x' }, { id: 'y', label: 'Y' }], ['y:0', 'other:9999']],
		['sorted by order', [{ id: 'b', label: 'B', order: 7 }, { id: 'other', label: 'Misc', order: 1 }], ['other:1', 'b:7']]
	])('%s', (_name, groups, want) => {
		expect(parseGroups(groups).map((g) => `${g.id}:${g.order}`)).toEqual(want);
	});

	it('a user app whose id or repo is curated is not listed twice', () => {
		const list = mergeApps([app('kicad'), { id: 'bad' }], [app('kicad', { id: 'velk-kicad' }), app('mine')]);
		expect(list.map((a) => [a.id, !!a.userAdded])).toEqual([
			['kicad', false],
			['mine', true]
		]);
	});

	it.each([
		[{ id: 'x', wiki_repo: 'o/x', group: 'tools' }, 'tools'],
		[{ id: 'kicad', wiki_repo: 'o/whatever' }, 'eda'],
		[{ id: 'a', wiki_repo: 'o/my-altium-link' }, 'eda'],
		[{ id: 'b', wiki_repo: 'o/vrix-browser' }, 'browsers'],
		[{ id: 'c', wiki_repo: 'o/gemini-helper' }, 'ai'],
		[{ id: 'd', wiki_repo: 'o/notes' }, 'other']
	])('inferGroup(%j) is %s', (a, want) => {
		expect(inferGroup(a)).toBe(want);
	});

	it.each([
		[{ id: 'x', wiki_repo: 'o/altium-bridge' }, ['windows'], 'runs on Windows'],
		[{ id: 'x', wiki_repo: 'o/fusion360' }, ['windows', 'macos'], 'runs on Windows or macOS'],
		[{ id: 'x', wiki_repo: 'o/x', platforms: ['linux', 'windows'] }, ['linux', 'windows'], ''],
		[{ id: 'x', wiki_repo: 'o/x' }, null, '']
	])('platforms of %j', (a, platforms, badge) => {
		expect(appPlatforms(a)).toEqual(platforms);
		expect(linuxRunsBadge(a, true)).toBe(badge);
	});

	it.each([
		[' /velk/kestrel-app/ ', 'velk/kestrel-app'],
		['kestrel-app', null],
		['a/b/c', null],
		["o/x';rm -rf ~", null]
	])('the reference %j reads as %j', (ref, want) => {
		expect(normaliseRef(ref)).toBe(want);
	});

	it('settings read numbers and booleans only', () => {
		const s = settingsFrom({ 'dock.hover.arm_delay': '900', 'dock.groups.enabled': false, 'dock.ai.open_thread_on_launch': true }, 'https://d');
		expect(s).toMatchObject({ armDelay: 1800, groups: false, aiThreads: true, manifestUrl: 'https://d' });
	});
});

describe('the manifest search', () => {
	const tree: Record<string, { path: string; type: string }[]> = {
		'': [
			{ path: 'src', type: 'tree' },
			{ path: '.hidden', type: 'tree' },
			{ path: 'node_modules', type: 'tree' },
			{ path: 'README.md', type: 'blob' }
		],
		src: [
			{ path: 'src/dockbar.json', type: 'blob' },
			{ path: 'src/deep', type: 'tree' }
		],
		'src/deep': [{ path: 'src/deep/dockbar.json', type: 'blob' }],
		'.hidden': [{ path: '.hidden/dockbar.json', type: 'blob' }]
	};

	it.each([
		['one folder down wins over two down, without listing two down', tree, ['src/dockbar.json'], ['', 'src']],
		[
			'two down is found when one down has none',
			{ '': [{ path: 'a', type: 'tree' }], a: [{ path: 'a/b', type: 'tree' }], 'a/b': [{ path: 'a/b/dockbar.json', type: 'blob' }] },
			['a/b/dockbar.json'],
			['', 'a', 'a/b']
		],
		[
			'three down is never found',
			{ '': [{ path: 'a', type: 'tree' }], a: [{ path: 'a/b', type: 'tree' }], 'a/b': [{ path: 'a/b/c', type: 'tree' }], 'a/b/c': [{ path: 'a/b/c/dockbar.json', type: 'blob' }] },
			[],
			['', 'a', 'a/b']
		]
	])('%s', async (_name, files, want, listed) => {
		const seen: string[] = [];
		const found = await findManifestCandidates(async (folder) => {
			seen.push(folder);
			return (files as Record<string, { path: string; type: string }[]>)[folder] ?? [];
		});
		expect(found).toEqual(want);
		expect(seen).toEqual(listed);
	});

	it('a search that found nothing is not repeated for ten minutes, while package.json is still read', async () => {
		http.on('GET', api('o/x', '/files/dockbar.json'), { status: 404, text: '' });
		http.on('GET', api('o/x', '/files'), []);
		http.on('GET', api('o/x', '/files/package.json'), { dock: { launch: { mode: 'webview' }, health: { url: '/h' } } });
		expect(await resolveDockBlock('o/x')).toEqual({ launch: { mode: 'webview' } });
		expect(JSON.parse(localStorage.getItem(MANIFEST_PATHS_KEY) ?? '{}')['o/x'].path).toBeNull();
		await resolveDockBlock('o/x');
		expect(http.requestsTo(api('o/x', '/files/dockbar.json'))).toHaveLength(1);
		expect(http.requestsTo(api('o/x', '/files/package.json'))).toHaveLength(2);
	});
});

describe('the list, the user apps and the reset', () => {
	it('a fetched list sets groups and apps; a failure keeps the user apps', async () => {
		http.on('GET', `${WIKI}/blob/bootstrap/tessaren-bootstrap/dock/apps.json`, {
			groups: [{ id: 'tools', label: 'Tools', order: 5 }],
			apps: [{ id: 'hello', wiki_repo: 'velk/hello', group: 'tools', launch: { mode: 'webview' } }]
		});
		expect(await refreshDockManifest()).toBe(true);
		const listed = await runDockCommand('list', {});
		expect(listed.groups).toEqual([
			{ id: 'tools', label: 'Tools', order: 5 },
			{ id: 'other', label: 'Other', order: 9999 }
		]);
		expect((listed.apps as { id: string; group: string }[]).map((a) => [a.id, a.group])).toEqual([['hello', 'tools']]);
		expect(await runDockCommand('nope', {})).toEqual({ ok: false, error: "unknown dock action 'nope'" });
	});

	it('adding velk/kestrel-app written loosely adds it under id velk-kestrel-app; a bare slug is refused', async () => {
		http.on('GET', api('velk/kestrel-app'), { page: { title: 'Kestrel', brief: 'Birds.' } });
		http.on('GET', api('velk/kestrel-app', '/stars'), { count: 3 });
		expect(await addUserApp('kestrel-app')).toEqual({ ok: false, message: 'Use owner/slug, e.g. velk/kestrel-app' });
		expect(await addUserApp(' /velk/kestrel-app/ ')).toEqual({ ok: true, message: 'Kestrel added to the dock' });
		expect(get(dockApps).map((a) => [a.id, a.wiki_repo, a.webview?.url])).toEqual([['velk-kestrel-app', 'velk/kestrel-app', `${WIKI}/velk/kestrel-app`]]);
	});

	it('a reset with nothing stored clears nothing', async () => {
		http.on('GET', /apps\.json$/, { apps: [] });
		const r = await resetDockToDefaults();
		expect(r).toEqual({ ok: true, cleared: [], apps: 0 });
	});
});

describe('the wiki the program names', () => {
	const list = (base: string) => `${base}/blob/bootstrap/tessaren-bootstrap/dock/apps.json`;
	it.each([
		['its configured wiki', (b: ReturnType<typeof installMockBridge>) => b.reply('get_wiki_base', 'http://127.0.0.1:9123/'), 'http://127.0.0.1:9123'],
		['the default when the call is refused', (b: ReturnType<typeof installMockBridge>) => b.refuse('get_wiki_base'), WIKI],
		['the default for an answer that is no web address', (b: ReturnType<typeof installMockBridge>) => b.reply('get_wiki_base', 'file:///etc'), WIKI]
	])('inside the shell the list comes from %s, asked once', async (_n, answer, base) => {
		const bridge = installMockBridge();
		try {
			answer(bridge);
			http.on('GET', list(base), { apps: [{ id: 'hello', wiki_repo: 'velk/hello' }] });
			expect(await refreshDockManifest()).toBe(true);
			await refreshDockManifest();
			expect(dockWiki()).toBe(base);
			expect(http.requestsTo(list(base))).toHaveLength(2);
			expect(bridge.callsTo('get_wiki_base')).toHaveLength(1);
		} finally {
			bridge.uninstall();
		}
	});

	it('outside the shell the build default stays and nothing is asked', async () => {
		http.on('GET', list(WIKI), { apps: [] });
		await refreshDockManifest();
		expect(dockWiki()).toBe(WIKI);
		expect(http.requestsTo(list(WIKI))).toHaveLength(1);
	});
});

describe('the rail', () => {
	const apps = [app('b', { order: 2, group: 'eda' }), app('a', { order: 1, featured: true, group: 'eda' }), app('z')];
	const groups = parseGroups(undefined);
	it.each([
		['groups with pins', ['z'], true, ['Pinned:z', 'EDA tools:a,b', 'Other:z']],
		['featured and all', [], false, ['Featured:a', 'All apps:b,z']]
	])('%s', (_n, pins, useGroups, want) => {
		expect(railSections(apps, pins, groups, useGroups).map((s) => `${s.label}:${s.apps.map((a) => a.id).join(',')}`)).toEqual(want);
	});

	it.each([
		[{ firstSession: true, storedCollapsed: true, startCollapsed: true, launchReveal: true }, { collapsed: false, reveal: false }],
		[{ firstSession: false, storedCollapsed: false, startCollapsed: true, launchReveal: true }, { collapsed: true, reveal: true }],
		[{ firstSession: false, storedCollapsed: true, startCollapsed: false, launchReveal: false }, { collapsed: true, reveal: false }],
		[{ firstSession: false, storedCollapsed: false, startCollapsed: false, launchReveal: true }, { collapsed: false, reveal: false }]
	])('start %j', (o, want) => {
		expect(startState(o)).toEqual(want);
	});

	it.each([
		[null, 15],
		['3', 8],
		['55', 40],
		['22.5', 22.5],
		['x', 15]
	])('stored width %j is %d%%', (raw, want) => {
		expect(storedPct(raw)).toBe(want);
	});

	it.each([
		[0, 'never'],
		[30_000, 'just now'],
		[5 * 60_000, '5 min ago'],
		[90 * 60_000, '2 hours ago'],
		[60 * 60_000, '1 hour ago']
	])('synced %d ms ago reads %s', (ago, want) => {
		expect(syncedAgo(ago ? 1_000_000_000 - ago : 0, 1_000_000_000)).toBe(want);
	});
});

describe('addresses', () => {
	it.each([
		['http://localhost:7380/proxy/8765/app?x=1', 'http://127.0.0.1:8765/app?x=1', true],
		['https://ws-1.cloud.example/proxy/3000/', 'http://127.0.0.1:3000/', true],
		['http://localhost:5173/', 'http://127.0.0.1:5173/', false],
		['https://example.com/a', 'https://example.com/a', false]
	])('%s', (found, direct, noted) => {
		const n = normalizeUrl(found);
		expect(n.url).toBe(direct);
		expect(n.note !== null).toBe(noted);
	});

	it('the context query adds only missing pairs; the first URL of the output is found', () => {
		expect(withContextQuery('http://127.0.0.1:1/?a=1', { a: 2, b: 'x y' })).toBe('http://127.0.0.1:1/?a=1&b=x+y');
		expect(findUrl("serving at 'http://127.0.0.1:8000/' now")).toBe('http://127.0.0.1:8000/');
		expect(findUrl('a http://x/1 b http://y/2', 'y/')).toBe('http://y/2');
	});

	it('a health address on this computer is read through the port proxy, any other through the web-view proxy', () => {
		resetPortsForTest();
		expect(readableUrl('http://127.0.0.1:8765/health?x=1')).toBe('http://8765.localhost:47083/health?x=1');
		expect(readableUrl('http://localhost:3000/')).toBe('http://3000.localhost:47083/');
		expect(readableUrl('https://example.com/health')).toBe(
			'http://127.0.0.1:47084/webview-proxy?url=https%3A%2F%2Fexample.com%2Fhealth'
		);
	});

	it('the placeholder address carries its parts encoded, the brief cut at 220', () => {
		const url = new URL(placeholderUrl('http://127.0.0.1:9', { slug: 'dock-a-1', bg: '#0d1117', name: 'A & B', brief: 'x'.repeat(300), say: ['hi'] }));
		expect(url.pathname).toBe('/dock-launch.html');
		expect(url.searchParams.get('name')).toBe('A & B');
		expect(url.searchParams.get('brief')).toHaveLength(220);
		expect(url.searchParams.get('say')).toBe('["hi"]');
	});
});

describe('workspace commands quote every value', () => {
	// Each hostile value must come out of a shell exactly as it went in.
	const hostile = ["it's", '$(touch /tmp/x)', 'a; rm -rf ~', '`id`'];
	const unquote = (command: string, name: string) => {
		const m = new RegExp(`${name}=('(?:[^']|'\\\\'')*')`).exec(command);
		return m ? m[1].slice(1, -1).replaceAll("'\\''", "'") : null;
	};

	it.each(hostile)('launch step with %j in the name, repo and env', (v) => {
		const built = stepCommand(v, v, { MY_VAR: v }, 'serve');
		expect(built.ok).toBe(true);
		if (!built.ok) return;
		expect(unquote(built.command, 'VELK_DOCK_WEBVIEW')).toBe(v);
		expect(unquote(built.command, 'VELK_DOCK_APP')).toBe(v);
		expect(unquote(built.command, 'MY_VAR')).toBe(v);
		expect(built.command.endsWith(' serve')).toBe(true);
		expect(unquote(stopAppCommand(v, 'stop'), 'VELK_DOCK_APP')).toBe(v);
	});

	it.each([
		[() => stepCommand('n', 'o/r', { 'A;B': 'x' }, 'true'), 'context.env: "A;B" is not a variable name'],
		[() => updateCommand("o/r';id"), 'wiki_repo: not owner/slug'],
		[() => readinessCommand("javascript:alert('x')"), 'url: not an http(s) address'],
		[() => widgetInstallCommand('$(id)/x'), 'install: not owner/slug'],
		[() => widgetStartCommand({ key: 'k', slot: 's', port: 80, proxyPort: 1, command: 'x' }), 'launch.port: not a port from 1024 to 65535']
	])('a bad value names its field (%#)', (build, error) => {
		expect(build()).toEqual({ ok: false, error });
	});

	it.each(hostile)('widget start and stop with %j in the key and folder', (v) => {
		const built = widgetStartCommand({ key: v, slot: v, port: 8123, proxyPort: 47083, dir: v, command: 'python3 -m http.server 8123' });
		expect(built.ok).toBe(true);
		if (!built.ok) return;
		expect(unquote(built.command, 'TESSAREN_WIDGET_ID')).toBe(v);
		expect(built.command).not.toContain(`${v}.log`);
		expect(widgetStopCommand(v)).not.toContain(v);
		expect(readinessCommand(`http://127.0.0.1:1/${encodeURIComponent(v)}`).ok).toBe(true);
	});
});
