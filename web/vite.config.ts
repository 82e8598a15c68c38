import { sveltekit } from '@sveltejs/kit/vite';
import { defineConfig } from 'vitest/config';
import { buildTag } from './build-tag.js';

export default defineConfig({
	plugins: [sveltekit()],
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
