// Tabs drawn highlighted until the user looks: a map of tab id to the time it was alerted.
import { writable } from 'svelte/store';
import { byData } from '$lib/ui/byData';

export const alertedTabs = writable<Map<string, number>>(new Map());
const timers = new Map<string, ReturnType<typeof setTimeout>>();

/** Marks the tab, scrolls it into view at the next frame and clears it after `duration` ms (0: until cleared). */
export function alertTab(tabId: string, duration = 3000): void {
	clearTimeout(timers.get(tabId));
	timers.delete(tabId);
	alertedTabs.update((m) => new Map(m).set(tabId, Date.now()));
	requestAnimationFrame(() => {
		const el = byData(document, 'tab-id', tabId);
		el?.scrollIntoView?.({ behavior: 'smooth', block: 'nearest', inline: 'nearest' });
	});
	if (duration > 0) timers.set(tabId, setTimeout(() => clearTabAlert(tabId), duration));
}

export function clearTabAlert(tabId: string): void {
	clearTimeout(timers.get(tabId));
	timers.delete(tabId);
	alertedTabs.update((m) => {
		if (!m.has(tabId)) return m;
		const next = new Map(m);
		next.delete(tabId);
		return next;
	});
}

export function clearAllTabAlerts(): void {
	for (const t of timers.values()) clearTimeout(t);
	timers.clear();
	alertedTabs.set(new Map());
}
