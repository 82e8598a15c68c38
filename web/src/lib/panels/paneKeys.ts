// The panel workspace's keys: Ctrl+Shift+F compacts the title bar; Ctrl+B starts a pane command
// that the next key runs (o: next pane, ";": previous pane, x: close the focused pane, c: show or
// hide the chat).
import { globalChatStore } from '$lib/chat/stores';
import { toggleNavMinimized } from '$lib/stores/settings';
import type { WorkspaceLayoutStore } from './workspaceLayout';

function typingIn(target: EventTarget | null): boolean {
	if (!(target instanceof HTMLElement)) return false;
	return target.isContentEditable || target.closest('input, textarea, select, [contenteditable=""], [contenteditable="true"]') !== null;
}

export function installPaneKeys(win: Window, layout: WorkspaceLayoutStore, afterClose: () => void = () => {}): () => void {
	let armed = false;
	const onKey = (ev: KeyboardEvent) => {
		if (armed) {
			if (['Control', 'Shift', 'Alt', 'Meta'].includes(ev.key)) return;
			armed = false;
			ev.preventDefault();
			ev.stopPropagation();
			if (ev.key === 'o') layout.focusNext();
			else if (ev.key === ';') layout.focusPrevious();
			// Ctrl+B alone is this pane prefix, so the chat's Ctrl+B toggle takes the next "c".
			else if (ev.key === 'c') globalChatStore.update((s) => ({ ...s, isVisible: !s.isVisible }));
			else if (ev.key === 'x') {
				const id = layout.get().focusedPanelId;
				if (id) {
					layout.closePanel(id);
					afterClose();
				}
			}
			return;
		}
		if (typingIn(ev.target) || !ev.ctrlKey || ev.altKey || ev.metaKey) return;
		const key = ev.key.toLowerCase();
		if (ev.shiftKey && key === 'f') {
			ev.preventDefault();
			toggleNavMinimized();
		} else if (!ev.shiftKey && key === 'b') {
			ev.preventDefault();
			armed = true;
		}
	};
	win.addEventListener('keydown', onKey, true);
	return () => win.removeEventListener('keydown', onKey, true);
}
