// The Dock Bar rail's rules that are not drawing: its sections, its width and its start state.
import type { DockApp, DockGroup } from './stores';
import { inferGroup } from './catalogue';

export const RAIL_DEFAULT_PCT = 15;
export const RAIL_MIN_PCT = 8;
export const RAIL_MAX_PCT = 40;
export const RAIL_MAX_PX = 300;
export const WARM_DELAY = 60;
export const EXIT_GRACE = 250;
export const SLIDE_MS = 240;
export const PREVIEW_IN_MS = 220;
export const PREVIEW_OUT_MS = 240;
export const SCRIM_IN_MS = 150;
/** How long the grid counts as scrolling after a scroll (its scrollbar shows meanwhile). */
export const GRID_SCROLL_MS = 650;

/** The preview's scale at transition time t (0..1, u = 1 - t): a short spring that settles at 1. */
export const previewScale = (t: number, u = 1 - t) => 0.88 + 0.12 * (1 - (1 - t) ** 2 * Math.cos(2.2 * u));

export interface RailSection {
	label: string;
	apps: DockApp[];
	separator?: boolean;
}

const byOrder = (a: DockApp, b: DockApp) => (a.order ?? 999) - (b.order ?? 999);

/** Pinned first, then the groups (or Featured and All apps). */
export function railSections(apps: DockApp[], pins: string[], groups: DockGroup[], useGroups: boolean): RailSection[] {
	const sorted = [...apps].sort(byOrder);
	const out: RailSection[] = [];
	const pinned = pins.map((id) => apps.find((a) => a.id === id)).filter((a): a is DockApp => !!a);
	if (pinned.length) out.push({ label: 'Pinned', apps: pinned, separator: true });
	if (useGroups) {
		for (const g of groups) {
			const inGroup = sorted.filter((a) => inferGroup(a) === g.id);
			if (inGroup.length) out.push({ label: g.label, apps: inGroup });
		}
		// An app whose group the list does not declare shows under Other.
		const known = new Set(groups.map((g) => g.id));
		const stray = sorted.filter((a) => !known.has(inferGroup(a)));
		if (stray.length) {
			const other = out.find((s) => s.label === (groups.find((g) => g.id === 'other')?.label ?? 'Other'));
			if (other) other.apps.push(...stray);
			else out.push({ label: 'Other', apps: stray });
		}
	} else {
		const featured = sorted.filter((a) => a.featured);
		if (featured.length) out.push({ label: 'Featured', apps: featured });
		out.push({ label: 'All apps', apps: sorted.filter((a) => !a.featured) });
	}
	return out;
}

export const clampPct = (pct: number) => Math.min(RAIL_MAX_PCT, Math.max(RAIL_MIN_PCT, pct));

export function storedPct(raw: string | null): number {
	const v = Number(raw);
	return raw !== null && Number.isFinite(v) ? clampPct(v) : RAIL_DEFAULT_PCT;
}

/** How the rail starts: the first session ever expanded, later ones by the settings. */
export function startState(o: { firstSession: boolean; storedCollapsed: boolean; startCollapsed: boolean; launchReveal: boolean }) {
	if (o.firstSession) return { collapsed: false, reveal: false };
	const collapsed = o.startCollapsed || o.storedCollapsed;
	return { collapsed, reveal: collapsed && o.launchReveal };
}

/** "Last synced" text. */
export function syncedAgo(last: number, now = Date.now()): string {
	if (!last) return 'never';
	const s = (now - last) / 1000;
	if (s < 60) return 'just now';
	if (s < 3600) return `${Math.floor(s / 60)} min ago`;
	const h = Math.round(s / 3600);
	return h === 1 ? '1 hour ago' : `${h} hours ago`;
}

/** The preview's width and left edge beside a rail whose left edge is at `railLeft`. */
export function previewWidth(windowWidth: number, railWidth: number, railLeft: number): number {
	let w = Math.min(760, Math.max(380, windowWidth * 0.46));
	w = Math.min(Math.max(w, railWidth * 1.5), railWidth * 2);
	return Math.max(0, Math.min(w, railLeft - 18));
}
