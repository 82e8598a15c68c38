// The app layout's user check: inside the shell through the auth proxy (the page never holds the
// session), outside it straight from the cloud API. Only a record with a name admits the page.
import { invoke, isInsideShell } from '$lib/bridge';
import { API_BASE_URL, get } from '$lib/api/cloud';
import { user } from '$lib/stores/toastStore';

type Rec = Record<string, unknown>;
const isRec = (v: unknown): v is Rec => v !== null && typeof v === 'object' && !Array.isArray(v);

export interface UserCheck {
	ok: boolean;
	offline: boolean;
}

export const OFFLINE_TOAST =
	"You're offline: signed in with your saved Velk login. Cloud features will be unavailable until you reconnect.";

/** The user record with the default pane focus setting underneath the user's own settings. */
export function withDefaults(record: Rec): Rec {
	const prefs = isRec(record.tessaren_preferences) ? record.tessaren_preferences : {};
	const settings = isRec(prefs.settings) ? prefs.settings : {};
	return {
		...record,
		tessaren_preferences: { ...prefs, settings: { 'general.pane_focus_mode': false, ...settings } }
	};
}

export async function checkUser(): Promise<UserCheck> {
	let record: unknown = null;
	let offline = false;
	try {
		if (isInsideShell()) {
			const answer = await invoke<Rec>('auth_proxy', { path: '/user', method: 'GET' });
			if (isRec(answer) && answer.ok === true) {
				record = answer.data;
			} else if (isRec(answer) && answer.offline === true && answer.has_session === true && isRec(answer.cached_user)) {
				record = answer.cached_user;
				offline = true;
			}
		} else {
			record = await get(`${API_BASE_URL}/user`);
		}
	} catch {
		record = null;
	}
	if (!isRec(record) || typeof record.name !== 'string' || record.name === '') return { ok: false, offline: false };
	user.set(withDefaults(record));
	const email = typeof record.email === 'string' ? record.email : '';
	console.log(`[auth] Logged in as ${record.name} (${email})${offline ? ' [offline, cached]' : ''}`);
	return { ok: true, offline };
}
