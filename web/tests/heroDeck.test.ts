import { readFileSync } from 'node:fs';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { mockHttp } from '$lib/testing/mockHttp';

type DeckClass = CustomElementConstructor & {
	timing: { entranceMs: number; captionSwapMs: number };
	exitWait: (kind: string, reduced?: boolean) => number;
	layoutScale: (w: number, h: number) => Record<string, number | boolean>;
	retryDelay: (k: number, random?: () => number) => number;
};

// The bundle is a plain script of the page set; it defines the element once per page.
const source = readFileSync(`${process.cwd()}/static/hero-deck.bundle.js`, 'utf8');
function loadDeck(): DeckClass {
	if (!customElements.get('hero-deck')) new Function(source)();
	return customElements.get('hero-deck') as DeckClass;
}

describe('the hero deck', () => {
	afterEach(() => {
		delete (window as { __heroWikiBase?: string }).__heroWikiBase;
	});

	it('times its entrance, caption swap and exits', () => {
		vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockReturnValue(null);
		const Deck = loadDeck();
		expect(Deck.timing.entranceMs).toBe(1600);
		expect(Deck.timing.captionSwapMs).toBeCloseTo(992);
		expect(
			['burn', 'melt', 'vortex', 'shatter', 'circuit', 'slide', 'none', 'sparkle'].map((k) => Deck.exitWait(k))
		).toEqual([2040, 1940, 1640, 1640, 1640, 480, 190, 480]);
		expect(Deck.exitWait('burn', true)).toBe(0);
		expect([0, 1, 4].map((k) => Math.round(Deck.retryDelay(k, () => 0)))).toEqual([1200, 2040, 10023]);
	});

	it.each([
		[300, 300, { s: 1, margin: 11, name: 15.5, pitch: 11, nav: 28, showNav: true, showPitch: true }],
		[100, 300, { s: 0.62, margin: 9, name: 11.5, pitch: 9.5, nav: 22, showNav: false, showPitch: false }],
		[600, 205, { s: 1.32, showNav: false, showPitch: true }],
		[240, 400, { s: 0.8, showNav: false, showPitch: true }]
	])('lays out a %d × %d stage', (w, h, want) => {
		expect(loadDeck().layoutScale(w, h)).toMatchObject(want);
	});

	it('lists every app with its ready flag and asks the wiki service for the first hero, without WebGL as a billboard', async () => {
		vi.useFakeTimers();
		vi.stubGlobal('ResizeObserver', class { observe() {} disconnect() {} });
		vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockReturnValue(null);
		const log = vi.spyOn(console, 'log').mockImplementation(() => undefined);
		loadDeck();
		const http = mockHttp();
		vi.stubGlobal('fetch', http.fetch);
		(window as { __heroWikiBase?: string }).__heroWikiBase = 'http://wiki.test';
		http.on('GET', /\/hero$/, (req) => ({ url: req.url.includes('/velk/dock/') ? 'https://elsewhere.test/x.png' : '/img/x.png' }));
		document.body.innerHTML = '<hero-deck start="0" exit="slide"></hero-deck>';
		const apps = (window as unknown as { __heroDeckApps: () => { slug: string; ready: boolean }[] }).__heroDeckApps;
		expect(apps()).toHaveLength(11);
		expect(apps().every((a) => a.ready === false)).toBe(true);
		await vi.advanceTimersByTimeAsync(200);
		expect(http.requestsTo('/api/v1/pages/velk/dock/hero')).toHaveLength(1);
		expect(log).toHaveBeenCalledWith('[hero-deck] falling back to static billboard:', 'no WebGL');
		vi.useRealTimers();
	});
});
