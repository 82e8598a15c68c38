// The settings window's status actions (update check, bridge approval, workspace image, recovery
// preview) and the rows it adjusts from the native side's live state.
import { writable } from 'svelte/store';
import { controlFetch, controlRequest } from '$lib/api/control';
import { invoke, isInsideShell } from '$lib/bridge';
import { asRecord } from '$lib/bridge/payload';
import { IS_LINUX_HOST } from './hostFlags';

export type StatusState = 'idle' | 'working' | 'ok' | 'error';
export const updaterCheck = writable<{ state: StatusState; message: string }>({ state: 'idle', message: '' });
export const vbPermissions = writable<{ state: 'idle' | 'working' | 'ready' | 'error'; mode: string; expiresInSec: number | null; pending: number; message: string }>({
	state: 'idle', mode: 'unknown', expiresInSec: null, pending: 0, message: ''
});
export const workspaceImage = writable<{ state: 'idle' | 'pending' | 'current' | 'working' | 'error'; installed: string; expected: string; message: string }>({
	state: 'idle', installed: '', expected: '', message: ''
});
export const wakePreviewUi = writable<{ state: 'idle' | 'repairing' | 'countdown'; remaining: number }>({ state: 'idle', remaining: 0 });
export const noTrayStore = writable(false);

/** The sentence about the start-at-login policy shown under its row while it is on. */
export const LAUNCH_NOTE_KEY = 'td-launch-on-boot-note';
function storedLaunchNote(): string {
	try {
		return localStorage.getItem(LAUNCH_NOTE_KEY) ?? '';
	} catch {
		return '';
	}
}
export const launchOnBootNote = writable(storedLaunchNote());
export function setLaunchOnBootNote(note: string): void {
	try {
		localStorage.setItem(LAUNCH_NOTE_KEY, note);
	} catch {
		// storage is best effort; the row still shows it this session
	}
	launchOnBootNote.set(note);
}
/** A row's description, with the policy's sentence after the launch-on-boot one while it is on. */
export function rowDescription(key: string, description: string | undefined, value: unknown, note: string): string {
	const text = description ?? '';
	if (key !== 'tessaren.launch_on_boot' || value !== true || !note.trim()) return text;
	return text ? `${text} ${note.trim()}` : note.trim();
}

/** Waits and clocks are handed in so that tests run them on a fake clock. */
export interface Clock {
	now: () => number;
	sleep: (ms: number) => Promise<void>;
	setTimeout: (fn: () => void, ms: number) => unknown;
	clearTimeout: (id: unknown) => void;
}
export const realClock: Clock = {
	now: () => Date.now(),
	sleep: (ms) => new Promise((r) => setTimeout(r, ms)),
	setTimeout: (fn, ms) => setTimeout(fn, ms),
	clearTimeout: (id) => clearTimeout(id as ReturnType<typeof setTimeout>)
};
let clock: Clock = realClock;
export function useClock(c: Clock): void {
	clock = c;
}

const msg = (err: unknown) => (err instanceof Error ? err.message : String(err));
const getJson = (path: string) => controlRequest<Record<string, unknown>>(path, undefined, 'GET');

// ---- the update check ----

export async function runUpdaterCheckNow(): Promise<void> {
	updaterCheck.set({ state: 'working', message: 'Checking Velk for any updates…' });
	const clickedAt = clock.now() - 2000;
	try {
		const res = await controlFetch('/updater/check', {});
		if (!res.ok) throw new Error(`HTTP ${res.status}`);
	} catch (err) {
		updaterCheck.set({ state: 'error', message: `Could not check for updates: ${msg(err)}` });
		return;
	}
	const deadline = clock.now() + 20_000;
	while (clock.now() < deadline) {
		await clock.sleep(700);
		let u: Record<string, unknown>;
		try {
			u = asRecord((await getJson('/updater/status')).updater);
		} catch {
			continue;
		}
		if (u.update_available === true) {
			let shown = false;
			try {
				shown = (await controlFetch('/updater/show-banner', {})).ok;
			} catch {
				shown = false;
			}
			const latest = typeof u.latest_version === 'string' && u.latest_version ? u.latest_version : '';
			const version = latest ? ` (${latest}${u.tier === 'insiders' ? ', insiders build' : ''})` : '';
			updaterCheck.set({
				state: 'ok',
				message: `Update found${version}${shown ? '. The banner is back at the top of the Tessaren window, even if you hid it earlier.' : '. Could not reach the Tessaren window to show the banner: it will offer the update on the next launch.'}`
			});
			return;
		}
		// Seconds or milliseconds since the epoch, or a date text.
		const raw = u.last_check_at;
		const checkedAt = typeof raw === 'number' ? (raw < 1e12 ? raw * 1000 : raw) : typeof raw === 'string' ? Date.parse(raw) : NaN;
		if (Number.isFinite(checkedAt) && checkedAt >= clickedAt) {
			if (typeof u.last_check_error === 'string' && u.last_check_error) {
				updaterCheck.set({ state: 'error', message: `The update check failed: ${u.last_check_error}` });
			} else {
				const current = typeof u.current_version === 'string' && u.current_version ? ` You are on ${u.current_version}.` : '';
				updaterCheck.set({ state: 'ok', message: `No updates found.${current}` });
			}
			return;
		}
	}
	updaterCheck.set({
		state: 'error',
		message: 'The check did not finish in 20s, so nothing was confirmed. Try again; if it repeats, the Tessaren log has the reason (lines starting [updater]).'
	});
}

