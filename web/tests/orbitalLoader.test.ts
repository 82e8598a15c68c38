// The orbital loader page's contract with the pages that frame it: its settings from the page
// global or the query, and input only when armed. The page's own script runs here as the page
// runs it, over a stand-in drawing context (jsdom has no WebGL).
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

const html = readFileSync(join(__dirname, '../static/orbital-loader.html'), 'utf8');
const script = /<script>([\s\S]*?)<\/script>/.exec(html)![1];
const body = /<body>([\s\S]*?)<script>/.exec(html)![1];

type LoaderWindow = Window & {
	__VELK_LOADER_PARAMS?: Record<string, unknown>;
	__VELK_LOADER_INTERACT?: unknown;
	__velkLoaderConfig?: Record<string, unknown>;
	__velkLoaderLoop?: boolean;
};
const w = () => window as LoaderWindow;

// Any drawing call answers; enough for the page to set itself up.
const anything: unknown = new Proxy(function () {}, {
	get: (_t, key) => (key === Symbol.toPrimitive ? () => 1 : anything),
	apply: () => anything,
	set: () => true
});
let frames: ReturnType<typeof vi.fn>;
let withGl = false;

function load(search = ''): Record<string, unknown> {
	history.replaceState(null, '', `/orbital-loader.html${search}`);
	document.head.innerHTML = '<meta name="color-scheme" id="scheme" content="normal">';
	document.body.innerHTML = body;
	new Function(script)();
	return w().__velkLoaderConfig!;
}

beforeEach(() => {
	frames = vi.fn(() => 1);
	vi.stubGlobal('requestAnimationFrame', frames);
	vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockImplementation(() => (withGl ? anything : null) as never);
});
afterEach(() => {
	for (const k of ['__VELK_LOADER_PARAMS', '__VELK_LOADER_INTERACT', '__velkLoaderConfig', '__velkLoaderLoop'] as const) delete w()[k];
	withGl = false;
	vi.useRealTimers();
	vi.unstubAllGlobals();
	vi.restoreAllMocks();
});

