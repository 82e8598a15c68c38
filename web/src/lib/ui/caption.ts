// The caption line over the page (for example the narration of an automated walkthrough).
import { writable } from 'svelte/store';

export interface Caption {
	text: string;
	visible: boolean;
	position: string;
	size: string;
}

export const CAPTION_DEFAULT_MS = 30000;
export const CAPTION_MAX_MS = 300000;

const store = writable<Caption>({ text: '', visible: false, position: 'center', size: 'medium' });
/** Read-only: showCaption and hideCaption change it. */
export const captionStore = { subscribe: store.subscribe };
let hideTimer: ReturnType<typeof setTimeout> | null = null;

/** How long a caption stays: negative until hidden (null), 0 or no number the default, at most 300 s. */
export function captionMs(duration: unknown): number | null {
	if (typeof duration !== 'number' || Number.isNaN(duration) || duration === 0) return CAPTION_DEFAULT_MS;
	if (duration < 0) return null;
	return Math.min(duration, CAPTION_MAX_MS);
}

/** Shows a caption, replacing any caption and its timer; `duration` in ms. */
export function showCaption(text: string, duration?: number, position = 'center', size = 'medium'): void {
	if (hideTimer) clearTimeout(hideTimer);
	hideTimer = null;
	store.set({ text, visible: true, position: position || 'center', size: size || 'medium' });
	const ms = captionMs(duration);
	if (ms !== null) hideTimer = setTimeout(hideCaption, ms);
}

export function hideCaption(): void {
	if (hideTimer) clearTimeout(hideTimer);
	hideTimer = null;
	store.update((c) => ({ ...c, visible: false }));
}
