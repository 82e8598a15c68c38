// Where a link that wants to leave its page goes: the root layout's part of link opening.
// Links reach the browser picker (its state is the store below; the picker component draws it)
// or, for cloud sign-in approval links, the native side's open-in-profile route directly.
import { writable, get } from 'svelte/store';
import { invoke } from '$lib/bridge';
import { asRecord, bool, optBool, optStr, str } from '$lib/bridge/payload';
import { controlFetch, controlPost } from '$lib/api/control';
import { WEBVIEW_PANEL_TYPE } from '$lib/panels/ids';

export { EDITOR_PANEL_TYPE, WEBVIEW_PANEL_TYPE } from '$lib/panels/ids';

export interface PendingLink {
	url: string;
	trigger: string;
	/** The "fresh window" choice preset by the requester; undefined lets the picker choose. */
	presetFresh?: boolean;
	openId?: string;
	mustShow: boolean;
	pageTitle?: string;
	pageFavicon?: string;
}

export interface BrowserPickerState {
	visible: boolean;
	forced: boolean;
	link: PendingLink | null;
}

export const browserPicker = writable<BrowserPickerState>({ visible: false, forced: false, link: null });

/** The record of the last quiet open, shown by the link-opened toast. */
export interface QuietOpen {
	url: string;
	destination: string;
	label: string;
	sublabel?: string;
	remembered?: boolean;
}
export const linkOpenedToast = writable<QuietOpen | null>(null);

/** The picker's `select` event. */
export interface PickerChoice {
	destination: string;
	profile?: { browser?: unknown; dir?: unknown } | null;
	url: string;
	fresh?: boolean;
}

/**
 * Adds a webview tab to the main page's panel layout. The panel layout registers the real
 * host; without one the root layout points the frame titled "Webview" at the URL.
 */
export interface WebviewTabHost {
	addWebviewTab(tab: { name: string; icon?: string; url: string; panelType: string }): boolean;
}

export const CLAUDE_SIGN_IN_HOSTS = ['claude.ai', 'claude.com'];

function parseUrl(url: string): URL | null {
	try {
		return new URL(url);
	} catch {
		return null;
	}
}

