// HTTP client of the maker's cloud service, used outside the shell (inside it, pages call the
// invoke command auth_proxy, which adds the signed-in session). Failures reject with one word:
// "NETWORK", the answer's `error` member, or "UNKNOWN"; translateErrorCode gives the message.
import { env } from '$lib/env';

export const API_BASE_URL: string = env.PUBLIC_EXTERNAL_API_BASE_URL;

async function request<T>(method: string, url: string, data?: unknown): Promise<T> {
	let response: Response;
	try {
		response = await fetch(url, {
			method,
			credentials: 'include',
			headers: data === undefined ? undefined : { 'Content-Type': 'application/json' },
			body: data === undefined ? undefined : JSON.stringify(data)
		});
	} catch {
		throw 'NETWORK';
	}
	let text: string;
	try {
		text = await response.text();
	} catch {
		throw response.ok ? 'UNKNOWN' : 'NETWORK';
	}
	let body: unknown = text;
	try {
		body = text === '' ? null : JSON.parse(text);
	} catch {
		// a body that is not JSON is handed back as text
	}
	if (response.ok) return body as T;
	const word =
		body !== null && typeof body === 'object' && typeof (body as { error?: unknown }).error === 'string'
			? (body as { error: string }).error
			: 'UNKNOWN';
	throw word;
}

export const get = <T = unknown>(url: string) => request<T>('GET', url);
export const post = <T = unknown>(url: string, data?: unknown) => request<T>('POST', url, data ?? null);
export const patch = <T = unknown>(url: string, data?: unknown) => request<T>('PATCH', url, data ?? null);
export const del = <T = unknown>(url: string) => request<T>('DELETE', url);

const MESSAGES: Record<string, string> = {
	NETWORK: 'A network error occurred. Please try again!',
	COULD_NOT_LOGIN: 'Incorrect email address or password.',
	USERNAME_ALREADY_EXISTS: 'An account with this username already exists!',
	EMAIL_ALREADY_EXISTS: 'An account with this email already exists!',
	NO_TOKEN: 'Invalid reset token. Please make sure you have the correct link.',
	PASSWORD_RESET_REQUEST_NOT_FOUND: 'Invalid reset token. Please make sure you have the correct link.',
	PASSWORD_RESET_REQUEST_EXPIRED: 'Reset link has expired. Please request a new one.',
	PASSWORD_RESET_REQUEST_INVALIDATED: 'Reset link has expired. Please request a new one.',
	PASSWORD_RESET_REQUEST_CONSUMED: 'Reset link has already been used. Please request a new one.'
};

export function translateErrorCode(word: unknown): string {
	return (typeof word === 'string' && Object.hasOwn(MESSAGES, word) && MESSAGES[word]) ||
		'An unknown error occurred. Please try again!';
}
