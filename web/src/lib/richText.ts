// Messages from the native side, the bridge app and agents may carry a little inline markup.
// They are shown by rebuilding an allowlisted DOM: only b, strong, i, em, code and br survive,
// every other element and every attribute is dropped while its text stays (a script's text too,
// shown as plain words: a parsed document runs nothing). Nothing here goes
// through innerHTML of the live page, so no handler, URL or style of the outside text runs.

const INLINE = new Set(['b', 'strong', 'i', 'em', 'code', 'br']);

function rebuild(from: Node, into: Node, doc: Document): void {
	for (const child of Array.from(from.childNodes)) {
		if (child.nodeType === Node.TEXT_NODE) {
			into.appendChild(doc.createTextNode(child.textContent ?? ''));
		} else if (child.nodeType === Node.ELEMENT_NODE) {
			const tag = (child as Element).localName.toLowerCase();
			if (INLINE.has(tag)) {
				const el = doc.createElement(tag);
				if (tag !== 'br') rebuild(child, el, doc);
				into.appendChild(el);
			} else {
				rebuild(child, into, doc);
			}
		}
	}
}

/** The allowlisted copy of `html` as a fragment of `doc`. */
export function richTextFragment(html: string, doc: Document = document): DocumentFragment {
	const frag = doc.createDocumentFragment();
	if (!html) return frag;
	// A parsed document is inert: its images do not load and its scripts do not run.
	const parsed = new DOMParser().parseFromString(`<body>${String(html)}</body>`, 'text/html');
	rebuild(parsed.body, frag, doc);
	return frag;
}

/** Element action: shows `html` as allowlisted rich text; `update` replaces it. */
export function richText(node: HTMLElement, html: string) {
	const render = (value: string) => node.replaceChildren(richTextFragment(value ?? '', node.ownerDocument));
	render(html);
	return { update: render };
}

const ESCAPES: Record<string, string> = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

/** Escapes an outside value before it is put into markup of our own. */
export function escapeHtml(value: unknown): string {
	return String(value ?? '').replace(/[&<>"']/g, (c) => ESCAPES[c]);
}
