// What the main window does when a setting changes in the Settings window ("td-setting-changed"
// or the UI action settings.changed): the live store follows, and a few settings show at once
// what they do.
import { writable } from 'svelte/store';
import { emit, invoke } from '$lib/bridge';
import { asRecord, str } from '$lib/bridge/payload';
import { getUserSettingOrDefault, setNavMinimized, setUserSetting, type SettingValue } from '$lib/stores/settings';
import { startWakePreview } from '$lib/stores/settingsStatus';
import { toastStore } from '$lib/stores/toastStore';

/** The title bar's lightbulb (sample prompts) is shown. */
export const showLightbulb = writable(false);

let demoTimers: ReturnType<typeof setTimeout>[] = [];

function progressDemo(on: boolean): void {
	for (const t of demoTimers) clearTimeout(t);
	demoTimers = [];
	const label = on ? 'Example: progress WITH animation' : 'Example: text-only progress';
	const text = on
		? 'Watch the small orbital spinner at the left of this card, that is the progress animation this setting turns on.'
		: 'No spinner anywhere on this card, text and elapsed seconds only. That is what this setting turns off.';
	const send = (payload: Record<string, unknown>) => void emit('sample-progress', payload).catch(() => {});
	send({ step: 1, total: 2, text, percent: 30, label });
	demoTimers.push(setTimeout(() => send({ step: 2, total: 2, text: `${text} (Real runs look exactly like this.)`, percent: 75, label }), 4500));
	demoTimers.push(
		setTimeout(() => send({ done: true, ok: true, text: 'Example finished: nothing was run. Toggle again to compare the other mode.' }), 9000)
	);
}

/** Moves the workspace to the chosen network mode and says whether the machine took it. */
export async function switchNetworking(mode: 'nat' | 'mirrored'): Promise<void> {
	const label = mode === 'nat' ? 'NAT' : 'mirrored';
	toastStore.addToast('info', `Switching your workspace to ${label} networking. WSL restarts, so the editor reconnects in about a minute.`, 8000);
	try {
		const live = str(asRecord(await invoke('wsl_set_networking', { mode })), 'live');
		if (live && live !== mode) {
			toastStore.addToast('warning', `You chose ${label} networking, but WSL is running ${live}. Windows or a security policy may be blocking ${label} on this PC.`, 0);
		} else toastStore.addToast('success', `Your workspace is on ${label} networking now.`, 6000);
	} catch (err) {
		toastStore.addToast('error', `Could not change workspace networking: ${err instanceof Error ? err.message : String(err)}`, 0);
	}
}

export function onSettingChanged(payload: unknown): void {
	const p = (payload && typeof payload === 'object' ? payload : {}) as { key?: unknown; value?: unknown };
	if (typeof p.key !== 'string') return;
	const { key, value } = p;
	try {
		setUserSetting(key, value as SettingValue);
	} catch (err) {
		console.warn('[settings.changed] store reconcile skipped:', err);
	}
	switch (key) {
		case 'tessaren.nav_minimized':
			setNavMinimized(!!value);
			break;
		case 'tessaren.show_lightbulb':
			showLightbulb.set(!!value);
			break;
		case 'tessaren.show_approval_prompts':
			if (value) {
				void emit('permission-request', {
					id: `preview-${Date.now()}`,
					preview: true,
					title: 'Run a shell command',
					command: 'ls -la ~/project',
					cwd: '~/project',
					risk: 'low',
					verb: 'shell_execute',
					callerThread: 'example-thread',
					reason: 'EXAMPLE: this is what an approval prompt looks like. Approve or Deny just closes this sample, nothing runs.'
				}).catch(() => {});
			} else {
				void invoke('preview_approval_toast').catch((err) => console.error('[settings-demo] approval toast failed:', err));
			}
			break;
		case 'tessaren.show_progress_animation':
			progressDemo(!!value);
			break;
		case 'tessaren.launch_on_boot':
			void invoke('set_launch_on_boot', { enabled: !!value }).catch((err) => console.error('[launch-on-boot] apply failed:', err));
			break;
		case 'tessaren.wsl_networking':
			void switchNetworking(value === 'nat' ? 'nat' : 'mirrored');
			break;
		case 'tessaren.wake_heal':
		case 'tessaren.wake_indicator':
		case 'tessaren.wake_indicator_linger':
			startWakePreview(() => {
				try {
					return Number(getUserSettingOrDefault('tessaren.wake_indicator_linger')) || 0;
				} catch {
					return 0;
				}
			});
			break;
	}
}
