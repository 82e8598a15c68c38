import { beforeEach, describe, expect, it, vi } from 'vitest';
import { closeLaunchConsole, consoleId, launchConsoleFailed, launchConsoleLog, launchConsoleStatus, launchRecords, openLaunchConsole } from '$lib/dock/launcher';
import { workspaceLayout } from '$lib/panels/workspaceLayout';
import { leavesOf } from '$lib/panels/layoutTree';
import { WEBVIEW_PANEL_TYPE } from '$lib/panels/ids';
import { setEditorBeside } from '$lib/testing/layouts';
import { resetPortsForTest } from '$lib/stores/portStore';
import { mockHttp } from '$lib/testing/mockHttp';

let http: ReturnType<typeof mockHttp>;

// The editor on the left; on the right the Wiki tab's pane, where consoles go.
function layout(): void {
	setEditorBeside({
		left: 'left',
		right: 'wiki-pane',
		tabs: [{ id: 'w', panelType: WEBVIEW_PANEL_TYPE, panelState: { displayName: 'Wiki', url: 'https://wiki.test/' } }]
	});
}

const tabsOf = (pane: string) => leavesOf(workspaceLayout.get().root).find((l) => l.id === pane)?.tabs ?? [];

beforeEach(() => {
	resetPortsForTest();
	http = mockHttp();
	vi.stubGlobal('fetch', http.fetch);
	layout();
});

describe('launch consoles', () => {
	it('open in the Wiki pane, keep their transcript, and close through the layout API or, failing that, locally', async () => {
		expect(consoleId('Set up: Boards & Co')).toBe('console-set-up-boards-co');
		const slug = await openLaunchConsole('Set up: Boards & Co', 'Cloning and building.', 'https://wiki.test/i.png');
		expect(slug).toMatch(/^dock-console-set-up-boards-co-\d+$/);
		// The control API's tab route is not there (404), so the tab went straight into the layout.
		expect(http.requestsTo('/workspace/tabs')[0].body).toMatchObject({ displayName: 'Set up: Boards & Co', panelId: 'wiki-pane' });
		const tab = tabsOf('wiki-pane').find((t) => t.panelState.displayName === 'Set up: Boards & Co');
		expect(JSON.stringify(tab?.panelState)).toContain(`/dock-launch.html?slug=${slug}`);

		launchConsoleStatus(slug!, 'Cloning', 60);
		launchConsoleLog(slug!, '$ git clone');
		launchConsoleFailed(slug!, 'Failed: Cloning');
		const rec = launchRecords.get('console-set-up-boards-co');
		expect(rec).toMatchObject({ status: 'Cloning', console: ['$ git clone'], ok: false, reason: 'Failed: Cloning' });

		http.fail('DELETE', /\/api\/workspaces\/editor\/local\/workspace\/current\/tabs$/);
		await closeLaunchConsole(slug!);
		expect(http.requestsTo(/current\/tabs$/)[0].body).toEqual({ panelId: 'wiki-pane', tabId: tab?.id });
		expect(tabsOf('wiki-pane').map((t) => t.panelState.displayName)).toEqual(['Wiki']);
		expect(tabsOf('left').map((t) => t.panelState.displayName)).toEqual(['VS Code']);
	});

	it('a tab the control API added is not added again while it travels to the page', async () => {
		// The route answers the new tab, without an `ok` member, and the layout stream brings it a
		// moment later.
		http.on('POST', '/workspace/tabs', (req) => {
			const body = req.body as { displayName: string; panelId: string; initialState: Record<string, unknown> };
			setTimeout(() => workspaceLayout.addTab(body.panelId, WEBVIEW_PANEL_TYPE, { displayName: body.displayName, initialState: body.initialState }), 300);
			return { tabId: 't-new', name: body.displayName, active: true, alerting: false };
		});
		const slug = await openLaunchConsole('Set up: Notes', 'Building.', '');
		expect(slug).toMatch(/^dock-console-set-up-notes-\d+$/);
		expect(http.requestsTo('/workspace/tabs')).toHaveLength(1);
		expect(tabsOf('wiki-pane').filter((t) => t.panelState.displayName === 'Set up: Notes')).toHaveLength(1);
	});
});
