import adapter from '@sveltejs/adapter-static';
import { vitePreprocess } from '@sveltejs/vite-plugin-svelte';

/** @type {import('@sveltejs/kit').Config} */
const config = {
	preprocess: vitePreprocess(),
	kit: {
		// Every page is rendered in the web view; the build only writes the page shells.
		// The fallback shell is "index.html": the native asset lookup answers every path
		// without a shell of its own with it, so it must refer to assets by absolute paths
		// (SvelteKit writes the fallback that way), while the prerendered window shells
		// use relative paths and work under any sub-path.
		adapter: adapter({
			pages: 'build',
			assets: 'build',
			fallback: 'index.html',
			precompress: false,
			strict: true
		}),
		paths: { relative: true },
		prerender: {
			// Only the window shells are prerendered; they are reached from the native side,
			// never by a link the crawler could follow.
			crawl: false,
			entries: [
				'/first-run',
				'/settings-window',
				'/ports-window',
				'/profile-window',
				'/api-explorer',
				'/annotate-desktop'
			]
		},
		// The client runtime compares this to /_app/version.json only when an in-page
		// navigation fails; there is no periodic check.
		version: { pollInterval: 0 }
	}
};

export default config;
