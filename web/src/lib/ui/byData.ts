// The first element whose data attribute equals a value: ids from layouts are opaque texts, so
// they are compared, never put into a selector.
export function byData<T extends Element = HTMLElement>(root: ParentNode, attribute: string, value: string, within = ''): T | null {
	for (const el of root.querySelectorAll<T>(`${within}[data-${attribute}]`)) {
		if (el.getAttribute(`data-${attribute}`) === value) return el;
	}
	return null;
}
