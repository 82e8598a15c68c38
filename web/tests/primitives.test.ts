import { flushSync, mount, unmount } from 'svelte';
import { get } from 'svelte/store';
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { afterEach, describe, expect, it, vi } from 'vitest';
import ConfirmDialog from '$lib/components/ConfirmDialog.svelte';
import PanelLoadingScreen from '$lib/components/PanelLoadingScreen.svelte';
import AnnotateOverlay from '$lib/annotate/AnnotateOverlay.svelte';
import { bboxOf, startAnnotate, annotateState, type Stroke } from '$lib/ui/annotate';
import { confirmDialogStore, showConfirm } from '$lib/ui/confirm';
import { parseReadmeWithUrls } from '$lib/ui/readme';
import { escapeHtml, placeTooltip, tooltip } from '$lib/ui/tooltip';
import { getDefaultToolFromMap, setDefaultToolForSection, toolGroupDefaults } from '$lib/ui/toolGroups';

const mounted: ReturnType<typeof mount>[] = [];
afterEach(() => {
	for (const c of mounted.splice(0)) unmount(c);
	confirmDialogStore.set(null);
});

describe('window annotate toolbar', () => {
	it('names every tool with the tip that says how it is used', () => {
		vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockReturnValue(null);
		mounted.push(mount(AnnotateOverlay, { target: document.body.appendChild(document.createElement('div')) }));
		startAnnotate('text', 'multi');
		flushSync();
		const buttons = [...document.querySelectorAll('[role=toolbar] button')].filter((b) => b.textContent?.trim());
		const row = buttons.slice(0, 5).map((b) => [b.textContent?.trim(), b.getAttribute('title')]);
		expect(row.map(([label]) => label)).toEqual(['Pen', 'Arrow', 'Box', 'Text', 'Snip']);
		expect(row[3][1]).toBe('Drop a short text note. Click where the note should start, type, press Enter.');
		expect(row[4][1]).toBe('Capture exactly a region: drag a marquee and it is copied to your clipboard the moment you release.');
		expect(row[0][1]).toMatch(/^Draw freehand\. With Auto on, the capture fires/);
		annotateState.set({ open: false, tool: 'pen', mode: 'auto', seq: 0 });
		vi.restoreAllMocks();
	});
});

describe('tooltip placement', () => {
	const tip = { width: 100, height: 30 };
	it.each([
		['room above', { left: 500, top: 300, width: 40, height: 20 }, { left: 470, top: 264, above: true }],
		['near the top edge', { left: 500, top: 10, width: 40, height: 20 }, { left: 470, top: 36, above: false }],
		['near the right edge', { left: 1000, top: 300, width: 20, height: 20 }, { left: 916, top: 264, above: true }],
		['near the left edge', { left: 0, top: 300, width: 20, height: 20 }, { left: 8, top: 264, above: true }]
	])('%s', (_n, anchor, expected) => {
		expect(placeTooltip(anchor, tip, 1024, 768)).toEqual(expected);
	});
});

describe('capture box of strokes', () => {
	const pen = (pts: [number, number][]): Stroke => ({ tool: 'pen', color: '#f85149', pts });
	it.each([
		['one short pen stroke', [pen([[200, 200], [210, 200]])], { x: 152, y: 152, w: 106, h: 96 }],
		['clamped to the canvas', [pen([[10, 10], [20, 20]])], { x: 0, y: 0, w: 68, h: 68 }],
		['a text note', [{ tool: 'text', color: '#fff', pts: [[100, 100]], text: 'abcd' } as Stroke], { x: 52, y: 34, w: 134, h: 120 }],
		['no strokes', [], null],
		['a canvas too small', [pen([[5, 5]])], null]
	])('%s', (name, strokes, expected) => {
		const small = name === 'a canvas too small';
		expect(bboxOf(strokes, small ? 20 : 800, small ? 20 : 600)).toEqual(expected);
	});

	it('an unknown tool starts the pen in auto mode', () => {
		startAnnotate('laser', 'weird');
		expect(get(annotateState)).toMatchObject({ open: true, tool: 'pen', mode: 'auto' });
	});
});

