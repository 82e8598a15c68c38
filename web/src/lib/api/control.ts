// Requests to the local control API at the control port. Most posts are fire-and-forget:
// a failure is swallowed and the caller's state stays as it was.
import { controlUrl } from '$lib/stores/portStore';

/** Sends a request with an optional JSON body; rejects only when no answer arrived. */
export function controlFetch(path: string, body?: unknown, method = 'POST'): Promise<Response> {
	return fetch(controlUrl() + path, {
		method,
		headers: body === undefined ? undefined : { 'Content-Type': 'application/json' },
		body: body === undefined ? undefined : JSON.stringify(body)
	});
}

/** Sends a request and parses the JSON answer; rejects on a network failure or a non-JSON answer. */
export async function controlRequest<T = unknown>(path: string, body?: unknown, method = 'POST'): Promise<T> {
	return (await (await controlFetch(path, body, method)).json()) as T;
}

/** POSTs and forgets: never rejects. */
export function controlPost(path: string, body?: unknown): Promise<void> {
	return controlFetch(path, body).then(
		() => undefined,
		() => undefined
	);
}
