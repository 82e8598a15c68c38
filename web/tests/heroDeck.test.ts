import { afterEach, describe, expect, it, vi } from 'vitest';
import { mockHttp } from '$lib/testing/mockHttp';
import { defineHeroDeck, type HeroDeck } from '../src/herodeck/element';
import {
	RANDOM_EXITS,
	TIMING,
	entranceFor,
	exitWait,
	imageSource,
	layoutScale,
	pageOf,
	painted,
	pickRandomExit,
	restDistance,
	retryDelay,
	reversedEffect,
	wikiPageUrl
} from '../src/herodeck/timing';

type DeckWindow = { __heroWikiBase?: string; __heroImgRelay?: string; __heroDeckApps: () => { slug: string; ready: boolean }[] };
const w = () => window as unknown as DeckWindow;

describe('the hero deck', () => {
	afterEach(() => {
		delete w().__heroWikiBase;
		delete w().__heroImgRelay;
		document.body.innerHTML = '';
		vi.useRealTimers();
	});

	it('times its entrance and caption swap', () => {
		expect(TIMING.entranceMs).toBe(1600);
		expect(TIMING.captionSwapMs).toBeCloseTo(992);
	});

	it.each([
		['burn', 2040],
		['melt', 1940],
		['vortex', 1640],
		['shatter', 1640],
		['circuit', 1640],
		['traceslice', 1640],
		['slide', 480],
		['none', 190],
		['sparkle', 480]
	])('waits after a %s exit %d ms', (kind, wait) => {
		expect(exitWait(kind)).toBe(wait);
		expect(exitWait(kind, true)).toBe(0);
	});

	it('retries a failed image after 1200 × 1.7^k ms plus up to 400 ms', () => {
		expect([0, 1, 4].map((k) => Math.round(retryDelay(k, () => 0)))).toEqual([1200, 2040, 10023]);
		expect(retryDelay(1, () => 0.999)).toBeCloseTo(2040 + 399.6);
	});

	it('never repeats a random exit, and reaches every other one', () => {
		let seed = 7;
		const random = () => ((seed = (seed * 16807) % 2147483647) / 2147483647);
		let last = -1;
		const seen = new Set<string>();
		for (let n = 0; n < 400; n++) {
			const next = pickRandomExit(last, random);
			expect(next).not.toBe(last);
			expect(next).toBeGreaterThanOrEqual(0);
			expect(next).toBeLessThan(RANDOM_EXITS.length);
			seen.add(RANDOM_EXITS[next]);
			last = next;
		}
		expect([...seen].sort()).toEqual(['burn', 'melt', 'shatter', 'vortex']);
		// The edges of the random range.
		for (const r of [0, 0.9999]) for (let l = 0; l < 4; l++) expect(pickRandomExit(l, () => r)).not.toBe(l);
	});

	it.each([
		['rise', 3, 'rise'],
		['glide', 0, 'glide'],
		['sparkle', 0, 'rise'],
		['signature', 0, 'rise'],
		['signature', 2, 'deal'],
		['signature', 3, 'reassemble'],
		['signature', 4, 'vortexin'],
		['signature', 5, 'burnin'],
		['signature', 9, 'glide'],
		['signature', 15, 'glide']
	])('entrance %s for app %d is %s', (attr, index, want) => {
		expect(entranceFor(attr, index)).toBe(want);
	});

	it('runs the burn, vortex and shatter effects backwards for their entrances', () => {
		expect(reversedEffect('burnin')).toEqual({ kind: 'burn', ms: 1900 });
		expect(reversedEffect('vortexin')).toEqual({ kind: 'vortex', ms: 1500 });
		expect(reversedEffect('reassemble')).toEqual({ kind: 'shatter', ms: 1500 });
		expect(reversedEffect('deal')).toBeNull();
	});

	it.each([
		[300, 300, { s: 1, margin: 11, name: 15.5, pitch: 11, nav: 28, showNav: true, showPitch: true }],
		[100, 300, { s: 0.62, margin: 9, name: 11.5, pitch: 9.5, nav: 22, showNav: false, showPitch: false }],
		[600, 205, { s: 1.32, showNav: false, showPitch: true }],
		[250, 250, { showNav: false, showPitch: true }],
		[210, 190, { showNav: false, showPitch: false }],
		[660, 430, { s: 1.32, margin: 14.52, nav: 36.96, showNav: true, showPitch: true }],
		[240, 400, { s: 0.8, showNav: false, showPitch: true }]
	])('lays out a %d × %d stage', (width, height, want) => {
		const got = layoutScale(width, height);
		for (const [k, v] of Object.entries(want)) {
			if (typeof v === 'number') expect(got[k as keyof typeof got], k).toBeCloseTo(v);
			else expect(got[k as keyof typeof got], k).toBe(v);
		}
	});

	it('keeps the slab, about the camera target, at 90% of the view in its limiting direction', () => {
		const half = Math.tan(0.72 / 2);
		// Wide views are limited by the height, narrow ones by the width.
		for (const [aspect, limit] of [
			[2, 'height'],
			[660 / 430, 'height'],
			[1, 'width'],
			[0.6, 'width']
		] as const) {
			const d = restDistance(aspect) - 0.5 * Math.cos(Math.PI / 2 - 0.3);
			const h = (0.5 + 0.13) / (d * half);
			const w = 0.8 / (d * half * aspect);
			expect(Math.max(h, w)).toBeCloseTo(0.9);
			expect(limit === 'height' ? h > w : w > h).toBe(true);
		}
	});

	it.each([
		['/hero/apps/pages/velk/dock', 'velk/dock'],
		['https://wiki.test/hero/apps/pages/velk/wiki?x=1', 'velk/wiki'],
		['/hero/apps', '']
	])('finds the wiki page of %s', (hero, page) => {
		expect(pageOf(hero)).toBe(page);
	});

	it.each([
		['/img/x.png', '', 'http://wiki.test/img/x.png?cb=5'],
		['http://wiki.test/a/b.png?v=2', '', 'http://wiki.test/a/b.png?v=2&cb=5'],
		['https://elsewhere.test/x.png', '', null],
		['//elsewhere.test/x.png', '', null],
		['javascript:alert(1)', '', null],
		['/img/x.png', 'http://127.0.0.1:9/relay', 'http://127.0.0.1:9/relay?u=http%3A%2F%2Fwiki.test%2Fimg%2Fx.png&cb=5'],
		['https://elsewhere.test/x.png', 'http://127.0.0.1:9/relay', null]
	])('loads the hero %s (relay %s) from %s', (url, relay, want) => {
		expect(imageSource(url, 'http://wiki.test/', relay, 5)).toBe(want);
	});

	it('opens only http(s) wiki pages', () => {
		expect(wikiPageUrl('http://wiki.test/', 'velk/dock')).toBe('http://wiki.test/velk/dock');
		expect(wikiPageUrl('javascript:alert(1)//', 'velk/dock')).toBeNull();
		expect(wikiPageUrl('', 'velk/dock')).toBeNull();
		expect(wikiPageUrl('http://wiki.test', '')).toBeNull();
	});

	it('counts a canvas as painted when any channel of the read pixels is above 8', () => {
		expect(painted([0, 0, 0, 0, 8, 8, 8, 8])).toBe(false);
		expect(painted([0, 0, 0, 0, 0, 9, 0, 0])).toBe(true);
	});

	it('lists every app with its ready flag and asks the wiki service for the heroes, without WebGL as a billboard', async () => {
		vi.useFakeTimers();
		vi.stubGlobal('ResizeObserver', class { observe() {} disconnect() {} });
		vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockReturnValue(null);
		const log = vi.spyOn(console, 'log').mockImplementation(() => undefined);
		defineHeroDeck();
		const http = mockHttp();
		vi.stubGlobal('fetch', http.fetch);
		w().__heroWikiBase = 'http://wiki.test';
		http.on('GET', /\/hero$/, (req) => ({ url: req.url.includes('/velk/dock/') ? 'https://elsewhere.test/x.png' : '/img/x.png' }));
		document.body.innerHTML = '<hero-deck start="0" exit="slide"></hero-deck>';
		const apps = w().__heroDeckApps;
		expect(apps()).toHaveLength(11);
		expect(apps().every((a) => a.ready === false)).toBe(true);
		await vi.advanceTimersByTimeAsync(200);
		expect(http.requestsTo('/api/v1/pages/velk/dock/hero')).toHaveLength(1);
		expect(http.requestsTo('/api/v1/pages/velk/threads/hero')).toHaveLength(1);
		expect(log).toHaveBeenCalledWith('[hero-deck] falling back to static billboard:', 'no WebGL');
		const deck = document.querySelector('hero-deck') as unknown as HeroDeck;
		expect(deck.deckState()).toMatchObject({ fallback: true, reason: 'no WebGL', waiting: true, stage: null });
		// The image on another host was refused and is asked for again later.
		await vi.advanceTimersByTimeAsync(2500);
		expect(http.requestsTo('/api/v1/pages/velk/dock/hero')).toHaveLength(2);
	});

	it('holds and releases an exit, and stops its timers when removed', () => {
		vi.stubGlobal('ResizeObserver', class { observe() {} disconnect() {} });
		vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockReturnValue(null);
		vi.spyOn(console, 'log').mockImplementation(() => undefined);
		vi.stubGlobal('fetch', () => Promise.reject(new Error('offline')));
		defineHeroDeck();
		document.body.innerHTML = '<hero-deck></hero-deck>';
		const deck = document.querySelector('hero-deck') as unknown as HeroDeck;
		deck.fxHold('burn', 1.7);
		expect(deck.deckState()).toMatchObject({ frozen: true, held: { kind: 'burn', progress: 1 } });
		deck.fxRelease();
		expect(deck.deckState()).toMatchObject({ frozen: false, held: null });
		// Removal stops its timers.
		const clear = vi.spyOn(globalThis, 'clearInterval');
		deck.remove();
		expect(clear).toHaveBeenCalled();
	});
});
