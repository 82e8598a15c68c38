// The root layout's work outside its markup: what happens at creation, on mount and at
// destruction. Every step swallows its own failure; none of them blocks the page.
import { bootWebviewFollow } from '$lib/care/webviewFollow';
import { isInsideShell, listen, windowLabelOrNull, type Unlisten } from '$lib/bridge';
import { controlPost } from '$lib/api/control';
import { initPorts } from '$lib/stores/portStore';
import { getUserSettingOrDefault, hydrateLocalSettings } from '$lib/stores/settings';
// Every page shell loads the public settings before the app starts (/_app/env.js).
import '$lib/env';
import { applySavedColorScheme } from './colorScheme';
import { reportGpu } from './gpuReport';
import { createLinkRouter, type LinkRouter, type WebviewTabHost } from './linkOpening';
import { ackToastEvent, showToastEvent } from './toastEvents';
import { onAiPickRequest } from './aiPick';
import { runUiCommand, syncUiActions } from '$lib/ui/uiActions';
import { classifyWindow, installQuietScroll, type WindowKind } from './windowKind';

export const BUILD_TAG: string = typeof __TD_BUILD_TAG__ === 'string' ? __TD_BUILD_TAG__ : 'td-dev';

type PageGlobals = Window & { __tdBooted?: boolean; __tdBuildVersion?: string };

export interface RootLayoutOptions {
	/** Delay of the one graphics report of the main window. */
	gpuReportDelayMs?: number;
	webviewTabs?: () => WebviewTabHost | null;
}

export interface RootLayout {
	kind: WindowKind;
	links: LinkRouter;
	mount(): Promise<void>;
	destroy(): void;
}

// A setting that cannot be read lets the toast through.
function readSetting(key: string): unknown {
	try {
		return getUserSettingOrDefault(key);
	} catch {
		return true;
	}
}

export function createRootLayout(win: Window, options: RootLayoutOptions = {}): RootLayout {
	const g = win as PageGlobals;
	const doc = win.document;
	const cleanups: (() => void)[] = [];
	let destroyed = false;

	// The native boot watch reloads the main window once when this flag is missing.
	g.__tdBooted = true;

	applySavedColorScheme(doc, () => win.localStorage);

	const kind = classifyWindow(win.location.pathname);
	if (kind.bare) {
		if (kind.title) doc.title = kind.title;
		cleanups.push(installQuietScroll(doc));
	}

	g.__tdBuildVersion = BUILD_TAG;

	// Bare windows have no browser picker: only sign-in approval links go anywhere there.
	const links = createLinkRouter({ doc, webviewTabs: options.webviewTabs, pickerMounted: !kind.bare });
	const onOpenUrl = (ev: Event) => links.openLink((ev as CustomEvent).detail);
	const onOpenUrlForce = (ev: Event) => links.openLinkForced((ev as CustomEvent).detail);
	// "tessaren-dictate" messages are a Windows-only request: ignored on this platform.
	const onMessage = (ev: MessageEvent) => links.onWindowMessage(ev.data);
	win.addEventListener('tessaren-open-url', onOpenUrl);
	win.addEventListener('tessaren-open-url-force', onOpenUrlForce);
	win.addEventListener('message', onMessage);
	cleanups.push(() => {
		win.removeEventListener('tessaren-open-url', onOpenUrl);
		win.removeEventListener('tessaren-open-url-force', onOpenUrlForce);
		win.removeEventListener('message', onMessage);
	});

	const unlisteners: Unlisten[] = [];
	const subscribe = async (name: string, fn: (payload: unknown) => void) => {
		const stop = await listen(name, (ev) => fn(ev.payload));
		if (destroyed) stop();
		else unlisteners.push(stop);
	};

	async function mount(): Promise<void> {
		if (kind.annotateWindow) return;

		const gpuTimer = setTimeout(async () => {
			try {
				if ((await windowLabelOrNull()) === 'td') await reportGpu(doc, win.navigator);
			} catch {
				// telemetry is best effort
			}
		}, options.gpuReportDelayMs ?? 5000);
		cleanups.push(() => clearTimeout(gpuTimer));

		if (!kind.settingsWindow) {
			try {
				cleanups.push(hydrateLocalSettings());
			} catch (err) {
				console.warn('[layout] local settings not loaded:', err);
			}
		}

		if (!isInsideShell()) return;
		try {
			await initPorts();
			const label = await windowLabelOrNull();
			await subscribe('browser-open-request', (payload) => {
				if (label === null || label === '' || label === 'td' || label === 'main') {
					links.onBrowserOpenRequest(payload);
				}
			});
			if (label === null || label === 'td') {
				await subscribe('tessaren-ui-command', (payload) => void runUiCommand(payload));
				await subscribe('td-bus-ping', () => void controlPost('/ui/_bus-pong'));
				void syncUiActions();
				bootWebviewFollow();
				await subscribe('td-toast', (payload) => void showToastEvent(payload, readSetting));
				await subscribe('td-toast-ack', (payload) => ackToastEvent(payload));
				if (!kind.settingsWindow && !kind.bare) await subscribe('ai-pick-request', (payload) => onAiPickRequest(payload));
			}
		} catch (err) {
			console.error('[layout] Failed to listen for browser events:', err);
		}
	}

	function destroy(): void {
		destroyed = true;
		for (const stop of unlisteners.splice(0)) stop();
		for (const fn of cleanups.splice(0)) fn();
	}

	return { kind, links, mount, destroy };
}
