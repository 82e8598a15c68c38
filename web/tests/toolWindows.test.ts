import { afterEach, describe, expect, it, vi } from 'vitest';
import { mount, tick, unmount } from 'svelte';
import { mockHttp } from '$lib/testing/mockHttp';
import {
	buildClaudePrompt,
	buildTabs,
	claudeApiExtra,
	CLAUDE_ENDPOINTS,
	CONTROL_ENDPOINTS,
	dangerBadge,
	diagnosticsReport,
	forHost,
	inferCategory,
	menuActionEndpoints,
	mergeManifest,
	searchEndpoints,
	WORKSPACE_ENDPOINTS,
	type Endpoint
} from '$lib/tools/apiCatalogue';
import { checkInternalConflicts, editStatusLabel, scanForConflicts, unknownStatuses, backendReach, type EditPorts } from '$lib/tools/ports';
import { DEFAULT_PORTS, portStore, resetPortsForTest } from '$lib/stores/portStore';
import { get } from 'svelte/store';
import SettingsPortsDialog from '$lib/tools/SettingsPortsDialog.svelte';

// Waits on the condition (a guard against a hang, not a measured wait).
const until = (cond: () => boolean) => vi.waitFor(() => expect(cond()).toBe(true), { timeout: 20000, interval: 5 });

const paths = (list: Endpoint[]) => list.map((e) => `${e.method} ${e.path}`);

