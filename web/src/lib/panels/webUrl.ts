// The address a web-view tab frames: typed without a scheme it gets https://, empty it is the
// default page, and anything but a web page (javascript:, data:, file: ...) is not framed.
export function webUrl(value: unknown, fallback: string): string {
	const text = typeof value === 'string' ? value.trim() : '';
	if (!text) return fallback;
	const withScheme = /^[a-z][a-z0-9+.-]*:/i.test(text) ? text : `https://${text}`;
	try {
		const u = new URL(withScheme);
		return u.protocol === 'http:' || u.protocol === 'https:' ? u.href : 'about:blank';
	} catch {
		return 'about:blank';
	}
}
