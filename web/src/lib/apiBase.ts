import { get } from 'svelte/store';
import { isInsideShell } from '$lib/bridge';
import { portStore, proxyUrl } from '$lib/stores/portStore';

/** Base of the local reverse proxy; outside the shell proxy paths stay relative to the page. */
export function getApiBase(): string {
	return isInsideShell() ? proxyUrl(get(portStore)) : '';
}
