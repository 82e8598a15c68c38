// What the Widgets menu shows: its two tabs (the wiki's curated list and the user's own checkout),
// the rows of the widgets in the Title Bar with their keyboard moves, and the texts of its tips.
import { escapeHtml } from '$lib/richText';
import type { Widget } from './widgets';

export type WidgetTab = 'global' | 'local';
export const TAB_KEY = 'tessaren.widgets.tab';

export function readTab(): WidgetTab {
	try {
		return localStorage.getItem(TAB_KEY) === 'local' ? 'local' : 'global';
	} catch {
		return 'global';
	}
}

export function storeTab(tab: WidgetTab): void {
	try {
		localStorage.setItem(TAB_KEY, tab);
	} catch {
		// the tab holds for this page
	}
}

/** Local holds the checkout's widgets, Global every other. */
export function splitTabs(list: readonly Widget[]): Record<WidgetTab, Widget[]> {
	return { global: list.filter((w) => w.source !== 'checkout'), local: list.filter((w) => w.source === 'checkout') };
}

export const rowLabel = (name: string, index: number, count: number) => `${name}, position ${index + 1} of ${count}. Arrow keys move it.`;

/** Where a key moves the row at `index` of `count` rows; null for other keys and moves off the list. */
export function rowTarget(key: string, index: number, count: number): number | null {
	const to = ({ ArrowUp: index - 1, ArrowLeft: index - 1, ArrowDown: index + 1, ArrowRight: index + 1, Home: 0, End: count - 1 } as Record<string, number>)[key];
	return to === undefined || to < 0 || to >= count || to === index ? null : to;
}

/**
 * The place the dragged item takes among the others: before the first whose midpoint lies beyond
 * the pointer, else at the end. `mids` are the others' midpoints in their order.
 */
export function dropIndex(mids: readonly number[], pointer: number): number {
	const at = mids.findIndex((m) => m > pointer);
	return at < 0 ? mids.length : at;
}

// Two monochrome marks for the AI vendors' usage widgets, in a 16 x 16 box.
export const VENDOR_MARKS: Record<string, string> = {
	claude:
		'M8 1l1.1 4.3L13 3l-2.3 3.9L15 8l-4.3 1.1L13 13l-3.9-2.3L8 15l-1.1-4.3L3 13l2.3-3.9L1 8l4.3-1.1L3 3l3.9 2.3z',
	codex: 'M8 1.5l5.6 3.25v6.5L8 14.5l-5.6-3.25v-6.5zM8 4.2L4.7 6.1v3.8L8 11.8l3.3-1.9V6.1zM8 6.6a1.4 1.4 0 1 1 0 2.8a1.4 1.4 0 1 1 0-2.8z'
};

export function vendorMark(icon: string | undefined): string | null {
	if (!icon?.startsWith('vendor:')) return null;
	return VENDOR_MARKS[icon.slice('vendor:'.length)] ?? null;
}

export const SOURCES_TITLE = 'Where these widgets come from';
export const SOURCES_TIP = {
	html: [
		`<b>${SOURCES_TITLE}</b>`,
		escapeHtml(
			'Each widget is a small live panel shipped by a wiki page. The line under its name is that page, and the icon is the one its manifest (tessaren-widget.json) declares.'
		),
		`<b>Global</b>${escapeHtml(": Velk's curated list on the wiki (velk/tessaren-bootstrap, widgets/widgets.json). Tessaren installs the page's package when you open one.")}`,
		`<b>Local</b>${escapeHtml(': a widget in your own workspace, one you or your AI are building. It shows up here so you can try it before publishing.')}`,
		escapeHtml(
			"Open adds it to the right end of the Title Bar, Close takes it out. Drag the rows under In your Title Bar, or the grip on a widget's left edge in the bar, to change the order. Hover a widget for what it shows."
		)
	].join('<br><br>')
};

export const TAB_TIPS: Record<WidgetTab, { html: string }> = {
	global: {
		html: `<b>Global widgets</b><br>${escapeHtml("Velk's curated list on the wiki. Tessaren installs a widget's package the first time you open it.")}`
	},
	local: {
		html: `<b>Local widgets</b><br>${escapeHtml(
			'Widgets in your own workspace checkout: any repo with a tessaren-widget.json, such as one you or your AI are building. Try it here before you publish it.'
		)}`
	}
};

export const EMPTY_TAB: Record<WidgetTab, string> = {
	local: 'No local widgets. Any repo in your workspace with a tessaren-widget.json shows up here.',
	global: 'No widgets listed yet.'
};

export const pageButtonTitle = (w: Pick<Widget, 'brief'>) =>
	`${w.brief ?? ''} Open this widget's page: what it shows, its manifest and files, and how to make your own.`.trimStart();
