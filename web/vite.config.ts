import { fileURLToPath } from 'node:url';
import { sveltekit } from '@sveltejs/kit/vite';
import { build, type Plugin } from 'vite';
import { defineConfig } from 'vitest/config';
import { buildTag } from './build-tag.js';

// "/hero-deck.bundle.js" is a classic script that any page can add by itself: its own bundle, with
// the parts of the 3D engine it uses, written beside the page build's other files.
const HERO_DECK = 'hero-deck.bundle.js';
const heroDeckEntry = fileURLToPath(new URL('./src/herodeck/main.ts', import.meta.url));

// The deck renders with WebGL only; the engine's WebGPU shaders would only add weight.
const noWebGpuShaders: Plugin = {
	name: 'td-hero-deck-no-wgsl',
	enforce: 'pre',
	resolveId: (id) => (/\/ShadersWGSL\//.test(id) ? '\0td-no-wgsl' : null),
	load: (id) => (id === '\0td-no-wgsl' ? 'export {};' : null)
};

async function bundleHeroDeck(): Promise<string> {
	const out = await build({
		configFile: false,
		publicDir: false,
		logLevel: 'warn',
		plugins: [noWebGpuShaders],
		define: { 'process.env.NODE_ENV': '"production"' },
		build: {
			write: false,
			target: 'es2022',
			minify: true,
			sourcemap: false,
			lib: { entry: heroDeckEntry, formats: ['iife'], name: 'TdHeroDeck', fileName: () => HERO_DECK }
		}
	});
	const outputs = (Array.isArray(out) ? out : [out]) as { output: { type: string; code?: string }[] }[];
	const chunk = outputs.flatMap((o) => o.output).find((c) => c.type === 'chunk');
	if (!chunk?.code) throw new Error('the hero deck bundle came out empty');
	return chunk.code;
}

function heroDeckBundle(): Plugin {
	let ssr = false;
	return {
		name: 'td-hero-deck',
		configResolved(config) {
			ssr = !!config.build.ssr;
		},
		async generateBundle() {
			if (!ssr) this.emitFile({ type: 'asset', fileName: HERO_DECK, source: await bundleHeroDeck() });
		},
		configureServer(server) {
			server.middlewares.use(`/${HERO_DECK}`, (_req, res, next) => {
				bundleHeroDeck().then((code) => {
					res.setHeader('Content-Type', 'text/javascript');
					res.end(code);
				}, next);
			});
		}
	};
}

export default defineConfig({
	plugins: [sveltekit(), ...(process.env.VITEST ? [] : [heroDeckBundle()])],
	define: {
		__TD_BUILD_TAG__: JSON.stringify(buildTag())
	},
	// Component tests mount Svelte's browser runtime in jsdom.
	resolve: process.env.VITEST ? { conditions: ['browser'] } : undefined,
	server: { port: 1420, strictPort: true },
	build: {
		// The pages run only in the desktop's own WebKitGTK.
		target: 'es2022',
		// Source maps would double the embedded table for no use at run time.
		sourcemap: false
	},
	test: {
		environment: 'jsdom',
		// The checks of the build output run only when asked for (npm run test:build), and the
		// figures of bench/ only by npm run figures.
		include: process.env.TD_TEST_BUILD
			? ['tests/build/**/*.test.ts']
			: process.env.TD_WEB_FIGURES
				? ['bench/*.figures.ts']
				: ['src/**/*.test.ts', 'tests/*.test.ts'],
		setupFiles: ['./tests/setup.ts'],
		alias: { '$env/dynamic/public': new URL('./tests/envPublic.ts', import.meta.url).pathname },
		restoreMocks: true,
		// Several tests import page modules on first use; on a busy two-core runner the transform
		// of that module graph alone can pass Vitest's default 5 s.
		testTimeout: 30000
	}
});
