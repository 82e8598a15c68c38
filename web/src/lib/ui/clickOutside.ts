// Element action: "click_outside" when a pointer goes down outside the node (and, with blur,
// when the window loses focus).
export function clickOutside(node: HTMLElement, params: { blur?: boolean } = {}) {
	let blur = !!params.blur;
	const doc = node.ownerDocument;
	const win = doc.defaultView!;
	const onDown = (ev: Event) => {
		if (ev.target instanceof Node && !node.contains(ev.target)) node.dispatchEvent(new CustomEvent('click_outside'));
	};
	const onBlur = () => {
		if (blur) node.dispatchEvent(new CustomEvent('click_outside'));
	};
	doc.addEventListener('pointerdown', onDown, true);
	win.addEventListener('blur', onBlur);
	return {
		update(next: { blur?: boolean } = {}) {
			blur = !!next.blur;
		},
		destroy() {
			doc.removeEventListener('pointerdown', onDown, true);
			win.removeEventListener('blur', onBlur);
		}
	};
}
