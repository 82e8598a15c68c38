// Element action: drag the node by its handle, kept 4 px inside the window; the position is saved
// under `key` and restored on mount.
export function draggable(node: HTMLElement, options: { handle?: string; key?: string } = {}) {
	const win = node.ownerDocument.defaultView!;
	const clamp = (x: number, y: number) => ({
		x: Math.max(4, Math.min(x, win.innerWidth - node.offsetWidth - 4)),
		y: Math.max(4, Math.min(y, win.innerHeight - node.offsetHeight - 4))
	});
	const moveTo = (x: number, y: number) => {
		const p = clamp(x, y);
		node.style.position = 'fixed';
		node.style.left = `${p.x}px`;
		node.style.top = `${p.y}px`;
		node.style.right = 'auto';
		return p;
	};
	if (options.key) {
		try {
			const saved = JSON.parse(localStorage.getItem(options.key) ?? 'null');
			if (saved && Number.isFinite(saved.x) && Number.isFinite(saved.y)) moveTo(saved.x, saved.y);
		} catch {
			// no saved place
		}
	}
	let start: { px: number; py: number; x: number; y: number } | null = null;
	let last = { x: 0, y: 0 };
	const onDown = (ev: PointerEvent) => {
		if (ev.button !== 0) return;
		const handle = options.handle ? node.querySelector(options.handle) : node;
		if (!handle || !(ev.target instanceof Node) || !handle.contains(ev.target)) return;
		if ((ev.target as Element).closest?.('button, a, input, select, textarea, details')) return;
		const r = node.getBoundingClientRect();
		start = { px: ev.clientX, py: ev.clientY, x: r.left, y: r.top };
		node.setPointerCapture?.(ev.pointerId);
		ev.preventDefault();
	};
	const onMove = (ev: PointerEvent) => {
		if (start) last = moveTo(start.x + ev.clientX - start.px, start.y + ev.clientY - start.py);
	};
	const onUp = () => {
		if (!start) return;
		start = null;
		if (options.key) {
			try {
				localStorage.setItem(options.key, JSON.stringify(last));
			} catch {
				// best effort
			}
		}
	};
	node.addEventListener('pointerdown', onDown);
	node.addEventListener('pointermove', onMove);
	node.addEventListener('pointerup', onUp);
	return {
		destroy() {
			node.removeEventListener('pointerdown', onDown);
			node.removeEventListener('pointermove', onMove);
			node.removeEventListener('pointerup', onUp);
		}
	};
}
