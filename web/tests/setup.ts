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