describe('the API catalogue on this host', () => {
	it('keeps 39 control routes and none of the routes Linux has not got', () => {
		const shown = forHost(CONTROL_ENDPOINTS);
		expect(CONTROL_ENDPOINTS).toHaveLength(52);
		expect(shown).toHaveLength(39);
		expect(paths(shown)).toContain('GET /health');
		for (const gone of ['GET /cdp-info', 'GET /wsl/status', 'POST /wsl/unregister', 'GET /recording/native/status', 'POST /system/reboot']) {
			expect(paths(shown)).not.toContain(gone);
		}
		expect(new Set(shown.map((e) => e.category))).not.toContain('WSL2 Workspace');
		expect(forHost(WORKSPACE_ENDPOINTS)).toHaveLength(26);
		expect(forHost(CLAUDE_ENDPOINTS)).toHaveLength(49);
	});

	it('merges the manifest: safety onto duplicates, Linux-only skips, new entries sorted with example bodies', () => {
		const { builtIn, additions } = mergeManifest({
			endpoints: [
				{ method: 'post', path: '/setup/virgin-reset', safety: 'catastrophic', safety_note: 'wipes the workspace' },
				{ path: '/wsl/gui' },
				{ method: 'POST', path: '/zeta/do', args: { n: { type: 'number' }, on: { type: 'boolean' }, o: { type: 'object' }, s: { type: 'string' } } },
				{ method: 'POST', path: '/alpha/do', args: {} },
				{ method: 'POST', path: '/alpha/do', description: 'twice' },
				{ path: '/editor/state', description: 'x' },
				{ path: '' }
			]
		});
		const reset = builtIn.find((e) => e.path === '/setup/virgin-reset')!;
		expect(reset).toMatchObject({ safety: 'catastrophic', safety_note: 'wipes the workspace' });
		expect(dangerBadge(reset)).toEqual({ text: 'CATASTROPHIC', tip: 'CATASTROPHIC: wipes the workspace' });
		expect(additions.map((e) => [e.category, e.path, e.exampleBody])).toEqual([
			['Editor State Machine (ESM)', '/editor/state', undefined],
			['More endpoints (live /_manifest)', '/alpha/do', '{}'],
			['More endpoints (live /_manifest)', '/zeta/do', '{"n":0,"on":false,"o":{},"s":""}']
		]);
		expect(mergeManifest('not json').additions).toEqual([]);
	});

	it.each([
		['/editor/x', 'Editor State Machine (ESM)'],
		['/tbw/open', 'tbw Mini-Browser'],
		['/virgin-reset-progress', 'Setup & Workspace'],
		['/open-url', 'Browser Picker & Open'],
		['/query/x', 'Eval & Automation'],
		['/ai-threads/x', 'AI Threads: Tree & Sync'],
		['/claude/x', 'Claude'],
		['/window/close', 'UI Command Bus'],
		['/recording/x', 'Screen Recording'],
		['/other', 'More endpoints (live /_manifest)']
	])('infers the category of %s', (path, category) => expect(inferCategory(path)).toBe(category));

	it('turns UI actions into /ui/invoke cards and fills the tabs', () => {
		const menu = menuActionEndpoints({ body: { actions: [{ id: 'ports.open', label: 'Ports', group: 'nav' }, { id: 'x' }] } });
		expect(menu[0]).toMatchObject({ label: 'Ports', category: 'Velk Menu', exampleBody: '{"id":"ports.open"}' });
		expect(menu[0].description).toBe(
			'Ports (Velk-menu navigation action, id: ports.open). Drives POST /ui/invoke {"id":"ports.open"}: the same code path the real menu item runs, so you never have to screen-click Tessaren\'s own UI.'
		);
		expect(menu[1].description).toContain('(Velk-menu action action, id: x)');
		const merged = [...forHost(CONTROL_ENDPOINTS), ...menu, { ...menu[1], path: '/claude/extra', category: 'Claude' }];
		const tabs = buildTabs(merged, CLAUDE_ENDPOINTS, claudeApiExtra(merged, CLAUDE_ENDPOINTS), WORKSPACE_ENDPOINTS);
		expect(tabs.map((t) => [t.id, t.count])).toEqual([
			['system', 10], ['setup', 12], ['editor', 2], ['browser', 3], ['menu', 2], ['automation', 12], ['claude', 50], ['workspace', 26], ['diagnostics', 16]
		]);
	});

	it('search needs every piece somewhere in the entry', () => {
		const found = paths(searchEndpoints('post tabs', [forHost(CONTROL_ENDPOINTS), CLAUDE_ENDPOINTS, WORKSPACE_ENDPOINTS]));
		expect(found).toContain('POST /workspace/tabs');
		expect(found).toContain('POST /api/workspaces/editor/{owner}/{repo}/current/tabs');
		expect(found).not.toContain('GET /workspace/tabs');
		expect(searchEndpoints('   ', [CONTROL_ENDPOINTS])).toEqual([]);
	});

	it.each([
		[{ method: 'GET', path: '/health', description: 'Says the control API is up.  ' }, '', 'Using the Tessaren control API, says the control API is up. Run this in the terminal and show me the result:\n\nCTRL=$(cat ~/.velk/td-control-url); curl -s "$CTRL/health"'],
		[{ method: 'POST', path: '/ui/invoke', description: '' }, `{"id": "it's"}`, `Using the Tessaren control API, call /ui/invoke. Run this in the terminal and show me the result:\n\nCTRL=$(cat ~/.velk/td-control-url); curl -s -X POST "$CTRL/ui/invoke" -H 'Content-Type: application/json' -d '{"id": "it'\\''s"}'`],
		[{ method: 'GET', path: '/x$(rm -rf ~)', description: 'X.' }, '{}', 'Using the Tessaren control API, x. Run this in the terminal and show me the result:\n\nCTRL=$(cat ~/.velk/td-control-url); curl -s "$CTRL"\'/x$(rm -rf ~)\''],
		[{ method: 'GET', path: '/api/workspaces/editor/{owner}/{repo}/current', description: 'The layout.', port: 'proxy' }, '', 'Using the Tessaren workspace API, the layout (GET /api/workspaces/editor/<owner>/<repo>/current). Use the velk-cli tessaren commands, or run this with the current repo\'s owner/repo filled in:\n\ncurl -s -X GET "$VELK_TESSAREN_URL"\'/api/workspaces/editor/<owner>/<repo>/current\'']
	])('builds the prompt for %o', (e, body, want) => {
		expect(buildClaudePrompt({ port: 'control', category: '', callers: [], ...e } as Endpoint, body)).toBe(want);
	});

	it('writes the diagnostics report', () => {
		const report = diagnosticsReport(
			[{ check: 'relay', ok: false, message: 'down', error: 'refused', fix: 'restart it', duration_ms: 12 }],
			{ passed: 15, failed: 1, total: 16, duration_ms: 900 },
			new Date('2026-01-02T03:04:05Z')
		);
		expect(report).toBe('# Tessaren Diagnostic Report\n\nDate: 2026-01-02T03:04:05.000Z\n\nFAIL relay: down (12ms)\n  Error: refused\n  Fix: restart it\n\nSummary: 15/16 passed in 900ms');
	});
});