// ---- the bridge app's approval mode ----

export function describeVbMode(mode: string, expiresInSec: number | null, pending: number): string {
	let text: string;
	if (mode === 'auto') text = 'Auto: Velk Bridge runs AI requests without asking, until you turn this off.';
	else if (mode === 'timed') {
		const minutes = expiresInSec === null ? null : expiresInSec / 60;
		const left =
			minutes === null ? ' a time-limited approval is active' : minutes >= 60 ? ` about ${Math.round(minutes / 60)}h left` : ` ${Math.max(1, Math.round(minutes))}m left`;
		text = `Approved for now,${left}. It returns to Ask when it expires.`;
	} else if (mode === 'ask') text = 'Ask every time: Velk Bridge prompts you before an AI runs anything on this machine.';
	else text = "Could not read Velk Bridge's permission state (is Bridge running?).";
	if (pending > 0) text += `  ${pending} request${pending > 1 ? 's' : ''} waiting for you in Velk Bridge.`;
	return text;
}

let lastMode = 'unknown';
export async function refreshVbPermissions(): Promise<string> {
	try {
		const a = await getJson('/vb/permissions');
		const pending = Array.isArray(a.pending) ? a.pending.length : 0;
		if (a.ok !== true) {
			vbPermissions.set({ state: 'error', mode: 'unknown', expiresInSec: null, pending, message: describeVbMode('unknown', null, 0) });
			return 'unknown';
		}
		const mode = typeof a.mode === 'string' ? a.mode : 'unknown';
		const expires = typeof a.expires_in_sec === 'number' ? a.expires_in_sec : null;
		vbPermissions.set({ state: 'ready', mode, expiresInSec: expires, pending, message: describeVbMode(mode, expires, pending) });
		lastMode = mode;
		return mode;
	} catch (err) {
		vbPermissions.update((s) => ({ ...s, state: 'error', message: `Could not reach Velk Bridge: ${msg(err)}` }));
		return 'unknown';
	}
}

const WAITING = 'Velk Bridge is asking you now: approve it in the card Tessaren shows (or in Velk Bridge). Only you can grant this; Tessaren cannot.';

export async function requestVbApproval(kind: '1h' | '24h' | 'auto'): Promise<void> {
	const before = lastMode;
	vbPermissions.update((s) => ({ ...s, state: 'working', message: 'Asking Velk Bridge…' }));
	const body = kind === 'auto' ? { permanent: true } : { duration_secs: kind === '1h' ? 3600 : 86400 };
	try {
		const res = await controlFetch('/vb/permissions/request', body);
		if (!res.ok) throw new Error(`HTTP ${res.status}`);
	} catch (err) {
		vbPermissions.update((s) => ({ ...s, state: 'error', message: `Could not ask Velk Bridge: ${msg(err)}` }));
		return;
	}
	vbPermissions.update((s) => ({ ...s, state: 'working', message: WAITING }));
	const deadline = clock.now() + 120_000;
	await clock.sleep(3000);
	while (clock.now() < deadline) {
		const mode = await refreshVbPermissions();
		if (mode !== before && mode !== 'unknown') return;
		vbPermissions.update((s) => (s.state === 'ready' ? { ...s, state: 'working', message: WAITING } : s));
		await clock.sleep(3000);
	}
}

export async function revokeVbApproval(): Promise<void> {
	vbPermissions.update((s) => ({ ...s, state: 'working', message: 'Turning off auto-approve…' }));
	try {
		const res = await controlFetch('/vb/permissions/revoke', {});
		if (!res.ok) throw new Error(`HTTP ${res.status}`);
	} catch (err) {
		vbPermissions.update((s) => ({ ...s, state: 'error', message: `Could not turn it off: ${msg(err)}` }));
		return;
	}
	await refreshVbPermissions();
}

// ---- the workspace image ----

const text = (v: unknown) => (typeof v === 'string' || typeof v === 'number' ? String(v) : '');

export async function refreshWorkspaceImage(): Promise<void> {
	try {
		const a = await getJson('/container-stats');
		const m = asRecord(a.migration_pending);
		const installed = text(m.installed) || text(a.golden_version) || text(a.image_version);
		const expected = text(m.expected);
		if (a.migration_pending && installed && expected && installed !== expected) {
			workspaceImage.set({
				state: 'pending', installed, expected,
				message: `Workspace image ${installed} → ${expected} available. Updating re-images the workspace: your home directory, projects, and installed apps are preserved automatically, and it takes a few minutes.`
			});
		} else {
			workspaceImage.set({ state: 'current', installed, expected, message: installed ? `Workspace image ${installed}, up to date.` : 'Workspace image is up to date.' });
		}
	} catch (err) {
		workspaceImage.update((s) => ({ ...s, state: 'error', message: `Could not read the workspace image status: ${msg(err)}` }));
	}
}

