// The title bar's microphone and record menus: what they name and what the user is told.
import { get } from 'svelte/store';
import { describe, expect, it } from 'vitest';
import { elapsedText, recordingFileName, savedToast } from '$lib/nav/recorder';
import { micChoices } from '$lib/nav/microphones';
import { switchNetworking } from '$lib/nav/settingChange';
import { toastStore } from '$lib/stores/toastStore';
import { installMockBridge } from '$lib/testing/mockBridge';

describe('the record menu', () => {
	it.each([
		[0, '0:00'],
		[7, '0:07'],
		[59.9, '0:59'],
		[60, '1:00'],
		[750, '12:30'],
		[-3, '0:00']
	])('shows %s s as %s', (s, text) => expect(elapsedText(s)).toBe(text));

	it('names a recording by its time and kind', () => {
		const at = new Date('2026-03-04T05:06:07.890Z');
		expect(recordingFileName('video/webm;codecs=vp9,opus', at)).toBe('recording-2026-03-04T05-06-07.webm');
		expect(recordingFileName('video/mp4', at)).toBe('recording-2026-03-04T05-06-07.mp4');
	});

	it.each([
		[{ saved: true, path: 'recordings/r.webm' } as const, 'success', 'Recording saved to recordings/r.webm'],
		[{ saved: false, reason: 'no-container', size: 10, file: 'r.webm' } as const, 'info', 'No container connected. Downloaded r.webm to your machine.'],
		[{ saved: false, reason: 'refused', status: 413, size: 52_428_800, file: 'r.webm' } as const, 'warning', 'Upload failed (file too large, 50.0 MB). Downloaded r.webm to your machine.'],
		[{ saved: false, reason: 'refused', status: 400, size: 1_153_434, file: 'r.webm' } as const, 'warning', 'Upload failed (file too large, 1.1 MB). Downloaded r.webm to your machine.'],
		[{ saved: false, reason: 'refused', status: 500, size: 10, file: 'r.webm' } as const, 'warning', 'Upload failed. Downloaded r.webm to your machine.'],
		[{ saved: false, reason: 'refused', size: 10, file: 'r.webm' } as const, 'warning', 'Upload failed. Downloaded r.webm to your machine.']
	])('after saving %j the toast is %s "%s"', (outcome, type, text) => expect(savedToast(outcome)).toEqual({ type, text }));
});

describe('the microphone menu', () => {
	it('lists the audio inputs, numbering those without a name and leaving out the default alias', () => {
		const devices = [
			{ kind: 'audioinput', deviceId: 'default', label: 'Default' },
			{ kind: 'audioinput', deviceId: 'a', label: 'Headset' },
			{ kind: 'videoinput', deviceId: 'cam', label: 'Camera' },
			{ kind: 'audioinput', deviceId: 'b', label: '' },
			{ kind: 'audiooutput', deviceId: 'spk', label: 'Speakers' },
			{ kind: 'audioinput', deviceId: '', label: 'no id' }
		] as MediaDeviceInfo[];
		expect(micChoices(devices)).toEqual([
			{ deviceId: 'a', label: 'Headset' },
			{ deviceId: 'b', label: 'Microphone 2' }
		]);
	});
});

describe('a workspace networking change from the Settings window', () => {
	it.each([
		['nat', { live: 'nat' }, 'nat', ['info', 'success'], 'Your workspace is on NAT networking now.'],
		['anything', { live: 'mirrored' }, 'mirrored', ['info', 'success'], 'Your workspace is on mirrored networking now.'],
		['nat', { live: 'mirrored' }, 'nat', ['info', 'warning'], 'You chose NAT networking, but WSL is running mirrored. Windows or a security policy may be blocking NAT on this PC.'],
		['mirrored', new Error('no WSL here'), 'mirrored', ['info', 'error'], 'Could not change workspace networking: no WSL here']
	])('%s answered %j switches to %s and ends with %j "%s"', async (value, answer, mode, types, last) => {
		const bridge = installMockBridge().handle('wsl_set_networking', () => {
			if (answer instanceof Error) throw answer;
			return answer;
		});
		await switchNetworking(value === 'nat' ? 'nat' : 'mirrored');
		expect(bridge.callsTo('wsl_set_networking')).toEqual([{ mode }]);
		const shown = get(toastStore).slice(-2);
		expect(shown.map((t) => t.type)).toEqual(types);
		expect(shown[0].message).toBe(`Switching your workspace to ${mode === 'nat' ? 'NAT' : 'mirrored'} networking. WSL restarts, so the editor reconnects in about a minute.`);
		expect(shown[1].message).toBe(last);
		bridge.uninstall();
	});
});
