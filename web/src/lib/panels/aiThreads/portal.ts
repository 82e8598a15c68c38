// Element action: the node lives in the document body while it is shown, so that a menu or a
// popover is not clipped by the panel's scrolling box.
export function toBody(node: HTMLElement) {
	node.ownerDocument.body.appendChild(node);
	return {
		destroy() {
			node.remove();
		}
	};
}
