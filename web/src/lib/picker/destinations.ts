// Where a link can open and which place the browser picker takes by itself: the three places
// inside the application, the user's browser profiles, the stored per-host choices and the
// sign-in checks.
import { asRecord, bool, str, type JsonRecord } from '$lib/bridge/payload';
import { CLAUDE_SIGN_IN_HOSTS } from '$lib/layout/linkOpening';
import { ROUTING_PREFS_KEY } from '$lib/main/routingPrefs';
import { IS_LINUX_HOST } from '$lib/stores/settings';

export interface Profile {
	browser: string;
	dir: string;
	name: string;
	email: string;
	isDefault: boolean;
	avatar?: string;
}

export interface Destination {
	id: string;
	label: string;
	sublabel: string;
	icon: string;
	category: 'internal' | 'native';
	profile?: Profile;
}

export const INTERNAL_DESTINATIONS: readonly Destination[] = Object.freeze([
	{ id: 'tessaren-tab', label: 'Tessaren Webview (wv)', sublabel: 'Open as a webview panel inside Tessaren', icon: 'product', category: 'internal' },
	{
		id: 'webview-window',
		label: 'Tessaren Browser Window (tbw)',
		sublabel: 'A separate window Tessaren manages (WebKitGTK)',
		icon: 'webview',
		category: 'internal'
	},
	{
		id: 'vrix-window',
		label: 'Vrix Browser Window (vrix)',
		sublabel: 'A separate Chrome window vrix manages, on your desktop',
		icon: 'vrix',
		category: 'internal'
	}
] as Destination[]);

export const DEFAULT_BROWSER: Destination = Object.freeze({
	id: 'browser:default:Default',
	label: 'Default browser',
	sublabel: 'Your default browser',
	icon: 'edge',
	category: 'native',
	profile: { browser: 'default', dir: 'Default', name: 'Default browser', email: '', isDefault: true }
}) as Destination;

const BROWSER_ICONS = new Set(['edge', 'firefox', 'brave', 'chrome']);

/** One native destination per profile of GET /browser-profiles. */
export function nativeDestinations(profiles: unknown): Destination[] {
	if (!Array.isArray(profiles)) return [];
	return profiles.flatMap((p) => {
		const r = asRecord(p);
		const browser = str(r, 'browser');
		const dir = str(r, 'dir') || str(r, 'directory') || str(r, 'profileDir');
		if (!browser || !dir) return [];
		const profile: Profile = { browser, dir, name: str(r, 'name') || dir, email: str(r, 'email'), isDefault: bool(r, 'isDefault') };
		if (str(r, 'avatar')) profile.avatar = str(r, 'avatar');
		const kind = (str(r, 'kind') || browser).toLowerCase();
		return [
			{
				id: `browser:${browser}:${dir}`,
				label: profile.name,
				sublabel: profile.email,
				icon: BROWSER_ICONS.has(kind) ? kind : 'chrome',
				category: 'native' as const,
				profile
			}
		];
	});
}

function parse(url: string): URL | null {
	try {
		return new URL(url);
	} catch {
		return null;
	}
}

export const domainOf = (url: string) => parse(url)?.hostname ?? '';

/** The cloud service's own domain, where /oauth/authorize is one of its sign-in pages. */
export const CLOUD_DOMAIN = 'velk.ai';
/** Sign-in hosts of the identity providers (matched as the host or a sub-domain of it). */
export const DESKTOP_SIGN_IN_HOSTS = ['auth.openai.com', 'accounts.google.com', 'kimi.com', 'moonshot.cn', 'accounts.x.ai', 'login.microsoftonline.com', 'login.live.com'];
/** Personal mail providers: a profile with such an address is not the work profile. */
export const PERSONAL_MAIL = ['gmail.com', 'outlook.com', 'hotmail', 'yahoo'];

const underHost = (host: string, root: string) => host === root || host.endsWith('.' + root);
const pathOf = (url: string) => {
	const u = parse(url);
	return u ? u.pathname + u.search + u.hash : url;
};

export function isClaudeLink(url: string): boolean {
	const host = domainOf(url);
	return CLAUDE_SIGN_IN_HOSTS.some((h) => underHost(host, h));
}

export function isClaudeSignIn(url: string): boolean {
	return isClaudeLink(url) && /\/(?:oauth|login|authorize|signin|sign-in|magic-link|sso|cli|cai\/oauth)\b/i.test(pathOf(url));
}

export function isCloudSignIn(url: string): boolean {
	if (isClaudeLink(url)) return false;
	if (url.includes('/auth/intent')) return true;
	return url.includes('/oauth/authorize') && underHost(domainOf(url), CLOUD_DOMAIN);
}