describe('README rendering', () => {
	it.each([
		['![a](docs/a.png)', 'src="/api/orvane/read-file/o/r/latest/docs/a.png"'],
		['![a](./b.png)', 'src="/api/orvane/read-file/o/r/latest/b.png"'],
		['![a](/c.png)', 'src="/api/orvane/read-file/o/r/latest/c.png"'],
		['![a](https://x.test/a.png)', 'src="https://x.test/a.png"'],
		['[doc](guide/setup.md)', 'href="/api/orvane/read-file/o/r/latest/guide/setup.md"'],
		['[section](#usage)', 'href="#usage"'],
		['[dir](guide/setup)', 'href="guide/setup"'],
		['<video src="v.mp4"></video>', 'preload="auto"']
	])('%s', (md, fragment) => {
		expect(parseReadmeWithUrls(md, 'o', 'r')).toContain(fragment);
	});

	it.each([
		['<iframe src="https://evil.test" allow="camera" sandbox></iframe>', /iframe|allow|sandbox/],
		['<img src="javascript:alert(1)" onerror="x()">', /javascript|onerror/],
		['<video src="file:///etc/passwd"></video>', /file:/],
		['<img src="data:text/html;base64,PHNjcmlwdD4=">', /data:text/]
	])('drops %s', (md, bad) => {
		expect(parseReadmeWithUrls(md, 'o', 'r')).not.toMatch(bad);
	});
});