describe('the ports editor', () => {
	const base: EditPorts = { control: 47084, proxy: 47083, cdp: 47085, code_server: 7380 };
	it.each([
		['code editor 80', { code_server: 80 }, 'code_server', 'Must be ≥ 1024'],
		['above the range', { proxy: 70000 }, 'proxy', 'Must be ≤ 65535'],
		['two equal ports', { proxy: 47084 }, 'proxy', 'Conflicts with Control API'],
		['two equal ports, the other side', { proxy: 47084 }, 'control', 'Conflicts with Workspace Proxy'],
		['a fine port', {}, 'proxy', '']
	])('%s', (_name, change, key, label) => {
		const ports = { ...base, ...change };
		const statuses = checkInternalConflicts(ports, unknownStatuses());
		expect(editStatusLabel(key as keyof EditPorts, ports, statuses)).toBe(label);
	});

	it('a scan asks only about foreign numbers; the program\'s own ports count as its own', async () => {
		const asked: number[] = [];
		const ports = { ...base, cdp: 50000, code_server: 50001 };
		const live = { ...DEFAULT_PORTS, control: 47084, proxy: 47083 };
		const statuses = await scanForConflicts(ports, unknownStatuses(), live, async (p) => (asked.push(p), p === 50000 ? true : p === 50001 ? false : null));
		expect(asked).toEqual([50000, 50001]);
		expect(statuses).toEqual({ control: 'self', proxy: 'self', cdp: 'ok', code_server: 'conflict' });
		expect(editStatusLabel('control', ports, statuses)).toBe('Active (current)');
		expect(editStatusLabel('code_server', ports, statuses)).toBe('May conflict');
	});

	it.each([
		[{ direct_url: 'http://a', proxied_url: 'http://b' }, 'at http://a (direct, shared localhost) · fallback http://b'],
		[{ proxied_url: 'http://b' }, 'via http://b'],
		[{}, null]
	])('reaches a backend row %o', (urls, want) => {
		const r = backendReach({ service: 's', port: 1, status: 'listening', description: '', ...urls });
		expect(r ? r.lead + (r.strong ?? '') + r.rest : null).toBe(want);
	});
});

describe('the ports window', () => {
	let app: ReturnType<typeof mount> | null = null;
	afterEach(() => {
		if (app) unmount(app);
		app = null;
		resetPortsForTest();
	});
	it('marks conflicts on leaving a field, blocks saving, and saves over HTTP with the message', async () => {
		const http = mockHttp();
		vi.stubGlobal('fetch', http.fetch);
		http.on('GET', '/ports/all', () => ({ ok: true, frontend: [{ service: 'control', port: 47084, status: 'listening', description: 'd' }], backend: [] }));
		http.on('POST', '/ports/set', () => ({ ok: true }));
		app = mount(SettingsPortsDialog, { target: document.body, props: { visible: true, windowed: true } });
		await until(() => document.body.textContent!.includes('No backend ports reported'));
		(document.querySelector('.disclose') as HTMLButtonElement).click();
		await tick();
		const field = (key: string) => document.querySelector(`[data-port-key=${key}] input`) as HTMLInputElement;
		const status = (key: string) => document.querySelector(`[data-port-key=${key}] .status`)!.textContent;
		const save = () => [...document.querySelectorAll('button')].find((b) => b.textContent === 'Save & Restart') as HTMLButtonElement;
		field('proxy').value = '47084';
		field('proxy').dispatchEvent(new Event('input'));
		field('proxy').dispatchEvent(new Event('blur'));
		await tick();
		expect(status('proxy')).toBe('Conflicts with Control API');
		expect(status('control')).toBe('Conflicts with Workspace Proxy');
		expect(save().disabled).toBe(true);
		expect(save().title).toBe('Fix conflicts first');
		field('proxy').value = '48000';
		field('proxy').dispatchEvent(new Event('input'));
		field('proxy').dispatchEvent(new Event('blur'));
		await tick();
		expect(save().disabled).toBe(false);
		save().click();
		await until(() => document.body.textContent!.includes('Saved to ports.json. Restart Tessaren to apply.'));
		expect(http.requestsTo('/ports/set')[0].body).toMatchObject({ proxy: 48000, control: 47084, hostname: 'tessaren.localhost' });
		expect(field('proxy').value).toBe('48000');
	});

	it('keeps talking to the running ports after saving new ones, which only a restart brings', async () => {
		const http = mockHttp();
		vi.stubGlobal('fetch', http.fetch);
		http.on('GET', '/ports/all', () => ({ ok: true, frontend: [{ service: 'control', port: 47084, status: 'listening', description: 'd' }], backend: [] }));
		http.on('POST', '/ports/set', () => ({ ok: true }));
		app = mount(SettingsPortsDialog, { target: document.body, props: { visible: true, windowed: true } });
		await until(() => document.body.textContent!.includes('No backend ports reported'));
		(document.querySelector('.disclose') as HTMLButtonElement).click();
		await tick();
		const field = (key: string) => document.querySelector(`[data-port-key=${key}] input`) as HTMLInputElement;
		field('control').value = '48100';
		field('control').dispatchEvent(new Event('input'));
		field('control').dispatchEvent(new Event('blur'));
		await tick();
		([...document.querySelectorAll('button')].find((b) => b.textContent === 'Save & Restart') as HTMLButtonElement).click();
		await until(() => document.body.textContent!.includes('Saved to ports.json. Restart Tessaren to apply.'));
		expect(http.requestsTo('/ports/set')[0].body).toMatchObject({ control: 48100 });
		// The live lists are read again from the control API that is running, not the saved one.
		await until(() => http.requestsTo('/ports/all').length === 2);
		expect(http.requestsTo('/ports/all').map((r) => new URL(r.url).port)).toEqual(['47084', '47084']);
		expect(get(portStore).control).toBe(47084);
		await until(() => !document.body.textContent!.includes('Refreshing'));
		expect(field('control').value).toBe('48100');
		expect(document.body.textContent).toContain('Saved to ports.json. Restart Tessaren to apply.');
	});

	it('shows the error line and both empty texts when the control API is down', async () => {
		const http = mockHttp();
		vi.stubGlobal('fetch', http.fetch);
		http.fail('GET', '/ports/all');
		app = mount(SettingsPortsDialog, { target: document.body, props: { visible: true, windowed: true } });
		await until(() => document.body.textContent!.includes("Couldn't reach the control API ("));
		expect(document.body.textContent).toContain('No host ports reported.');
		expect(document.body.textContent).toContain('Showing the saved PortConfig only.');
	});
});