describe('the orbital loader page', () => {
	it('is titled "Velk loader" and declares the normal colour scheme', () => {
		expect(/<title>(.*)<\/title>/.exec(html)![1]).toBe('Velk loader');
		load('?cs=dark');
		expect(document.getElementById('scheme')!.getAttribute('content')).toBe('dark');
	});

	it.each([
		['', { mode: 'performance', fps: 60, dpr: 2, seg: 80, aa: 1 }],
		['?mode=performance', { mode: 'performance', fps: 60, dpr: 2, seg: 80, aa: 1 }],
		['?mode=sexy', { mode: 'performance', fps: 60, dpr: 2, seg: 80, aa: 1 }],
		['?mode=lightweight', { mode: 'lightweight', fps: 30, dpr: 1, seg: 48, aa: 0 }],
		['?mode=light', { mode: 'lightweight', fps: 30, dpr: 1, seg: 48, aa: 0 }],
		['?mode=light&fps=90&seg=500&dpr=0&aa=2', { mode: 'lightweight', fps: 90, dpr: 1, seg: 128, aa: 1 }],
		['?mode=fancy', { mode: 'performance', fps: 60, dpr: 2, seg: 80, aa: 1 }]
	])('mode %j gives %j', (search, want) => expect(load(search)).toMatchObject(want));

	it.each([
		['', undefined, undefined, false],
		['?interact=1', undefined, undefined, true],
		['?interact=0', undefined, undefined, false],
		['?interact=yes', undefined, undefined, false],
		['', { interact: 1 }, undefined, true],
		['?interact=1', { interact: 0 }, undefined, false],
		['', undefined, true, true]
	])('interact: query %j, page global %j, armed by the page %j: armed %j', (search, params, global, armed) => {
		if (params) w().__VELK_LOADER_PARAMS = params;
		if (global) w().__VELK_LOADER_INTERACT = global;
		expect(load(search).interact).toBe(armed);
	});

	it.each([
		['', undefined, true],
		['?ov=0', undefined, false],
		['?ov=1', undefined, true],
		['?ov=off', undefined, true],
		['?ov=1', { ov: 0 }, false],
		['?ov=0', { mode: 'light' }, false]
	])('ov: query %j with page global %j: overlay %j', (search, params, on) => {
		if (params) w().__VELK_LOADER_PARAMS = params;
		expect(load(search).ov).toBe(on);
	});

	it.each([
		['?fps=5&speed=1000', { fps: 20, speed: 300 }],
		['?fps=0&speed=1', { fps: 0, speed: 5 }],
		['?margin=-200&logo=150', { margin: -70, logo: 100 }],
		['?bg=transparent', { bg: 'transparent' }],
		['?bg=%2300B8B1', { bg: '#00b8b1' }],
		['?bg=00b8b1', { bg: '#00b8b1' }],
		['?bg=red', { bg: '#0d1117' }],
		['?bg=abc', { bg: '#0d1117' }],
		['?intro=0&emerge=0', { intro: false, emerge: 0 }],
		['', { intro: true, emerge: 1, pt: 5, dt: 1.5, ct: 0.6, st: 1, llead: 0.9, tlead: 0.4, hint: 0, orbit: 0 }]
	])('%j gives %j', (search, want) => expect(load(search)).toMatchObject(want));

	it('a transparent background reaches the page; without WebGL nothing more happens', () => {
		load('?bg=transparent');
		expect(document.body.style.background).toBe('transparent');
		expect(frames).not.toHaveBeenCalled();
	});

	it('runs one loop even when its script runs twice', () => {
		withGl = true;
		load();
		load();
		expect(frames).toHaveBeenCalledTimes(1);
		// Its frames run through whole cycles (emerging, play, morph, sit, back) without fault.
		const frame = frames.mock.calls[0][0] as (now: number) => void;
		for (let t = 0; t < 40_000; t += 16) frame(t);
		expect(frames.mock.calls.length).toBe(1 + 2500);
	});

	it.each([
		['never armed: clicks, the wheel and messages change nothing', '', false],
		['armed: a click arms the wheel and messages change the settings', '?interact=1&hint=1', true]
	])('%s', (_name, search, armed) => {
		vi.useFakeTimers();
		withGl = true;
		const cfg = load(search);
		const hint = document.getElementById('hint')!;
		expect(document.body.classList.contains('armed')).toBe(armed);
		if (armed) expect([hint.hidden, hint.textContent]).toEqual([false, 'click to zoom']);
		document.body.dispatchEvent(new MouseEvent('click', { bubbles: true }));
		expect(document.getElementById('glow')!.classList.contains('on')).toBe(armed);
		if (armed) expect([hint.hidden, hint.textContent]).toEqual([false, 'scroll to zoom']);
		vi.advanceTimersByTime(1400);
		expect(hint.hidden).toBe(true);
		const wheel = new WheelEvent('wheel', { deltaY: 100, cancelable: true });
		window.dispatchEvent(wheel);
		expect(wheel.defaultPrevented).toBe(armed);
		window.dispatchEvent(new MessageEvent('message', { data: { velkLoader: { speed: 200, margin: 20, fps: 3 } } }));
		expect([cfg.speed, cfg.margin, cfg.fps]).toEqual(armed ? [200, 20, 20] : [100, 0, 60]);
		// Leaving the window disarms the wheel.
		document.dispatchEvent(new MouseEvent('mouseout', { relatedTarget: null }));
		expect(document.getElementById('glow')!.classList.contains('on')).toBe(false);
		const again = new WheelEvent('wheel', { deltaY: 100, cancelable: true });
		window.dispatchEvent(again);
		expect(again.defaultPrevented).toBe(false);
	});
});