describe('loading screen', () => {
	it.each([
		['error', '', 'rgb(244, 67, 54)'],
		['default', '', 'rgb(0, 184, 177)'],
		['warning', '#123456', 'rgb(18, 52, 86)']
	])('variant %s with icon colour %j', (variant, iconColor, colour) => {
		const target = document.body.appendChild(document.createElement('div'));
		mounted.push(mount(PanelLoadingScreen, { target, props: { variant: variant as 'error', iconColor, icon: 'mdi:web', title: 'T', message: 'M' } }));
		flushSync();
		const icon = target.querySelector<HTMLElement>('.icon')!;
		expect(icon.style.color).toBe(colour);
		expect(icon.getAttribute('style')).toMatch(/background: (#[0-9a-f]{6}1a|rgba\()/);
		expect(target.querySelector(`.panel-loading-content.${variant}`)).not.toBeNull();
	});
});

describe('confirm dialog', () => {
	function open() {
		const target = document.body.appendChild(document.createElement('div'));
		mounted.push(mount(ConfirmDialog, { target }));
	}

	it('answers by buttons and keeps the checkbox for the same request', async () => {
		open();
		let answer = showConfirm('Delete <b>it</b>?<img src=x>', 'Sure?', 'Yes', 'No', 'Remember');
		flushSync();
		const box = document.querySelector('[role=dialog]')!;
		expect(box.querySelector('#td-confirm-message')!.innerHTML).toBe('Delete <b>it</b>?');
		(box.querySelector('input[type=checkbox]') as HTMLInputElement).click();
		flushSync();
		(document.querySelector('.secondary') as HTMLButtonElement).click();
		expect(await answer).toEqual({ confirmed: false });
		expect(get(confirmDialogStore)).toBeNull();

		answer = showConfirm('Delete <b>it</b>?<img src=x>', 'Sure?', 'Yes', 'No', 'Remember');
		flushSync();
		const sameBox = document.querySelector('[role=dialog]')!;
		sameBox.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
		expect(await answer).toEqual({ confirmed: true, checkboxValue: true });

		answer = showConfirm('Another', 'Sure?', 'Yes', 'No', 'Remember');
		flushSync();
		document.querySelector('[role=dialog]')!.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
		expect(await answer).toEqual({ confirmed: false });
	});
});

describe('colour schemes', () => {
	// Every scheme's text tokens stay readable on its page and panel backgrounds.
	const css = readFileSync(resolve(__dirname, '../src/app.css'), 'utf8');
	const block = (selector: string) => {
		const at = css.indexOf(selector + ' {');
		const body = css.slice(at, css.indexOf('}', at));
		return Object.fromEntries([...body.matchAll(/(--[a-z0-9-]+):\s*(#[0-9a-f]{6})/gi)].map((m) => [m[1], m[2]]));
	};
	const base = block(':root');
	const lum = (hex: string) => {
		const c = [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16) / 255).map((v) => (v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4));
		return 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2];
	};
	const contrast = (a: string, b: string) => {
		const [hi, lo] = [lum(a), lum(b)].sort((x, y) => y - x);
		return (hi + 0.05) / (lo + 0.05);
	};
	it.each(['studio-dark', 'studio', 'studio-bright', 'kickstand', 'slate'])('%s', (scheme) => {
		const tokens = { ...base, ...(scheme === 'studio-dark' ? {} : block(`:root[data-scheme='${scheme}']`)) };
		for (const fg of ['--text', '--text-body', '--text-2'])
			for (const bg of ['--bg', '--surface', '--elevated'])
				expect(contrast(tokens[fg], tokens[bg]), `${fg} on ${bg}`).toBeGreaterThanOrEqual(4.5);
		expect(contrast(tokens['--on-accent'], tokens['--accent'])).toBeGreaterThanOrEqual(4.5);
	});
});

describe('tool sections', () => {
	const fileTools = [{ id: 'open' }, { id: 'save-as' }, { id: 'export' }];
	it.each([
		['the file section keeps its save tool', 'file', fileTools, 'export', 'save-as'],
		['another section remembers the choice', 'draw', [{ id: 'pen' }, { id: 'box' }], 'box', 'box'],
		['a remembered tool that left falls back to the first', 'draw', [{ id: 'pen' }], 'box', 'pen']
	])('%s', (_n, section, tools, choose, expected) => {
		setDefaultToolForSection(section, choose, tools);
		expect(getDefaultToolFromMap(get(toolGroupDefaults), section, tools)).toBe(expected);
	});
});

describe('tooltips', () => {
	it('two quick hovers show only the second, after the delay', () => {
		vi.useFakeTimers();
		const a = document.body.appendChild(document.createElement('button'));
		const b = document.body.appendChild(document.createElement('button'));
		a.title = 'first';
		const actions = [tooltip(a, 'first'), tooltip(b, { html: `<b>${escapeHtml('<x>')}</b><img src=x>` })];
		expect(a.hasAttribute('title')).toBe(false);
		a.dispatchEvent(new MouseEvent('mouseenter'));
		vi.advanceTimersByTime(500);
		b.dispatchEvent(new MouseEvent('mouseenter'));
		vi.advanceTimersByTime(799);
		expect(document.querySelectorAll('.td-tooltip')).toHaveLength(0);
		vi.advanceTimersByTime(1);
		const tips = document.querySelectorAll('.td-tooltip');
		expect(tips).toHaveLength(1);
		expect(tips[0].innerHTML).toBe('<b>&lt;x&gt;</b>');
		b.dispatchEvent(new MouseEvent('mouseleave'));
		expect(document.querySelectorAll('.td-tooltip')).toHaveLength(0);
		for (const act of actions) act.destroy();
		vi.useRealTimers();
	});

	it('a tip given as a function is worked out each time it shows, not before', () => {
		vi.useFakeTimers();
		const a = document.body.appendChild(document.createElement('button'));
		let reads = 0;
		const act = tooltip(a, () => ({ html: `<b>read ${++reads}</b>` }));
		expect(reads).toBe(0);
		for (const expected of ['<b>read 1</b>', '<b>read 2</b>']) {
			a.dispatchEvent(new MouseEvent('mouseenter'));
			vi.advanceTimersByTime(800);
			expect(document.querySelector('.td-tooltip')?.innerHTML).toBe(expected);
			a.dispatchEvent(new MouseEvent('mouseleave'));
		}
		act.destroy();
		vi.useRealTimers();
	});
});
