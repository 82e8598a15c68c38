// The public profile: the form's fields, what changed, the ready-made prompts, the cloud calls.
import { controlFetch, controlRequest } from '$lib/api/control';
import { asRecord } from '$lib/bridge/payload';
import { invokeOrPost } from './windowPage';

export interface ProfileForm {
	displayName: string;
	bio: string;
	websiteUrl: string;
	company: string;
	location: string;
	isEmailPublic: boolean;
}

const FIELD: Record<keyof ProfileForm, string> = {
	displayName: 'display_name',
	bio: 'bio',
	websiteUrl: 'website_url',
	company: 'company',
	location: 'location',
	isEmailPublic: 'is_email_public'
};

export function formFrom(userRecord: unknown): ProfileForm {
	const u = asRecord(userRecord);
	const s = (k: string) => (typeof u[k] === 'string' ? (u[k] as string) : '');
	return { displayName: s('display_name'), bio: s('bio'), websiteUrl: s('website_url'), company: s('company'), location: s('location'), isEmailPublic: u.is_email_public === true };
}

/** Only the fields that differ from what was loaded, under the cloud's names. */
export function changedFields(form: ProfileForm, loaded: ProfileForm): Record<string, unknown> {
	const body: Record<string, unknown> = {};
	for (const k of Object.keys(FIELD) as (keyof ProfileForm)[]) if (form[k] !== loaded[k]) body[FIELD[k]] = form[k];
	return body;
}

/**
 * The form after a reload: fields the user has not touched take the cloud's values, fields typed
 * into since the last load keep what was typed (a reload comes on every focus of the window, so
 * without this a look at another window would wipe a half-written bio).
 */
export function reseedForm(form: ProfileForm, loaded: ProfileForm, record: unknown): ProfileForm {
	const fresh = formFrom(record);
	const next = { ...fresh };
	for (const k of Object.keys(FIELD) as (keyof ProfileForm)[]) if (form[k] !== loaded[k]) (next as Record<string, unknown>)[k] = form[k];
	return next;
}

export const avatarPrompt = 'generate a new avatar for me';
export function profilePrompt(f: ProfileForm): string {
	const parts: string[] = [];
	if (f.displayName) parts.push(`my name is "${f.displayName}"`);
	parts.push(`my bio is "${f.bio || '<what you do>'}"`);
	if (f.company) parts.push(`my company is "${f.company}"`);
	if (f.location) parts.push(`I'm in "${f.location}"`);
	return `update my velk profile: ${parts.join(', ')}`;
}

export interface ProxyAnswer {
	ok: boolean;
	status?: number;
	data?: unknown;
}

/** A cloud request with the user's sign-in added by the native side. */
export function authProxy(path: string, method = 'GET', body?: unknown): Promise<ProxyAnswer> {
	return invokeOrPost<ProxyAnswer>('auth_proxy', { path, method, body }, () => controlRequest<ProxyAnswer>('/auth/proxy', { path, method, body }));
}

export const statusSuffix = (a: { status?: unknown }) => (typeof a.status === 'number' ? ` (${a.status})` : '');

export async function uploadAvatarFile(file: File): Promise<ProxyAnswer> {
	const bytes = new Uint8Array(await file.arrayBuffer());
	let bin = '';
	for (let i = 0; i < bytes.length; i += 0x8000) bin += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
	return controlRequest<ProxyAnswer>('/user/avatar', { filename: file.name, data: btoa(bin) });
}

export async function removeAvatarRequest(): Promise<boolean> {
	const res = await controlFetch('/user/avatar', undefined, 'DELETE');
	return asRecord(await res.json()).ok === true;
}

/** The "@" token at the caret, or null (a blank in the query ends the token). */
export function mentionAt(text: string, caret: number): { start: number; query: string } | null {
	const before = text.slice(0, caret);
	const at = before.lastIndexOf('@');
	if (at < 0 || (at > 0 && !/\s/.test(before[at - 1]))) return null;
	const query = before.slice(at + 1);
	return /\s/.test(query) ? null : { start: at, query };
}
