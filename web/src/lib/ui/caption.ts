// The caption line over the page (for example the narration of an automated walkthrough).
import { writable } from 'svelte/store';

export interface Caption {
	text: string;
	visible: boolean;
	position: string;
	size: string;
}

export const captionStore = writable<Caption>({ text: '', visible: false, position: 'center', size: 'medium' });
let hideTimer: ReturnType<typeof setTimeout> | null = null;

/** Shows a caption for `seconds` (default 30, at most 300; a negative time keeps it until hidden). */
export function showCaption(text: string, seconds = 30, position = 'center', size = 'medium'): void {
	if (hideTimer) clearTimeout(hideTimer);
	hideTimer = null;
	captionStore.set({ text, visible: true, position, size });
	if (seconds >= 0) hideTimer = setTimeout(hideCaption, Math.min(seconds, 300) * 1000);
}

export function hideCaption(): void {
	if (hideTimer) clearTimeout(hideTimer);
	hideTimer = null;
	captionStore.update((c) => ({ ...c, visible: false }));
}
