// The main page's menu-level UI actions: what an agent or another window can run by id through
// the control API (POST /ui/invoke). The title bar registers them at mount.
import { get } from 'svelte/store';
import { getUserSettingOrDefault, setUserSetting, userSettings, type SettingValue } from '$lib/stores/settings';
import { clearSampleProgress, finishSampleProgress, sampleProgress, startSampleProgress, updateSampleProgress } from '$lib/stores/sampleProgress';
import { asRecord } from '$lib/bridge/payload';
import { EXTERNAL_WEBVIEW_PANEL_TYPE } from '$lib/panels/ids';
import { findLeaf, leavesOf } from '$lib/panels/layoutTree';
import type { WorkspaceLayoutStore } from '$lib/panels/workspaceLayout';
import { projectMenuOpen, widgetMenuOpen } from '$lib/main/stores';
import type { UiAction } from '$lib/ui/uiActions';
import type { Lifecycle } from './lifecycle';
import { onSettingChanged } from './settingChange';

export type NavDialog = 'diskReclaim' | 'profile' | 'orgs' | 'kv' | 'ports' | 'browserPicker';

export interface NavActionContext {
	layout: WorkspaceLayoutStore;
	lifecycle: Lifecycle;
	setVelkMenu(open: boolean): void;
	setProfileMenu(open: boolean): void;
	setSamplesMenu(open: boolean): void;
	setDialog(name: NavDialog, open: boolean): void;
	openSettings(via: string): Promise<void>;
	openPorts(): Promise<void>;
	closePortsWindow(): Promise<void>;
	openApiExplorer(): Promise<void>;
	openProfile(): Promise<void>;
	openOrgs(): void;
	manageAis(): void;
	openVelkBridge(): Promise<void>;
	openWikiPage(which: 'repositories' | 'molecules'): void;
	openForum(): void;
	logout(): Promise<void>;
	reportProblem(): void;
	showSetupPanel(): void;
	virginReset(): void;
	toggleFullscreen(): Promise<unknown>;
	toggleConsole(): Promise<unknown>;
	openDevtools(): Promise<void>;
	win?: Window;
}

export const EXTWV_URL_ERROR = 'extwv.open needs args.url, an http(s) URL';
export const EXTWV_NO_PANE = 'no pane to open the External Webview in';
export const LIGHTBULB_HIDDEN =
	'lightbulb is hidden (tessaren.show_lightbulb=false); the menu cannot render. Enable the setting first (settings.changed with key tessaren.show_lightbulb).';

/** Opens an External Webview tab on an http(s) URL in the focused pane (else the first). */
export function openExternalWebview(layout: WorkspaceLayoutStore, args: Record<string, unknown>) {
	const url = typeof args.url === 'string' ? args.url.trim() : '';
	let parsed: URL | null = null;
	if (/^https?:\/\//i.test(url)) {
		try {
			parsed = new URL(url);
		} catch {
			parsed = null;
		}
	}
	if (!parsed || (parsed.protocol !== 'http:' && parsed.protocol !== 'https:')) throw new Error(EXTWV_URL_ERROR);
	const l = layout.get();
	const pane = (l.focusedPanelId && findLeaf(l.root, l.focusedPanelId)) || leavesOf(l.root)[0];
	if (!pane) throw new Error(EXTWV_NO_PANE);
	const name = parsed.hostname.replace(/^www\./, '');
	const tabId = layout.addTab(pane.id, EXTERNAL_WEBVIEW_PANEL_TYPE, { displayName: name, initialState: { url } });
	if (!tabId) throw new Error(EXTWV_NO_PANE);
	const place = leavesOf(layout.get().root).find((x) => x.tabs.some((t) => t.id === tabId));
	return { ok: true, paneId: place?.id ?? pane.id, tabId, url };
}

function sampleCard(args: Record<string, unknown>): unknown {
	if (typeof args.setup === 'boolean') {
		window.dispatchEvent(new CustomEvent('td-debug-setupglass', { detail: { active: args.setup } }));
		return { ok: true };
	}
	if (args.clear === true) {
		clearSampleProgress();
		return { ok: true };
	}
	if (args.finish && typeof args.finish === 'object') {
		const f = asRecord(args.finish);
		finishSampleProgress(f.ok !== false, typeof f.text === 'string' && f.text ? f.text : 'Done.');
		return { ok: true };
	}
	if (typeof args.label === 'string' && !get(sampleProgress).active) startSampleProgress(args.label);
	updateSampleProgress(args);
	return { ok: true };
}

