// The deck's clock, choices and sizes: plain functions, so that the element and its tests share them.

export const FPS = 60;
export const ENTRANCE_FRAMES = 96;

export const TIMING = Object.freeze({
	entranceMs: (ENTRANCE_FRAMES / FPS) * 1000,
	captionSwapMs: (ENTRANCE_FRAMES / FPS) * 620,
	exitMs: Object.freeze({ burn: 1900, melt: 1800, vortex: 1500, shatter: 1500 }) as Readonly<Record<string, number>>,
	effectMs: 1500,
	slideMs: 480,
	noneMs: 190,
	effectTailMs: 140,
	forceEndMs: 8000,
	billboardFadeMs: 260
});

/** Exits drawn by the effect shader. */
export const SHADER_EFFECTS = ['burn', 'melt', 'vortex', 'circuit', 'traceslice'] as const;
export type ShaderEffect = (typeof SHADER_EFFECTS)[number];
export type ExitKind = ShaderEffect | 'shatter' | 'slide' | 'none';
export const RANDOM_EXITS = ['burn', 'melt', 'vortex', 'shatter'] as const;

export const isShaderEffect = (kind: string): kind is ShaderEffect => (SHADER_EFFECTS as readonly string[]).includes(kind);

/** Any name the deck does not know leaves as a slide; "random" is resolved before this. */
export function exitKindOf(kind: string): ExitKind {
	if (kind === 'none' || kind === 'shatter' || isShaderEffect(kind)) return kind;
	return 'slide';
}

/** How long an effect exit runs. */
export const effectMs = (kind: string): number => TIMING.exitMs[kind] ?? TIMING.effectMs;

/** The wait after an exit before the next app shows. */
export function exitWait(kind: string, reducedMotion = false): number {
	if (reducedMotion) return 0;
	const k = exitKindOf(kind);
	if (k === 'none') return TIMING.noneMs;
	if (k === 'slide') return TIMING.slideMs;
	return effectMs(k) + TIMING.effectTailMs;
}

/** A random exit, never the same as the previous random pick (`last`, an index into RANDOM_EXITS or -1). */
export function pickRandomExit(last: number, random: () => number = Math.random): number {
	const n = RANDOM_EXITS.length;
	if (last < 0 || last >= n) return Math.min(n - 1, Math.floor(random() * n));
	// One of the other n - 1, evenly.
	const k = Math.min(n - 2, Math.floor(random() * (n - 1)));
	return k >= last ? k + 1 : k;
}

export const ENTRANCES = ['rise', 'glide', 'deal', 'reassemble', 'vortexin', 'burnin', 'rise', 'glide'] as const;
export type EntranceKind = 'rise' | 'glide' | 'deal' | 'reassemble' | 'vortexin' | 'burnin';

/** The entrance app `index` makes under the element's `entrance` attribute. */
export function entranceFor(attr: string, index: number): EntranceKind {
	const name = attr === 'signature' ? ENTRANCES[((index % 8) + 8) % 8] : attr;
	return (['glide', 'deal', 'reassemble', 'vortexin', 'burnin'] as string[]).includes(name) ? (name as EntranceKind) : 'rise';
}

/** The effect an entrance runs backwards, with its duration; null for the posed entrances. */
export function reversedEffect(entrance: EntranceKind): { kind: 'burn' | 'vortex' | 'shatter'; ms: number } | null {
	if (entrance === 'burnin') return { kind: 'burn', ms: effectMs('burn') };
	if (entrance === 'vortexin') return { kind: 'vortex', ms: effectMs('vortex') };
	if (entrance === 'reassemble') return { kind: 'shatter', ms: effectMs('shatter') };
	return null;
}

export interface Layout {
	s: number;
	margin: number;
	gap: number;
	name: number;
	pitch: number;
	nav: number;
	showNav: boolean;
	showPitch: boolean;
}

/** Sizes of the caption and buttons for a stage of this size. */
export function layoutScale(width: number, height: number): Layout {
	const s = Math.min(1.32, Math.max(0.62, width / 300));
	return {
		s,
		margin: Math.max(9, 11 * s),
		gap: 9 * s,
		name: Math.max(11.5, 15.5 * s),
		pitch: Math.max(9.5, 11 * s),
		nav: Math.max(22, 28 * s),
		showNav: !(width < 260 || height < 210),
		showPitch: !(width < 215 || height < 200)
	};
}

