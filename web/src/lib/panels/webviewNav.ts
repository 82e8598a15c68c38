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