export function navUiActions(ctx: NavActionContext): UiAction[] {
	const win = ctx.win ?? window;
	const ok = { ok: true };
	const dialog = (name: NavDialog, open: boolean) => () => {
		ctx.setDialog(name, open);
		return ok;
	};
	const dispatch = (name: string, detail?: unknown) => win.dispatchEvent(new CustomEvent(name, { detail }));
	return [
		{ id: 'disk-reclaim.open', label: 'Reclaim disk space', group: 'dialog', description: 'Open the Reclaim disk space dialog: how big the workspace disk file is, how much would come back, and a Reclaim button; while a reclaim runs it shows the steps, the progress bar and the time left.', run: dialog('diskReclaim', true) },
		{ id: 'disk-reclaim.close', label: 'Close Reclaim disk space', group: 'dialog', description: 'Close the Reclaim disk space dialog (a running reclaim keeps going).', run: dialog('diskReclaim', false) },
		{ id: 'extwv.open', label: 'Open an External Webview', group: 'panel', description: 'Open an External Webview (native WebKitGTK) tab on args.url in the focused pane, the same as the Webview\'s "open in External Webview" button. Returns {ok, paneId, tabId, url}. Example args: {"url": "https://example.com"}.', run: (args) => openExternalWebview(ctx.layout, args) },
		{ id: 'project-workspaces.open', label: 'Open Project workspaces menu', group: 'menu', description: 'Open the Project workspaces pulldown next to the Velk logo (benches a project ships; Apply / Unload / Save).', run: () => (projectMenuOpen.set(true), ok) },
		{ id: 'project-workspaces.close', label: 'Close Project workspaces menu', group: 'menu', description: 'Close the Project workspaces pulldown.', run: () => (projectMenuOpen.set(false), ok) },
		{ id: 'velk-menu.open', label: 'Open Velk menu', group: 'menu', description: 'Open the Velk logo dropdown menu (top-left).', run: () => (ctx.setVelkMenu(true), ok) },
		{ id: 'velk-menu.close', label: 'Close Velk menu', group: 'menu', description: 'Close the Velk logo dropdown menu.', run: () => (ctx.setVelkMenu(false), ok) },
		{ id: 'widgets.menu.open', label: 'Open Widgets menu', group: 'menu', description: 'Open the Widgets pulldown in the title bar (tessaren-widget).', run: () => (widgetMenuOpen.set(true), ok) },
		{ id: 'widgets.menu.close', label: 'Close Widgets menu', group: 'menu', description: 'Close the Widgets pulldown.', run: () => (widgetMenuOpen.set(false), ok) },
		{ id: 'report-problem.open', label: 'Report a problem', group: 'menu', description: 'Open the Report a problem dialog (files a wiki issue as the signed-in user with logs attached).', run: () => (ctx.setVelkMenu(false), ctx.reportProblem(), ok) },
		{ id: 'profile-menu.open', label: 'Open profile menu', group: 'menu', description: 'Open the profile/avatar dropdown menu (top-right).', run: () => (ctx.setProfileMenu(true), ok) },
		{ id: 'profile-menu.close', label: 'Close profile menu', group: 'menu', description: 'Close the profile/avatar dropdown menu.', run: () => (ctx.setProfileMenu(false), ok) },
		{
			id: 'samples-menu.open',
			label: 'Open sample prompts menu',
			group: 'menu',
			description: 'Open the lightbulb (sample prompts) menu. Fails honestly when tessaren.show_lightbulb is off: the whole menu is gated behind that flag, so opening cannot render anything.',
			run: () => {
				let on = false;
				try {
					on = getUserSettingOrDefault('tessaren.show_lightbulb') === true;
				} catch {
					on = false;
				}
				if (!on) throw new Error(LIGHTBULB_HIDDEN);
				ctx.setSamplesMenu(true);
				return ok;
			}
		},
		{ id: 'samples-menu.close', label: 'Close sample prompts menu', group: 'menu', description: 'Close the lightbulb (sample prompts) menu.', run: () => (ctx.setSamplesMenu(false), ok) },
		{ id: 'profile.view', label: 'Your profile', group: 'dialog', description: 'Open the native Public profile dialog (name, bio, company, avatar).', run: async () => (await ctx.openProfile(), ok) },
		{ id: 'profile.open', label: 'Open profile dialog', group: 'dialog', description: 'Open the native Public profile dialog.', run: async () => (await ctx.openProfile(), ok) },
		{ id: 'profile.close', label: 'Close profile dialog', group: 'dialog', description: 'Close the Public profile dialog.', run: dialog('profile', false) },
		{ id: 'orgs.open', label: 'Open organizations', group: 'dialog', description: 'Open the native Organizations dialog (your orgs, pending invitations, members).', run: () => (ctx.openOrgs(), ok) },
		{ id: 'orgs.close', label: 'Close organizations', group: 'dialog', description: 'Close the Organizations dialog.', run: dialog('orgs', false) },
		{ id: 'profile.repositories', label: 'My pages', group: 'menu', description: 'Profile menu item: open your wiki author page (pages and repos) in a Tessaren Browser Window.', run: () => (ctx.openWikiPage('repositories'), ok) },
		{ id: 'profile.molecules', label: 'My packages', group: 'menu', description: 'Profile menu item: open your wiki packages page in a Tessaren Browser Window.', run: () => (ctx.openWikiPage('molecules'), ok) },
		{ id: 'profile.keyvalues', label: 'Your cloud key-values', group: 'dialog', description: 'Profile menu item: open the read-only viewer for the key-value pairs stored with your Velk account (desktop.* preferences, container connections, runtime discovery entries).', run: dialog('kv', true) },
		{ id: 'profile.forum', label: 'Forum', group: 'menu', description: 'Profile menu item: open the forum in a Tessaren Browser Window, signed in as this account (single-use browser-session link; plain URL if the mint fails).', run: () => (ctx.openForum(), ok) },
		{ id: 'profile.logout', label: 'Log out', group: 'menu', description: 'Profile menu item: log out of Tessaren.', run: async () => (await ctx.logout(), ok) },
		{ id: 'ports.open', label: 'Open Ports window', group: 'dialog', description: 'Open the Ports window, live host + workspace ports, PortConfig editor.', run: async () => (await ctx.openPorts(), ok) },
		{ id: 'ports.close', label: 'Close Ports window', group: 'dialog', description: 'Close the Ports window (and the legacy in-app dialog).', run: async () => (ctx.setDialog('ports', false), await ctx.closePortsWindow(), ok) },
		{ id: 'settings.open', label: 'Open Settings', group: 'dialog', description: 'Open the Settings window.', run: async () => (await ctx.openSettings('control API: /ui/invoke settings.open'), ok) },
		{ id: 'ai-accounts.open', label: 'Manage AIs', group: 'dialog', description: 'Open the Your AIs dialog over the editor: sign in to Claude Code, Codex or another AI, switch accounts, sign out.', run: () => (ctx.manageAis(), ok) },
		{ id: 'ai-accounts.close', label: 'Close Your AIs', group: 'dialog', description: 'Close the Your AIs dialog (the same as its Close button; records nothing).', run: () => (dispatch('tessaren-ai-accounts-close'), ok) },
		{ id: 'settings.localSnapshot', label: 'Settings snapshot', group: 'settings-bridge', description: 'Return the merged settings map (account + local overrides) for the Settings window to hydrate from.', run: () => ({ ...get(userSettings) }) },
		{
			id: 'settings.saved',
			label: 'Setting saved',
			group: 'settings-bridge',
			description: "The Settings window persisted a value; mirror it into this window's live store and this origin's localStorage (the one boot reads).",
			run: (args) => {
				if (typeof args.key !== 'string' || !args.key) return { ok: false };
				try {
					setUserSetting(args.key, (args.value ?? null) as SettingValue);
				} catch (err) {
					return { ok: false, error: err instanceof Error ? err.message : String(err) };
				}
				return ok;
			}
		},
		{
			id: 'settings.applyScheme',
			label: 'Apply colour scheme',
			group: 'settings-bridge',
			description: 'Repaint this window with a scheme (preview or apply from the Settings window).',
			run: (args) => {
				if (typeof args.scheme !== 'string' || !args.scheme) return { ok: false };
				win.document.documentElement.setAttribute('data-scheme', args.scheme);
				try {
					win.localStorage.setItem('td-color-scheme2', args.scheme);
				} catch {
					// best effort
				}
				return ok;
			}
		},
		{ id: 'debug.splash', label: 'Show the loading splash', group: 'debug', description: 'Force the VS Code pane loading splash (the orbital) for N seconds so it can be debugged: {seconds, message, margin}. seconds:0 hides it.', run: (args) => (dispatch('td-debug-splash', args), ok) },
		{ id: 'debug.loadingScreen', label: 'Show PanelLoadingScreen', group: 'debug', description: 'Render PanelLoadingScreen as a temporary overlay (it has no registered consumer in Tessaren): {seconds, title, message, variant, showLogo, showSpinner}. seconds:0 clears it.', run: (args) => (dispatch('td-debug-loadingscreen', args), ok) },
		{ id: 'debug.sampleCard', label: 'Drive the progress card', group: 'debug', description: 'Show/update the lightbulb progress card for debugging: {label, step, total, text}, {finish:{ok,text}}, {setup:bool}, {clear:true}.', run: sampleCard },
		{ id: 'api-explorer.open', label: 'Open API Explorer', group: 'window', description: 'Open the API Explorer in its own window (browse/document/test Tessaren API endpoints). Replaces the Dev Toolbar.', run: async () => (await ctx.openApiExplorer(), ok) },
		{ id: 'browser-picker.open', label: 'Open Browser Picker Manager', group: 'dialog', description: 'Open the saved browser-choices manager.', run: dialog('browserPicker', true) },
		{ id: 'browser-picker.close', label: 'Close Browser Picker Manager', group: 'dialog', description: 'Close the browser-choices manager.', run: dialog('browserPicker', false) },
		{ id: 'setup-panel.show', label: 'Show Setup Steps panel', group: 'panel', description: 'Open the setup cascade panel.', run: () => (ctx.showSetupPanel(), ok) },
		{ id: 'virgin-reset.open', label: 'Open Virgin Reset', group: 'panel', description: 'Open the setup panel and reveal the Virgin Reset flow.', run: () => (ctx.virginReset(), ok) },
		{ id: 'velk-bridge-cli.open', label: 'Velk Bridge', group: 'window', description: 'Show the embedded Velk Bridge window (the same as Open Velk Bridge in the tray menu).', run: async () => (await ctx.openVelkBridge(), ok) },
		{ id: 'fullscreen.toggle', label: 'Toggle fullscreen', group: 'window', description: 'Enter or exit fullscreen.', run: () => ctx.toggleFullscreen() },
		{ id: 'console.toggle', label: 'Toggle console', group: 'window', description: 'Show/hide the Tessaren debug console window.', run: () => ctx.toggleConsole() },
		{ id: 'container.progress.show', label: 'Show workspace progress', group: 'container', description: 'Reopen the workspace start/stop/restart progress window (including a running image migration) after it was closed. The action keeps running when the window is closed; this brings it back with its log.', run: () => (dispatch('tessaren-container-lifecycle', { action: 'show' }), ok) },
		{ id: 'devtools.open', label: 'Open DevTools', group: 'window', description: 'Open the WebKit Web Inspector.', run: async () => (await ctx.openDevtools(), ok) },
		{ id: 'container.start', label: 'Start workspace', group: 'container', description: 'Start the workspace machine (code-server). Shows the lifecycle progress dialog + state badge.', run: async () => (await ctx.lifecycle.start(), ok) },
		{ id: 'container.stop', label: 'Stop workspace', group: 'container', description: 'Stop the workspace (power off the Velk-Workspace machine).', run: async () => (await ctx.lifecycle.stop(), ok) },
		{ id: 'container.restart', label: 'Restart workspace', group: 'container', description: 'Restart the workspace machine (stop → re-ensure code-server). Shows the spinner + step log.', run: async () => (await ctx.lifecycle.restart(), ok) },
		{ id: 'settings.changed', label: 'Settings changed (internal)', group: 'internal', description: 'Cross-window bridge from the Settings window: apply/demo a changed setting in this window. Internal.', run: (args) => (onSettingChanged(args), ok) }
	];
}

export const BACK_TO_PROJECT_ID = 'editor.back-to-project';
