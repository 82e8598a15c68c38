// Each test starts from a clean page: no storage, the page at "/".
import { afterEach } from 'vitest';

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