describe('the profile form', () => {
	it('sends only what changed and builds its prompt', async () => {
		const { changedFields, formFrom, mentionAt, profilePrompt } = await import('$lib/tools/profile');
		const loaded = formFrom({ display_name: 'Ada', bio: 'math', location: 'London', is_email_public: true });
		expect(changedFields({ ...loaded }, loaded)).toEqual({});
		expect(changedFields({ ...loaded, location: 'Paris' }, loaded)).toEqual({ location: 'Paris' });
		expect(profilePrompt(loaded)).toBe('update my velk profile: my name is "Ada", my bio is "math", I\'m in "London"');
		expect(profilePrompt(formFrom({}))).toBe('update my velk profile: my bio is "<what you do>"');
		expect(mentionAt('hi @or', 6)).toEqual({ start: 3, query: 'or' });
		expect(mentionAt('hi @or ', 7)).toBeNull();
		expect(mentionAt('mail a@b', 8)).toBeNull();
	});
});

describe('the profile dialog', () => {
	it('keeps what is being typed when a focus reloads the profile, and sends only that', async () => {
		const ProfileDialog = (await import('$lib/tools/ProfileDialog.svelte')).default;
		const { user } = await import('$lib/stores/toastStore');
		user.set(null);
		const http = mockHttp();
		vi.stubGlobal('fetch', http.fetch);
		let cloud: Record<string, unknown> = { name: 'ada', display_name: 'Ada', bio: 'math', location: 'London' };
		const patches: unknown[] = [];
		http.on('POST', '/auth/proxy', (req) => {
			const r = req.body as { path: string; method: string; body?: Record<string, unknown> };
			if (r.method === 'PATCH') {
				patches.push(r.body);
				cloud = { ...cloud, ...r.body };
			}
			// An answer with a status member is read as a status and a body, so it goes whole as json.
			return { json: { ok: true, status: 200, data: cloud } };
		});
		const view = mount(ProfileDialog, { target: document.body, props: { windowed: true } }) as { onOpen: () => void };
		const field = (label: string) =>
			[...document.querySelectorAll('label')].find((l) => l.textContent!.startsWith(label))!.querySelector('input, textarea') as HTMLInputElement;
		await until(() => field('Name').value === 'Ada');
		field('Location').value = 'Paris';
		field('Location').dispatchEvent(new Event('input', { bubbles: true }));

		// Meanwhile the profile changed elsewhere; the window gains focus and reloads.
		cloud = { ...cloud, bio: 'physics', display_name: 'Ada L.' };
		view.onOpen();
		await until(() => field('Bio').value === 'physics');
		expect(field('Name').value).toBe('Ada L.');
		expect(field('Location').value).toBe('Paris');

		([...document.querySelectorAll('button')].find((b) => b.textContent === 'Update profile') as HTMLButtonElement).click();
		await until(() => patches.length === 1 && document.body.textContent!.includes('Update profile'));
		expect(patches).toEqual([{ location: 'Paris' }]);
		await until(() => field('Location').value === 'Paris' && field('Bio').value === 'physics');
		unmount(view);
	});
});

