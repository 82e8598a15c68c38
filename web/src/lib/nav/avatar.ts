// The profile button's picture and the profile menu's header: initials when the picture fails,
// its retries, the organization pills, and what an avatar upload tells the user.
import { asRecord, str } from '$lib/bridge/payload';

/** A picture that failed is tried again after these waits, then no more. */
export const AVATAR_RETRY_MS = [5000, 20_000, 60_000] as const;
export const ORG_PILL_MAX = 2;

/** First letters of the first two words (split at blanks, ".", "_" and "-"), or "?". */
export function initialsOf(name: string): string {
	return (
		name
			.split(/[\s._-]+/)
			.filter(Boolean)
			.slice(0, 2)
			.map((w) => w.charAt(0).toUpperCase())
			.join('') || '?'
	);
}

/** Only web and inline pictures are shown; anything else counts as no picture. */
export function safeAvatarUrl(url: unknown): string {
	return typeof url === 'string' && /^(https?:\/\/|data:image\/)/i.test(url) ? url : '';
}

/** The picture's address for a retry: "r=<attempt>" added to its query. */
export function avatarRetryUrl(url: string, attempt: number): string {
	if (attempt <= 0 || url.startsWith('data:')) return url;
	const hash = url.indexOf('#');
	const [head, tail] = hash < 0 ? [url, ''] : [url.slice(0, hash), url.slice(hash)];
	return `${head}${head.includes('?') ? '&' : '?'}r=${attempt}${tail}`;
}

export interface OrgPill {
	name: string;
	verified: boolean;
	title: string;
}

/** The organizations of `/user/orgs`: the data when it is a list, else its `orgs`. */
export function orgsOf(data: unknown): Record<string, unknown>[] {
	const list = Array.isArray(data) ? data : asRecord(data).orgs;
	return Array.isArray(list) ? list.map(asRecord) : [];
}

export function orgPills(orgs: readonly Record<string, unknown>[]): { shown: OrgPill[]; more: { count: number; title: string } | null } {
	const names = orgs.map((o) => str(o, 'display_name') || str(o, 'name')).filter(Boolean);
	const shown = orgs.slice(0, ORG_PILL_MAX).map((o) => {
		const name = str(o, 'display_name') || str(o, 'name');
		return { name, verified: o.is_verified === true, title: `Organization you belong to: ${name}` };
	});
	const rest = names.slice(ORG_PILL_MAX);
	return { shown, more: rest.length ? { count: rest.length, title: `Also in: ${rest.join(', ')}` } : null };
}

/** The toast after POST /user/avatar answered {ok, status, error}. */
export function avatarUploadToast(answer: unknown): { type: 'success' | 'error'; text: string } {
	const a = asRecord(answer);
	if (a.ok === true) return { type: 'success', text: 'Avatar updated.' };
	const status = typeof a.status === 'number' && a.status ? ` (${a.status})` : '';
	return { type: 'error', text: `Avatar upload failed${status}. ${str(a, 'error')}`.trim() };
}

export const AVATAR_UNREACHABLE = 'Avatar upload failed (could not reach Tessaren control API).';
export const AVATAR_NOT_IMAGE = 'Pick an image file for your avatar.';

/** The file's bytes as base64. */
export function fileBase64(file: Blob): Promise<string> {
	return new Promise((resolve, reject) => {
		const reader = new FileReader();
		reader.onload = () => {
			const url = String(reader.result ?? '');
			resolve(url.slice(url.indexOf(',') + 1));
		};
		reader.onerror = () => reject(reader.error ?? new Error('the file could not be read'));
		reader.readAsDataURL(file);
	});
}
