// Each test starts from a clean page: no storage, the page at "/".
import { afterEach, vi } from 'vitest';

// The program's web engine on its Linux host reports a Linux platform (jsdom reports none).
Object.defineProperty(navigator, 'platform', { value: 'Linux x86_64', configurable: true });

afterEach(() => {
	localStorage.clear();
	sessionStorage.clear();
	history.replaceState(null, '', '/');
	document.title = '';
	document.documentElement.removeAttribute('data-scheme');
	document.documentElement.className = '';
	document.body.innerHTML = '';
});

// jsdom has no Web Animations; Svelte's transitions only need an animation that finishes.
if (typeof Element.prototype.animate !== 'function') {
	Element.prototype.animate = function () {
		const animation = {
			onfinish: null as null | (() => void),
			oncancel: null,
			currentTime: 0,
			playState: 'finished',
			cancel() {},
			finish() {},
			play() {},
			pause() {},
			reverse() {}
		};
		setTimeout(() => animation.onfinish?.(), 0);
		return animation as unknown as Animation;
	};
}

// vi.waitFor gives up after one second unless told otherwise: on a busy two-core runner a page's
// answer can take longer than that to settle, and the condition then fails for want of time, not
// of the answer. A wait that names no limit gets the test's own limit's share instead.
const waitFor = vi.waitFor;
vi.waitFor = ((callback, options) =>
	waitFor(callback, typeof options === 'number' ? options : { timeout: 20_000, ...options })) as typeof vi.waitFor;
