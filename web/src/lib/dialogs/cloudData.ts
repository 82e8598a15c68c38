// Reading the signed-in user's data on the cloud service for the organisations dialog and the
// key-value viewer: the shapes the cloud answers in, which values are secret and how they show.
import { invoke } from '$lib/bridge';
import { asRecord, type JsonRecord } from '$lib/bridge/payload';
import { controlRequest } from '$lib/api/control';

export interface CloudAnswer {
	ok: boolean;
	status?: number;
	data: unknown;
}

function readAnswer(raw: unknown): CloudAnswer {
	const r = asRecord(raw);
	let data = r.data;
	if (typeof data === 'string') {
		try {
			data = JSON.parse(data);
		} catch {
			// plain text stays text
		}
	}
	return { ok: r.ok === true, status: typeof r.status === 'number' ? r.status : undefined, data };
}

/** A cloud call through the native sign-in proxy; `viaControl` falls back to the control API's twin. */
export async function cloudCall(path: string, method = 'GET', body?: unknown, viaControl = false): Promise<CloudAnswer> {
	const args: JsonRecord = { path, method };
	if (body !== undefined) args.body = body;
	try {
		return readAnswer(await invoke('auth_proxy', args));
	} catch (err) {
		if (!viaControl) throw err;
		return readAnswer(await controlRequest('/auth/proxy', { path, method }));
	}
}

// ---- organisations ----

export interface OrgSummary {
	name: string;
	display_name?: string;
	avatar_url?: string;
	is_verified?: boolean;
	description?: string;
}
const SUMMARY_KEYS = ['name', 'display_name', 'avatar_url', 'is_verified', 'description'] as const;

/** The organisation a record holds under `organization` or `org`, or the record itself. */
export function orgSummary(record: unknown): OrgSummary {
	const r = asRecord(record);
	const o = asRecord(r.organization ?? r.org ?? r);
	const out: Record<string, unknown> = {};
	for (const k of SUMMARY_KEYS) if (o[k] !== undefined && o[k] !== null && o[k] !== '') out[k] = o[k];
	return { name: '', ...out } as OrgSummary;
}

const listOf = (data: unknown, ...keys: string[]): unknown[] => {
	if (Array.isArray(data)) return data;
	const r = asRecord(data);
	for (const k of keys) if (Array.isArray(r[k])) return r[k] as unknown[];
	return [];
};

export type Membership = JsonRecord & { organization: OrgSummary };
export type Invitation = JsonRecord & { organization: OrgSummary };

export function readMemberships(memberships: CloudAnswer, orgs: CloudAnswer): Membership[] {
	const known = orgs.ok ? listOf(orgs.data, 'orgs', 'organizations').map(orgSummary) : [];
	return (memberships.ok ? listOf(memberships.data, 'memberships') : []).map((m) => {
		const own = orgSummary(m);
		const match = known.find((o) => o.name === own.name);
		return { ...asRecord(m), organization: { ...own, ...(match ?? {}) } };
	});
}

export function readInvitations(answer: CloudAnswer): Invitation[] {
	return (answer.ok ? listOf(answer.data, 'invitations') : []).map((i) => ({ ...asRecord(i), organization: orgSummary(i) }));
}

export const inviteRole = (i: JsonRecord) => (i.is_owner === true || i.role === 'owner' ? 'an owner' : 'a member');

export const AVATARS_SHOWN = 24;
/** The members drawn as avatars and the "+n" for the rest. */
export function avatarRow<T>(members: T[]): { shown: T[]; more: string } {
	const extra = members.length - AVATARS_SHOWN;
	return { shown: members.slice(0, AVATARS_SHOWN), more: extra > 0 ? `+${extra}` : '' };
}

export function localDate(value: unknown): string {
	if (typeof value !== 'string' && typeof value !== 'number') return '';
	if (value === '') return '';
	const d = new Date(value);
	return Number.isNaN(d.getTime()) ? '' : d.toLocaleDateString();
}

// ---- key-values ----

const SECRET = /token|secret|password|passwd|api[_-]?key|private[_-]?key|credential/i;
export const isSecretKey = (key: string) => SECRET.test(key);

export function displayText(value: unknown): string {
	if (typeof value === 'string') {
		const t = value.trim();
		if ((t.startsWith('{') && t.endsWith('}')) || (t.startsWith('[') && t.endsWith(']'))) {
			try {
				return JSON.stringify(JSON.parse(t), null, 2);
			} catch {
				return value;
			}
		}
		return value;
	}
	return JSON.stringify(value, null, 2) ?? String(value);
}

/**
 * A hidden secret: nothing of the value and not its length either, so a glance at the screen or a
 * screenshot gives away neither the secret nor how long it is.
 */
export const MASKED = '•••• (hidden)';

export interface KvRow {
	key: string;
	raw: unknown;
	pretty: string;
	long: boolean;
	secret: boolean;
}

export function kvRows(settings: unknown): KvRow[] {
	const s = asRecord(settings);
	return Object.keys(s)
		.sort()
		.map((key) => {
			const pretty = displayText(s[key]);
			return { key, raw: s[key], pretty, long: pretty.length > 160 || pretty.includes('\n'), secret: isSecretKey(key) };
		});
}

/** Rows matching a filter: by key, or by value for rows that are not secret. */
export function filterKv(rows: KvRow[], filter: string): KvRow[] {
	if (!filter) return rows;
	const f = filter.toLowerCase();
	return rows.filter((r) => r.key.toLowerCase().includes(f) || (!r.secret && r.pretty.toLowerCase().includes(f)));
}

export const copyText = (r: KvRow) => `${r.key} = ${typeof r.raw === 'string' ? r.raw : JSON.stringify(r.raw)}`;
