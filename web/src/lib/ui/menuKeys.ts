// Keyboard of a menu (role=menu): the first item takes the focus, arrows, Home and End move
// between the items, Escape closes it and gives the focus back to what opened it.
export interface MenuKeysOptions {
	onclose: () => void;
	/** The element that gets the focus back on Escape (the opener). */
	opener?: HTMLElement | null;
	/** Focus the first item when the menu opens (default true). */
	autofocus?: boolean;
}

const ITEMS = ['menuitem', 'menuitemcheckbox', 'menuitemradio', 'tab'].map((r) => `[role="${r}"]:not([disabled]):not([aria-disabled="true"])`).join(', ');

export function menuItems(menu: HTMLElement): HTMLElement[] {
	return Array.from(menu.querySelectorAll<HTMLElement>(ITEMS));
}

export function menuKeys(menu: HTMLElement, options: MenuKeysOptions) {
	let opts = options;
	const focusAt = (i: number) => {
		const items = menuItems(menu);
		if (items.length === 0) return;
		items[(i + items.length) % items.length].focus();
	};
	const onKey = (ev: KeyboardEvent) => {
		const items = menuItems(menu);
		const at = items.indexOf(document.activeElement as HTMLElement);
		switch (ev.key) {
			case 'ArrowDown':
				ev.preventDefault();
				focusAt(at + 1);
				break;
			case 'ArrowUp':
				ev.preventDefault();
				focusAt(at < 0 ? -1 : at - 1);
				break;
			case 'Home':
				ev.preventDefault();
				focusAt(0);
				break;
			case 'End':
				ev.preventDefault();
				focusAt(-1);
				break;
			case 'Escape':
				ev.preventDefault();
				ev.stopPropagation();
				opts.onclose();
				opts.opener?.focus();
				break;
			case 'Tab':
				opts.onclose();
				break;
		}
	};
	menu.addEventListener('keydown', onKey);
	if (opts.autofocus !== false) queueMicrotask(() => focusAt(0));
	return {
		update(next: MenuKeysOptions) {
			opts = next;
		},
		destroy() {
			menu.removeEventListener('keydown', onKey);
		}
	};
}

/** A box of this size at (x, y), moved to stay `margin` px inside the window. */
export function keepInside(x: number, y: number, width: number, height: number, margin = 4, win: Window = window) {
	return {
		left: Math.max(margin, Math.min(x, win.innerWidth - width - margin)),
		top: Math.max(margin, Math.min(y, win.innerHeight - height - margin))
	};
}
