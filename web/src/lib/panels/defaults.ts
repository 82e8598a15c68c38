// Public addresses the panels default to (build settings served as /_app/env.js).
import { env as publicEnv } from '$env/dynamic/public';

function setting(name: string, fallback: string): string {
	const value = (publicEnv as Record<string, string | undefined>)[name];
	return typeof value === 'string' && value.trim() ? value.trim().replace(/\/+$/, '') : fallback;
}

/** The maker's wiki: its base address, and its home page (the default web-view address). */
export const wikiBaseUrl = () => setting('PUBLIC_WIKI_BASE_URL', 'https://wiki.ferrin.example');
export const wikiHomeUrl = () => `${wikiBaseUrl()}/`;
/** The forum's base address. */
export const forumBaseUrl = () => setting('PUBLIC_FORUM_BASE_URL', 'https://forum.ferrin.example');