/** The k-th retry of a failed image waits 1200 × 1.7^k ms plus up to 400 ms. */
export const retryDelay = (k: number, random: () => number = Math.random): number => 1200 * 1.7 ** k + random() * 400;
export const MAX_RETRIES = 5;

// The camera looks at the slab from a little above (β measured from the zenith, as the engine
// does): from below, the floor pool would be seen edge-on and the reflection would make no sense.
export const SLAB = Object.freeze({ w: 1.6, h: 1, d: 0.045, floorY: -0.62, targetY: -0.13, fov: 0.72, alpha: Math.PI / 2, beta: Math.PI / 2 - 0.3 });

/**
 * The camera distance at which the slab fills 90% of the view in its limiting direction, for a
 * vertical field of view `fov` and this aspect ratio (width / height). The slab's extent is taken
 * about the camera's target (which sits below its centre), and its nearer edge, tilted towards the
 * camera by the camera's elevation, is allowed for.
 */
export function restDistance(aspect: number, fov: number = SLAB.fov, w: number = SLAB.w, h: number = SLAB.h): number {
	const half = Math.tan(fov / 2);
	const a = aspect > 0 && Number.isFinite(aspect) ? aspect : 1;
	const forHeight = (h / 2 + Math.abs(SLAB.targetY)) / (0.9 * half);
	const forWidth = w / 2 / (0.9 * half * a);
	return Math.max(forHeight, forWidth) + (h / 2) * Math.abs(Math.cos(SLAB.beta));
}
export const ZOOM_LIMITS = Object.freeze({ min: 0.18, max: 2.6 });

/** The wiki page of a hero address: its fourth and fifth path segments ("owner/page"), or "". */
export function pageOf(hero: string): string {
	let parts: string[];
	try {
		parts = new URL(hero, 'http://x').pathname.split('/').filter(Boolean);
	} catch {
		return '';
	}
	return parts.length >= 5 ? `${parts[3]}/${parts[4]}` : '';
}

const isWeb = (u: URL) => u.protocol === 'http:' || u.protocol === 'https:';

/**
 * Where a hero image is loaded from: only from the wiki service itself, directly (with a cache
 * breaker) or through the host's relay; anything else is refused (null).
 */
export function imageSource(url: string, base: string, relay: unknown, now: number): string | null {
	if (!base) return null;
	let root: URL;
	let resolved: URL;
	try {
		root = new URL(base.replace(/\/+$/, '') + '/');
		resolved = new URL(url, root);
	} catch {
		return null;
	}
	if (!isWeb(root) || resolved.origin !== root.origin) return null;
	if (typeof relay === 'string' && relay) {
		let r: URL;
		try {
			r = new URL(relay, location.href);
		} catch {
			return null;
		}
		if (!isWeb(r) && r.protocol !== location.protocol) return null;
		return `${relay}?u=${encodeURIComponent(resolved.href)}&cb=${now}`;
	}
	resolved.searchParams.set('cb', String(now));
	return resolved.href;
}

/** The address a slab click opens: the app's wiki page, only as an http(s) address. */
export function wikiPageUrl(base: string, page: string): string | null {
	if (!base || !page) return null;
	try {
		const u = new URL(`${base.replace(/\/+$/, '')}/${page}`);
		return isWeb(u) ? u.href : null;
	} catch {
		return null;
	}
}

/** A cubic ease-out and ease-in over 0..1. */
export const easeOut = (t: number) => 1 - (1 - clamp01(t)) ** 3;
export const easeIn = (t: number) => clamp01(t) ** 3;
export const clamp01 = (t: number) => Math.min(1, Math.max(0, t));

/** The relative positions the watchdog reads to see whether the canvas shows anything. */
export const WATCH_POINTS: ReadonlyArray<readonly [number, number]> = [
	[0.5, 0.5],
	[0.4, 0.45],
	[0.6, 0.55],
	[0.5, 0.4],
	[0.5, 0.6],
	[0.45, 0.55],
	[0.55, 0.45]
];
export const WATCHDOG = Object.freeze({ firstMs: 2600, everyMs: 500, noFrameChecks: 12, paintAttempts: 5, threshold: 8 });

/** Whether any channel of the read pixels is above the threshold (RGBA bytes, four per pixel). */
export const painted = (pixels: ArrayLike<number>): boolean => Array.from(pixels).some((v) => v > WATCHDOG.threshold);

export const invisibleReason = (frames: number) => `GL rendered ${frames} frames but painted nothing (invisible canvas)`;