export function isDesktopSignIn(url: string): boolean {
	if (!IS_LINUX_HOST) return false;
	const host = domainOf(url);
	if (DESKTOP_SIGN_IN_HOSTS.some((h) => underHost(host, h))) return true;
	if (url.includes('github.com/login/device')) return true;
	if (/\/oauth2?\/(?:authorize|auth)\b/i.test(pathOf(url))) return true;
	return url.includes('/device');
}

export const isSignInLink = (url: string) => isClaudeSignIn(url) || isCloudSignIn(url) || isDesktopSignIn(url);

export interface StoredChoice {
	destination: string;
	label: string;
}

export function readRoutingPrefs(storage: Pick<Storage, 'getItem'>): Record<string, StoredChoice> {
	try {
		const domains = asRecord(asRecord(JSON.parse(storage.getItem(ROUTING_PREFS_KEY) ?? '{}')).domains);
		const out: Record<string, StoredChoice> = {};
		for (const [host, v] of Object.entries(domains)) {
			const rec = asRecord(v);
			if (str(rec, 'destination')) out[host] = { destination: str(rec, 'destination'), label: str(rec, 'label') };
		}
		return out;
	} catch {
		return {};
	}
}

export function writeRoutingPrefs(storage: Pick<Storage, 'setItem'>, domains: Record<string, StoredChoice>): void {
	try {
		storage.setItem(ROUTING_PREFS_KEY, JSON.stringify({ domains }));
	} catch {
		// storage is best effort
	}
}

export const LAST_AUTH_KEY = 'td-last-auth-browser';

export function workProfile(natives: Destination[]): Destination | undefined {
	const work = natives.find((d) => {
		const email = (d.profile?.email ?? '').toLowerCase();
		return email !== '' && !PERSONAL_MAIL.some((p) => email.includes(p));
	});
	return work ?? natives.find((d) => d.profile?.isDefault) ?? natives[0];
}

export interface DefaultInput {
	url: string;
	trigger: string;
	all: Destination[];
	prefs: Record<string, StoredChoice>;
	bias?: string;
}

export function defaultDestination({ url, trigger, all, prefs, bias }: DefaultInput): Destination | undefined {
	const byId = (id: string | undefined) => (id ? all.find((d) => d.id === id) : undefined);
	const stored = byId(prefs[domainOf(url)]?.destination);
	if (stored) return stored;
	const biased = byId(bias);
	if (biased) return biased;
	const natives = all.filter((d) => d.category === 'native');
	if (isSignInLink(url)) {
		const defaults = natives.filter((d) => d.profile?.isDefault);
		return defaults.find((d) => d.profile?.dir === 'Default') ?? defaults[0] ?? DEFAULT_BROWSER;
	}
	if (trigger === 'new_window_raw' || trigger === 'iframe_window_open') {
		const vrix = byId('vrix-window') ?? workProfile(natives);
		if (vrix) return vrix;
	}
	return workProfile(natives) ?? all[0];
}

const TRIGGERS: Record<string, string> = {
	window_open: 'JavaScript window.open() with features',
	new_window: 'New window request (target="_blank" or window.open)',
	new_window_raw: 'WebView2 NewWindowRequested (raw COM)',
	iframe_window_open: 'Iframe window.open() intercepted by JS shim',
	iframe_postmessage: 'Iframe postMessage fallback',
	target_blank_click: 'Link with target="_blank" (click intercepted)',
	context_menu_picker: 'Right-click → Open with Browser Picker',
	top_level_nav: 'Top-level frame navigation',
	child_frame_nav: 'Child iframe navigation'
};

export const triggerLabel = (trigger: string) => TRIGGERS[trigger] ?? (trigger || 'Unknown');
export const isMoveTrigger = (trigger: string) => trigger.endsWith('-move');

/** How long the link-opened toast stays once the pointer is not on it. */
export const LINK_TOAST_MS = 5500;

/** "Opened <host> in <destination>" of the link-opened toast. */
export function openedText(url: string, label: string, sublabel?: string, native = false): string {
	const host = domainOf(url).replace(/^www\./, '') || 'The link';
	const where = native && sublabel ? `${label} (${sublabel})` : label;
	return `Opened ${host} in ${where}`;
}

/** Whole seconds left of a countdown, as the line shows them. */
export const secondsLeft = (delayMs: number, elapsedMs: number) => Math.max(0, Math.ceil((delayMs - elapsedMs) / 1000));

export type ProfilesAnswer = { natives: Destination[]; bias?: string };

export function readProfilesAnswer(answer: unknown): ProfilesAnswer {
	const rec: JsonRecord = asRecord(answer);
	const bias = str(rec, 'bias');
	return { natives: nativeDestinations(rec.profiles), ...(bias ? { bias } : {}) };
}
