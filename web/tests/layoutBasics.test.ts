import { afterEach, describe, expect, it, vi } from 'vitest';
import { COLOR_SCHEMES, OLD_SCHEME_KEY, SCHEME_KEY, applySavedColorScheme, loadColorScheme } from '$lib/layout/colorScheme';
import { classifyWindow, installQuietScroll } from '$lib/layout/windowKind';
import { parseAiPickRequest } from '$lib/layout/aiPick';

describe('window kind', () => {
	it.each([
		['/api-explorer', true, 'API Explorer'],
		['/api-explorer/', true, 'API Explorer'],
		['/sub/path/api-explorer.html', true, 'API Explorer'],
		['/dev-toolbar', true, 'Velk Dev Toolbar'],
		['/settings-window', true, 'Settings - Tessaren'],
		['/profile-window.html', true, 'Your Profile - Tessaren'],
		['/ports-window', true, 'Ports - Tessaren'],
		['/annotate-desktop', true, 'Velk Annotate'],
		['/', false, undefined],
		['/first-run', false, undefined],
		['/x/settings-window', false, undefined],
		['/settings-windows', false, undefined]
	])('%s: bare %s, title %s', (path, bare, title) => {
		const kind = classifyWindow(path);
		expect(kind.bare).toBe(bare);
		expect(kind.title).toBe(title);
	});

	it('marks the settings and annotate windows', () => {
		expect(classifyWindow('/settings-window')).toMatchObject({ settingsWindow: true, annotateWindow: false });
		expect(classifyWindow('/annotate-desktop.html')).toMatchObject({ settingsWindow: false, annotateWindow: true });
	});
});

describe('colour scheme', () => {
	it.each([
		['graphite', 'slate'],
		['studio', 'studio-dark'],
		['studio-bright-inverse', 'studio'],
		['inverse', 'studio'],
		['blueprint', 'slate'],
		['contrast', 'studio-bright'],
		['kickstand', 'kickstand'],
		['neon', 'studio']
	])('migrates %s under the old key to %s and removes the old key', (old, scheme) => {
		localStorage.setItem(OLD_SCHEME_KEY, old);
		expect(loadColorScheme(localStorage)).toBe(scheme);
		expect(localStorage.getItem(SCHEME_KEY)).toBe(scheme);
		expect(localStorage.getItem(OLD_SCHEME_KEY)).toBeNull();
	});

	it('keeps a valid saved scheme, replaces an invalid one and ignores the old key then', () => {
		for (const s of COLOR_SCHEMES) {
			localStorage.setItem(SCHEME_KEY, s);
			expect(loadColorScheme(localStorage)).toBe(s);
		}
		localStorage.setItem(SCHEME_KEY, 'graphite');
		localStorage.setItem(OLD_SCHEME_KEY, 'kickstand');
		expect(loadColorScheme(localStorage)).toBe('studio');
		expect(localStorage.getItem(OLD_SCHEME_KEY)).toBe('kickstand');
	});

	it('applies the scheme to the root element, and skips the step when storage fails', () => {
		localStorage.setItem(SCHEME_KEY, 'slate');
		expect(applySavedColorScheme(document, () => localStorage)).toBe('slate');
		expect(document.documentElement.dataset.scheme).toBe('slate');
		document.documentElement.removeAttribute('data-scheme');
		expect(
			applySavedColorScheme(document, () => {
				throw new DOMException('denied', 'SecurityError');
			})
		).toBeNull();
		expect(document.documentElement.hasAttribute('data-scheme')).toBe(false);
	});
});

describe('quiet scroll bars', () => {
	afterEach(() => vi.useRealTimers());

	it('mark a scrolling element until 650 ms after its last scroll', () => {
		vi.useFakeTimers();
		const stop = installQuietScroll(document);
		const list = document.body.appendChild(document.createElement('div'));
		expect(document.documentElement.classList.contains('tbw-quiet-scroll')).toBe(true);
		list.dispatchEvent(new Event('scroll'));
		vi.advanceTimersByTime(600);
		list.dispatchEvent(new Event('scroll'));
		vi.advanceTimersByTime(600);
		expect(list.classList.contains('scrolling')).toBe(true);
		vi.advanceTimersByTime(50);
		expect(list.classList.contains('scrolling')).toBe(false);
		stop();
		list.dispatchEvent(new Event('scroll'));
		expect(list.classList.contains('scrolling')).toBe(false);
	});
});

describe('AI pick request', () => {
	it('fills the defaults and needs an id', () => {
		expect(parseAiPickRequest({ source: 'x' })).toBeNull();
		expect(parseAiPickRequest(undefined)).toBeNull();
		expect(parseAiPickRequest({ id: 'r1', options: 'codex', countdown_sec: '9', autopick: 'no' })).toEqual({
			id: 'r1',
			source: '',
			preview: '',
			app: '',
			default: 'claude',
			options: ['claude', 'codex', 'kimi'],
			countdownSec: 5,
			forced: false,
			autopick: true,
			signedIn: undefined
		});
		expect(
			parseAiPickRequest({ id: 'r2', default: 'codex', options: ['codex'], countdown_sec: 0, autopick: false, signed_in: ['codex'] })
		).toMatchObject({ default: 'codex', options: ['codex'], countdownSec: 0, autopick: false, signedIn: ['codex'] });
	});
});
