// Public addresses the panels default to (build settings served as /_app/env.js).
import { env as publicEnv } from '$env/dynamic/public';

function setting(name: string, fallback: string): string {
	const value = (publicEnv as Record<string, string | undefined>)[name];
	return typeof value === 'string' && value.trim() ? value.trim().replace(/\/+$/, '') : fallback;
}

// The wiki the program is configured with, once it has handed it to the page (`loadDockWiki`).
let configuredWiki = '';
/** Takes the program's wiki address; anything but a plain http(s) origin goes back to the default. */
export function setConfiguredWikiBase(base: string): void {
	const b = base.trim().replace(/\/+$/, '');
	configuredWiki = /^https?:\/\/[^/\s]+$/i.test(b) ? b : '';
}

/** The maker's wiki: its base address, and its home page (the default web-view address). The
 * program's configured wiki wins over the build's default. */
export const wikiBaseUrl = () => configuredWiki || setting('PUBLIC_WIKI_BASE_URL', 'https://wiki.ferrin.example');
export const wikiHomeUrl = () => `${wikiBaseUrl()}/`;
/** The forum's base address. */
export const forumBaseUrl = () => setting('PUBLIC_FORUM_BASE_URL', 'https://forum.ferrin.example');
