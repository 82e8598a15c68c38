// The page build's output as the native asset table will carry it: run after `npm run build`
// (npm run test:build).
import { existsSync, readFileSync, readdirSync, statSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { describe, expect, it } from 'vitest';
import appHtml from '../../src/app.html?raw';

const build = resolve(process.cwd(), 'build');
const read = (p: string) => readFileSync(join(build, p), 'utf8');
const SHELLS = [
	'index.html',
	'first-run.html',
	'settings-window.html',
	'ports-window.html',
	'profile-window.html',
	'api-explorer.html',
	'annotate-desktop.html'
];
const inlineScripts = (html: string) => [...html.matchAll(/<script>([\s\S]*?)<\/script>/g)].map((m) => m[1]);
const bootScript = inlineScripts(appHtml)[0];

function files(dir: string): string[] {
	return readdirSync(dir).flatMap((name) => {
		const p = join(dir, name);
		return statSync(p).isDirectory() ? files(p) : [p];
	});
}

describe('page shells', () => {
	it('exist, one per window page', () => {
		for (const shell of SHELLS) expect(existsSync(join(build, shell)), shell).toBe(true);
	});

	it.each(SHELLS)('%s carries the document rules, the boot script first, and the router start', (shell) => {
		const html = read(shell);
		const head = html.slice(0, html.indexOf('</head>'));
		expect(head).toContain('<meta charset="utf-8" />');
		expect(head).toContain('<meta name="viewport" content="width=device-width, initial-scale=1" />');
		expect(head).toContain('<meta name="referrer" content="no-referrer" />');
		expect(html).toContain('<body data-sveltekit-preload-data="hover" data-td-main="true">');
		const scripts = inlineScripts(html);
		expect(scripts).toHaveLength(2);
		expect(scripts[0]).toBe(bootScript);
		expect(html.indexOf('<script>')).toBeLessThan(html.indexOf('rel="modulepreload"'));
		expect(scripts[1]).toContain('env: null');
		expect(scripts[1]).toMatch(/_app\/env\.js/);
		expect(scripts[1]).toContain('kit.start(app, element)');
	});

	it('index.html uses absolute asset paths and an empty base; the others relative ones', () => {
		const index = read('index.html');
		expect(index).toContain('href="/favicon.svg"');
		expect(index).toContain('base: ""');
		expect(index).not.toMatch(/"\.\/_app\//);
		for (const shell of SHELLS.slice(1)) {
			const html = read(shell);
			expect(html, shell).toContain('href="./favicon.svg"');
			expect(html, shell).toContain('base: new URL(".", location).pathname.slice(0, -1)');
			expect(html, shell).not.toMatch(/"\/_app\//);
		}
	});

	it.each(SHELLS)('%s refers only to files of the build', (shell) => {
		const html = read(shell);
		const refs = [...html.matchAll(/(?:href="|import\(")(\.?\/[^"]+)"/g)].map((m) => m[1].replace(/^\.?\//, ''));
		expect(refs.length).toBeGreaterThan(3);
		for (const ref of refs) expect(existsSync(join(build, ref)), ref).toBe(true);
	});
});

describe('static files', () => {
	it('env.js exports the two public cloud addresses', () => {
		const env = read('_app/env.js');
		expect(env).toMatch(/^export const env=\{/);
		expect(env).toMatch(/PUBLIC_EXTERNAL_API_BASE_URL:"https:\/\/[^"/]+"/);
		expect(env).toMatch(/PUBLIC_EXTERNAL_WSS_BASE_URL:"wss:\/\/[^"/]+"/);
	});

	it('version.json holds the build time as decimal digits', () => {
		expect(JSON.parse(read('_app/version.json'))).toEqual({ version: expect.stringMatching(/^\d+$/) });
	});

	it('robots.txt allows everything', () => {
		const lines = read('robots.txt').trim().split('\n');
		expect(lines).toHaveLength(3);
		expect(lines[0]).toMatch(/^#/);
		expect(lines.slice(1)).toEqual(['User-agent: *', 'Disallow:']);
	});

	it('hero-deck.bundle.js is a classic script of its own that defines the deck with its 3D engine', () => {
		const deck = read('hero-deck.bundle.js');
		expect(deck).toMatch(/^\(function\(\)\{/);
		expect(deck).not.toMatch(/^\s*(import|export)\s/m);
		expect(deck).toContain('customElements.define("hero-deck"');
		expect(deck).toContain('__heroDeckApps');
		expect(deck).toContain('9.5.0');
		// The deck draws with WebGL only: none of the engine's WebGPU shaders come along.
		expect(deck).not.toMatch(/@vertex\s+fn\s/);
		expect(read('herodeck-preview.html')).toContain('<script src="/hero-deck.bundle.js"></script>');
	});

	it('the fonts come with the build', () => {
		const names = files(build).map((f) => f.slice(build.length + 1));
		for (const font of ['dm-sans-latin-wght-normal', 'dm-mono-latin-400-normal', 'jetbrains-mono-latin-400-normal', 'familjen-grotesk-latin-wght-normal']) {
			expect(names.some((n) => n.startsWith('_app/immutable/assets/' + font)), font).toBe(true);
		}
	});
});

describe('style sheets', () => {
	// The main page lies over the editor: an opaque html or body, or a dark colour scheme, would
	// cover the whole workspace.
	const sheets = files(build).filter((f) => f.endsWith('.css'));

	it('never paint html or body, nor declare a dark colour scheme', () => {
		expect(sheets.length).toBeGreaterThan(0);
		for (const sheet of sheets) {
			const css = readFileSync(sheet, 'utf8');
			expect(css, sheet).not.toMatch(/color-scheme\s*:\s*[^;}]*dark/);
			for (const [, selectors, body] of css.matchAll(/([^{}]+)\{([^{}]*)\}/g)) {
				const names = selectors.split(',').map((s) => s.trim());
				if (names.some((s) => s === 'html' || s === 'body' || s === ':root')) {
					expect(body, `${sheet}: ${selectors}`).not.toMatch(/(^|;)\s*background(-color)?\s*:/);
				}
			}
		}
	});
});

describe('client routes', () => {
	// route -> [page node, layouts, error pages] as the client router's table holds them;
	// node 0 is the root layout and 1 the root error page, implied for every route.
	const APP = [[2], [3]];
	const expected: Record<string, unknown[]> = {
		'/(app)': [5, ...APP],
		'/annotate-desktop': [17],
		'/api-explorer': [18],
		'/auth': [19, [4]],
		'/auth/login': [20, [4]],
		'/dock-dev': [21],
		'/first-run': [22],
		'/ports-window': [23],
		'/profile-window': [24],
		'/settings-window': [25],
		'/(app)/topics/[topic]': [16, ...APP],
		'/(app)/[owner]': [6, ...APP],
		'/(app)/[owner]/[repo]/blob/[...path]': [7, ...APP],
		'/(app)/[owner]/[repo]/builds': [8, ...APP],
		'/(app)/[owner]/[repo]/discussion': [9, ...APP],
		'/(app)/[owner]/[repo]/insights': [10, ...APP],
		'/(app)/[owner]/[repo]/settings': [11, ...APP],
		'/(app)/[owner]/[repo]/stargazers': [12, ...APP],
		'/(app)/[owner]/[repo]/tags': [13, ...APP],
		'/(app)/[owner]/[repo]/test_results': [14, ...APP],
		'/(app)/[owner]/[repo]/tree/[...path]': [15, ...APP]
	};

	it('hold every route with its layouts and error page', () => {
		const entry = readdirSync(join(build, '_app/immutable/entry')).find((f) => f.startsWith('app.'));
		const source = read(`_app/immutable/entry/${entry}`);
		const table = /=(\{"\/\(app\)":[^}]*\})/.exec(source);
		expect(table, 'route table in the app entry').not.toBeNull();
		expect(JSON.parse(table![1])).toEqual(expected);
	});
});