export async function runWorkspaceImageUpdate(): Promise<void> {
	const working = (message: string) => workspaceImage.update((s) => ({ ...s, state: 'working', message }));
	try {
		working('Approving the workspace image update…');
		if (!(await controlFetch('/workspace/migration/approve', {})).ok) throw new Error('the approval was refused');
		working('Approved: restarting the workspace to apply it. Your files are backed up and restored; this takes a few minutes.');
		if (!(await controlFetch('/container-restart', {})).ok) throw new Error('the restart was refused');
		working('Updating now. Watch the Workspace Restarting window for progress; this panel refreshes when it finishes.');
		clock.setTimeout(() => void refreshWorkspaceImage(), 20_000);
	} catch (err) {
		workspaceImage.update((s) => ({ ...s, state: 'error', message: `Could not start the workspace image update: ${msg(err)}` }));
	}
}

// ---- the recovery indicator preview ----

let previewTimer: unknown = null;
export function startWakePreview(linger: () => number): void {
	void controlFetch('/wake/preview', {}).catch(() => undefined);
	clock.clearTimeout(previewTimer);
	wakePreviewUi.set({ state: 'repairing', remaining: 0 });
	const tickDown = (left: number) => {
		if (left <= 0) {
			wakePreviewUi.set({ state: 'idle', remaining: 0 });
			return;
		}
		wakePreviewUi.set({ state: 'countdown', remaining: left });
		previewTimer = clock.setTimeout(() => tickDown(left - 1), 1000);
	};
	previewTimer = clock.setTimeout(() => tickDown(Math.max(0, Math.floor(linger()))), 6200);
}
export function hideWakePreviewNow(): void {
	clock.clearTimeout(previewTimer);
	wakePreviewUi.set({ state: 'idle', remaining: 0 });
	void controlFetch('/wake/preview/hide', {}).catch(() => undefined);
}

// ---- rows adjusted from the native side ----

export async function readAnnotateHotkey(): Promise<{ enabled: boolean; taken: boolean } | null> {
	try {
		const a = await getJson('/annotate/hotkey');
		return typeof a.enabled === 'boolean' ? { enabled: a.enabled, taken: a.taken === true } : null;
	} catch {
		return null;
	}
}
export const hotkeyTakenSentence = () =>
	IS_LINUX_HOST
		? ' Another program already uses Super+Alt+A on this computer, so it does nothing here; use the pencil in the title bar.'
		: ' Another program already uses Win+Alt+A on this PC, so it does nothing here; use the pencil in the title bar.';
/** The hotkey row's description with the "already used" sentence as the native side says. */
export function hotkeyDescription(description: string, taken: boolean): string {
	const base = description.replace(/ Another program already uses.*$/, '');
	return taken ? base + hotkeyTakenSentence() : base;
}

export async function readGpu(): Promise<Record<string, unknown> | null> {
	try {
		return await getJson('/gpu');
	} catch {
		return null;
	}
}
export async function readWslNetworking(): Promise<Record<string, unknown> | null> {
	try {
		return await getJson('/setup/wslconfig-consent');
	} catch {
		return null;
	}
}

export async function openInTbw(url: string): Promise<void> {
	await controlFetch('/tbw/open', { url }).catch(() => undefined);
}

export async function openVelkDesktop(): Promise<void> {
	if (isInsideShell()) {
		try {
			await invoke('open_velk_desktop');
			return;
		} catch (err) {
			console.error('[settings] open_velk_desktop failed:', err);
		}
	}
	try {
		await controlFetch('/vb/show', {});
	} catch (err) {
		console.error('[settings] could not open Velk Bridge:', err);
	}
}

/** Asked once at load on this host: no tray host means the close button quits or minimises. */
export async function detectTray(set: (noTray: boolean) => void): Promise<void> {
	if (!IS_LINUX_HOST || !isInsideShell()) return;
	try {
		if ((await invoke('tray_host_present')) === false) {
			set(true);
			noTrayStore.set(true);
		}
	} catch {
		// unknown: the default stands
	}
}

/** Test hook: a new page load. */
export function resetStatusForTest(): void {
	updaterCheck.set({ state: 'idle', message: '' });
	vbPermissions.set({ state: 'idle', mode: 'unknown', expiresInSec: null, pending: 0, message: '' });
	workspaceImage.set({ state: 'idle', installed: '', expected: '', message: '' });
	wakePreviewUi.set({ state: 'idle', remaining: 0 });
	lastMode = 'unknown';
	clock = realClock;
}
