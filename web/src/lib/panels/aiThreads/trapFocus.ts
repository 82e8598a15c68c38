// Element action: Tab and Shift+Tab cycle inside the node while it is open, and the first field
// (or button) takes the focus when it opens; the focus goes back where it was when it closes.
const FOCUSABLE = 'button:not([disabled]), [href], input:not([disabled]), select, textarea, [tabindex]:not([tabindex="-1"])';

export function trapFocus(node: HTMLElement, options: { initial?: string } = {}) {
	const before = node.ownerDocument.activeElement;
	const onKey = (ev: KeyboardEvent) => {
		if (ev.key !== 'Tab') return;
		const items = Array.from(node.querySelectorAll<HTMLElement>(FOCUSABLE));
		if (items.length === 0) return ev.preventDefault();
		const first = items[0];
		const last = items[items.length - 1];
		const at = node.ownerDocument.activeElement;
		if (ev.shiftKey && (at === first || !node.contains(at))) {
			ev.preventDefault();
			last.focus();
		} else if (!ev.shiftKey && (at === last || !node.contains(at))) {
			ev.preventDefault();
			first.focus();
		}
	};
	node.addEventListener('keydown', onKey);
	queueMicrotask(() => (node.querySelector<HTMLElement>(options.initial ?? FOCUSABLE) ?? node.querySelector<HTMLElement>(FOCUSABLE))?.focus());
	return {
		destroy() {
			node.removeEventListener('keydown', onKey);
			if (before instanceof HTMLElement && before.isConnected) before.focus();
		}
	};
}