describe('desktop annotate rules', () => {
	it('reads its query, cycles colours and maps points', async () => {
		const { hintText, nextColour, readParams, snipRegion, toDesktop, toOverlay } = await import('$lib/annotate/desktop');
		expect(readParams(new URLSearchParams('tool=box&mode=auto&color=64ABFF&ox=1920&oy=-40&freeze=1'))).toEqual({
			tool: 'box', quick: true, color: '#64abff', ox: 1920, oy: -40, freeze: true
		});
		expect(readParams(new URLSearchParams('tool=text&color=123456&ox=x'))).toEqual({ tool: 'pen', quick: false, color: '#f85149', ox: 0, oy: 0, freeze: false });
		expect(['#f85149', '#64abff', '#3fb950', '#f5d547', '#8c6bf7', '#e6edf3', '#000'].map(nextColour)).toEqual([
			'#64abff', '#3fb950', '#f5d547', '#8c6bf7', '#f85149', '#f85149', '#f85149'
		]);
		expect(toOverlay(2020, 60, { ox: 1920, oy: -40 }, 2)).toEqual([50, 50]);
		expect(toDesktop({ x: 10.3, y: 5, w: 100, h: 50 }, { ox: 1920, oy: 0 }, 1.5)).toEqual({ x: 1935, y: 8, w: 150, h: 75 });
		expect(snipRegion([100, 100], [108, 300])).toBeNull();
		expect(snipRegion([120, 140], [100, 100])).toEqual({ x: 100, y: 100, w: 20, h: 40 });
		expect(hintText({ drawing: false, freeze: false, armed: false, count: 0, color: '#f85149' })).toBe('Hold Ctrl and drag to draw');
		expect(hintText({ drawing: false, freeze: true, armed: false, count: 2, color: '#3fb950' })).toBe('Drag to draw green  ·  Enter to copy  ·  Esc to cancel');
		expect(hintText({ drawing: false, freeze: false, armed: true, count: 0, color: '#abcdef' })).toBe('Drag to draw color');
	});
});

describe('the mention field', () => {
	it('offers matching organisations, then users after a pause; a blank closes the list; choosing inserts the handle', async () => {
		vi.useFakeTimers();
		const MentionField = (await import('$lib/tools/MentionField.svelte')).default;
		const http = mockHttp();
		vi.stubGlobal('fetch', http.fetch);
		http.on('POST', '/auth/proxy', (req) => {
			const path = (req.body as { path: string }).path;
			if (path === '/user/orgs') return { ok: true, data: { orgs: [{ name: 'orbit', display_name: 'Orbit Labs' }, { name: 'acme', display_name: 'ACME' }, { name: 'zed', display_name: 'Zed Works' }] } };
			return { ok: true, data: { users: [{ name: 'oren', display_name: 'Oren' }] } };
		});
		const app = mount(MentionField, { target: document.body, props: { sources: 'all' } });
		const field = document.querySelector('input') as HTMLInputElement;
		const type = async (text: string) => {
			field.value = text;
			field.setSelectionRange(text.length, text.length);
			field.dispatchEvent(new Event('input', { bubbles: true }));
			await vi.advanceTimersByTimeAsync(0);
		};
		const shown = () => [...document.querySelectorAll('li .handle')].map((e) => e.textContent);
		await type('hi @or');
		await vi.advanceTimersByTimeAsync(300);
		expect(shown()).toEqual(['@orbit', '@zed', '@oren']);
		expect(http.requestsTo('/auth/proxy').map((r) => (r.body as { path: string }).path)).toContain('/users?q=or&limit=6');
		(document.querySelector('li') as HTMLElement).dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
		await vi.advanceTimersByTimeAsync(0);
		expect(field.value).toBe('hi @orbit');
		await type('hi @or ');
		await vi.advanceTimersByTimeAsync(300);
		expect(shown()).toEqual([]);
		unmount(app);
		vi.useRealTimers();
	});
});