/** A cloud sign-in approval link: a path with /auth/intent or /auth/intents as a whole segment. */
export function isSignInApprovalLink(url: string): boolean {
	const parsed = parseUrl(url);
	const path = parsed ? parsed.pathname : url;
	return /\/auth\/intents?(?:[/?#]|$)/.test(path);
}

function hostOf(url: string): string {
	return parseUrl(url)?.hostname ?? '';
}

function isClaudeSignInHost(host: string): boolean {
	return CLAUDE_SIGN_IN_HOSTS.some((h) => host === h || host.endsWith('.' + h));
}

/** Quotes one word for a POSIX shell: nothing inside can end the quoting. */
export function shellQuote(word: string): string {
	return `'${word.replaceAll("'", `'\\''`)}'`;
}

function isWebUrl(url: string): boolean {
	const p = parseUrl(url);
	return p !== null && (p.protocol === 'http:' || p.protocol === 'https:');
}

export interface OpenUrlDetail {
	url: string;
	trigger?: string;
	shiftHeld: boolean;
}

/** The detail of `tessaren-open-url`: a URL text, a JSON text of an object, or an object. */
export function parseOpenUrlDetail(detail: unknown): OpenUrlDetail {
	if (typeof detail === 'string') {
		try {
			const parsed = JSON.parse(detail);
			if (parsed && typeof parsed === 'object' && typeof parsed.url === 'string') return parseOpenUrlDetail(parsed);
		} catch {
			// a plain URL text
		}
		return { url: detail, shiftHeld: false };
	}
	const rec = asRecord(detail);
	return { url: str(rec, 'url'), trigger: optStr(rec, 'trigger'), shiftHeld: bool(rec, 'shiftHeld') };
}

async function logToNative(text: string): Promise<void> {
	try {
		await invoke('log_frontend_error', { error: text });
	} catch {
		// the log line is best effort
	}
}

export interface LinkRouterOptions {
	now?: () => number;
	webviewTabs?: () => WebviewTabHost | null;
	doc?: Document;
	/** False in windows without the picker (the tool windows). */
	pickerMounted?: boolean;
}

export function createLinkRouter(options: LinkRouterOptions = {}) {
	const now = options.now ?? Date.now;
	const doc = options.doc ?? document;
	const pickerMounted = options.pickerMounted ?? true;
	let lastUrl = '';
	let lastAt = -Infinity;

	/** Shows the picker; the same URL again within 1 s is dropped unless forced. */
	function showBrowserPicker(link: PendingLink, forced: boolean): boolean {
		if (!pickerMounted) return false;
		if (!forced && link.url === lastUrl && now() - lastAt < 1000) return false;
		lastUrl = link.url;
		lastAt = now();
		browserPicker.set({ visible: true, forced, link });
		return true;
	}

	/** The window event `tessaren-open-url`. */
	function openLink(detail: unknown): void {
		const { url, trigger, shiftHeld } = parseOpenUrlDetail(detail);
		if (!url) return;
		if (isSignInApprovalLink(url)) {
			void controlPost('/open-in-profile', { url, browser: 'default', fresh: true, capture_window: true });
			return;
		}
		showBrowserPicker({ url, trigger: trigger ?? '', mustShow: false }, shiftHeld);
	}

	/** The window event `tessaren-open-url-force`. */
	function openLinkForced(detail: unknown): void {
		const { url, trigger } = parseOpenUrlDetail(detail);
		if (url) showBrowserPicker({ url, trigger: trigger ?? '', mustShow: false }, true);
	}

	/** A window message; only `tessaren-open-url` has an effect here. */
	function onWindowMessage(data: unknown): void {
		const rec = asRecord(data);
		if (rec.type !== 'tessaren-open-url') return;
		const url = str(rec, 'url');
		if (!url) return;
		showBrowserPicker(
			{ url, trigger: str(rec, 'trigger', 'iframe_postmessage'), mustShow: false },
			bool(rec, 'shiftHeld')
		);
	}

	/** The native event `browser-open-request`. */
	function onBrowserOpenRequest(payload: unknown): void {
		if (typeof payload === 'string') {
			if (payload) showBrowserPicker({ url: payload, trigger: '', mustShow: false }, false);
			return;
		}
		const rec = asRecord(payload);
		const url = str(rec, 'url');
		if (!url) return;
		showBrowserPicker(
			{
				url,
				trigger: str(rec, 'trigger'),
				presetFresh: optBool(rec, 'fresh'),
				openId: optStr(rec, 'id'),
				mustShow: bool(rec, 'must_show'),
				pageTitle: optStr(rec, 'page_title'),
				pageFavicon: optStr(rec, 'page_favicon')
			},
			bool(rec, 'force')
		);
	}

	function takeOpenId(): string | undefined {
		const state = get(browserPicker);
		const id = state.link?.openId;
		if (state.link && id !== undefined) browserPicker.set({ ...state, link: { ...state.link, openId: undefined } });
		return id;
	}

	function reportOpen(id: string | undefined, url: string, destination: string, fresh: boolean): Promise<void> {
		return controlPost('/browser-picker/opened', {
			id: id ?? null,
			url,
			destination,
			fresh,
			consent_hwnd: null,
			ok: true
		});
	}

	async function openInProfileFallback(url: string, profileDir = 'Default', browser = 'default', fresh?: boolean) {
		const args: Record<string, unknown> = { url, profileDir, browser };
		if (fresh !== undefined) args.fresh = fresh;
		try {
			await invoke('open_in_browser_profile', args);
		} catch (err) {
			console.error('[layout] open_in_browser_profile failed:', err);
		}
	}

	function openInTab(url: string, link: PendingLink | null): void {
		// Only web pages go into the frame: a javascript: or data: URL there would run as this page.
		if (!isWebUrl(url)) {
			console.warn('[layout] not a web address, not opened in a tab:', url);
			return;
		}
		const name = link?.pageTitle?.trim() || hostOf(url).replace(/^www\./, '') || 'Web';
		const host = options.webviewTabs?.() ?? null;
		const added = host?.addWebviewTab({ name, icon: link?.pageFavicon, url, panelType: WEBVIEW_PANEL_TYPE });
		if (added) return;
		const frame = doc.querySelector('iframe[title="Webview"]');
		if (frame instanceof HTMLIFrameElement) frame.src = url;
	}

	/** The picker's `select` event. */
	async function onPickerSelect(choice: PickerChoice): Promise<void> {
		const { destination, url } = choice;
		const fresh = choice.fresh === true;
		await logToNative(`[picker] onProfileSelect dest=${destination} url=${url.slice(0, 60)}`);
		const link = get(browserPicker).link;
		const openId = takeOpenId();
		// Only web addresses go anywhere: a browser or window handed file: or javascript: would act on it.
		if (!isWebUrl(url)) {
			console.warn('[layout] not a web address, not opened:', url);
			return;
		}

		if (destination === 'tessaren-tab') {
			openInTab(url, link);
			await reportOpen(openId, url, destination, fresh);
			return;
		}
		if (destination === 'webview-window') {
			try {
				await invoke('open_webview_window', { url });
			} catch (err) {
				console.error('[layout] WebviewWindow failed:', err);
				await openInProfileFallback(url);
			}
			await reportOpen(openId, url, destination, fresh);
			return;
		}
		if (destination === 'vrix-window') {
			try {
				await invoke('open_in_vrix', { url });
			} catch (err) {
				console.error('[layout] Vrix failed, trying container-exec:', err);
				const request = JSON.stringify({ url, sessionId: 'td-browse', profile: 'td-browse' });
				let ok = false;
				try {
					const res = await controlFetch('/container-exec', {
						command: `velk-bridge-cli browser_open_window ${shellQuote(request)}`
					});
					const answer = asRecord(await res.json().catch(() => ({})));
					ok = res.ok && answer.ok !== false;
				} catch {
					ok = false;
				}
				if (!ok) await openInProfileFallback(url);
			}
			await reportOpen(openId, url, destination, fresh);
			return;
		}

		const profile = asRecord(choice.profile);
		const browser = str(profile, 'browser') || 'default';
		const profileDir = str(profile, 'dir') || 'Default';
		const capture =
			url.includes('/auth/intent') || url.includes('/oauth/authorize') || isClaudeSignInHost(hostOf(url));
		const destText = `browser:${browser}:${profileDir}`;
		await logToNative(
			`[picker] native open-in-profile browser=${browser} dir=${profileDir} fresh=${fresh} capture=${capture}`
		);
		try {
			await controlFetch('/open-in-profile', {
				url,
				profileDir,
				browser,
				fresh,
				capture_window: capture,
				id: openId ?? null,
				destination: destText
			});
		} catch {
			await openInProfileFallback(url, profileDir, browser, fresh);
			await reportOpen(openId, url, destText, fresh);
		}
	}

	/** The picker's `quiet` event: the toast tells where the link went. */
	function onQuietOpen(record: QuietOpen): void {
		linkOpenedToast.set(record);
	}

	/** The toast's `change` event reopens the picker for that URL, forced. */
	function onToastChange(url: string): void {
		linkOpenedToast.set(null);
		showBrowserPicker({ url, trigger: 'toast-change', mustShow: false }, true);
	}

	return {
		showBrowserPicker,
		openLink,
		openLinkForced,
		onWindowMessage,
		onBrowserOpenRequest,
		onPickerSelect,
		onQuietOpen,
		onToastChange
	};
}

export type LinkRouter = ReturnType<typeof createLinkRouter>;
