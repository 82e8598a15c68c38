// A web-view tab's addresses and history. Only web pages (http and https) are framed: any other
// scheme, typed or sent by another writer, is refused with NOT_WEB.
export const NOT_WEB = 'Only web addresses open here.';
export const HISTORY_LIMIT = 50;
export const IN_IFRAME = '\0in-iframe';

/** Typed without a scheme it gets https://; empty it is the default page. */
export function normalizeUrl(input: unknown, fallback: string): { url: string; web: boolean } {
	const text = typeof input === 'string' ? input.trim() : '';
	const withScheme = !text ? fallback : /^[a-z][a-z0-9+.-]*:/i.test(text) ? text : `https://${text}`;
	try {
		const u = new URL(withScheme);
		return { url: u.href, web: u.protocol === 'http:' || u.protocol === 'https:' };
	} catch {
		return { url: withScheme, web: false };
	}
}

export function originOf(url: string): string {
	try {
		return new URL(url).origin;
	} catch {
		return '';
	}
}

/** The tab name of a page: its host without a leading "www" label. */
export function hostName(url: string): string {
	try {
		return new URL(url).hostname.replace(/^www\./, '');
	} catch {
		return '';
	}
}

export class WebviewHistory {
	back: string[] = [];
	forward: string[] = [];

	push(url: string): void {
		if (!url) return;
		if (url === IN_IFRAME && this.back.at(-1) === IN_IFRAME) return;
		this.back.push(url);
		if (this.back.length > HISTORY_LIMIT) this.back.shift();
		this.forward = [];
	}

	goBack(current: string): string | undefined {
		const to = this.back.pop();
		if (to !== undefined) {
			this.forward.push(current);
			if (this.forward.length > HISTORY_LIMIT) this.forward.shift();
		}
		return to;
	}

	goForward(current: string): string | undefined {
		const to = this.forward.pop();
		if (to !== undefined) {
			this.back.push(current);
			if (this.back.length > HISTORY_LIMIT) this.back.shift();
		}
		return to;
	}
}

export const PLACEHOLDER_DEFAULT = 'The workspace could not open this app here yet. Tessaren is reading its launch log for the real address.';

/** A workspace placeholder's reason, made plain for the card. */
export function placeholderReasonText(reason: string): string {
	const text = reason.trim();
	if (!text) return PLACEHOLDER_DEFAULT;
	const early = /^(.*?)\s*stopped answering right after start/i.exec(text);
	if (early) return `The app started and then stopped answering. ${early[1].replace(/[\s.]+$/, '')}.`;
	const port = /http:\/\/127\.0\.0\.1:(\d+)\/?\S*.*stopped answering/i.exec(text);
	if (port) {
		return `The app started, but its address was not read correctly (velk-cli read port ${port[1]}). Tessaren is reading the real address from the launch log.`;
	}
	if (/^pkg install failed/i.test(text)) return 'Its package did not install in the workspace. Tessaren is retrying the install to find out why.';
	if (/never printed a served URL/i.test(text)) {
		const log = /(~?\/\S+\.log)\b/.exec(text);
		return `The app started but printed no address to open.${log ? ` Its launch log: ${log[1]}` : ''}`;
	}
	return text;
}

/** True when a tab stands for a workspace app that did not open. */
export function isPlaceholderTab(state: Record<string, unknown>): boolean {
	const name = typeof state.displayName === 'string' ? state.displayName : '';
	return state.placeholder === true || name.endsWith('(not available)') || name.endsWith('(not started)');
}

/** The companion bridge app's state line from GET /vb/health. */
export function bridgeStateText(health: unknown): { text: string; healthy: boolean } {
	if (!health || typeof health !== 'object') return { text: 'Could not read the Velk Bridge state', healthy: false };
	const h = health as Record<string, unknown>;
	const checks = (h.checks && typeof h.checks === 'object' ? h.checks : {}) as Record<string, { ok?: unknown } | undefined>;
	if (h.overall_ok === true) return { text: 'Velk Bridge is running and connected', healthy: true };
	if (checks.process?.ok === false) return { text: 'Velk Bridge is not running', healthy: false };
	if (checks.relay?.ok === false) return { text: 'Velk Bridge is running but not connected to the relay', healthy: false };
	return { text: 'Velk Bridge is not fully healthy', healthy: false };
}
