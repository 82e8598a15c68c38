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

describe('the capture menu saves a screenshot into the workspace', () => {
	it.each([
		[{ results: [{ success: true, path: '/home/u/project/screenshots/s.png' }] }, 'Screenshot saved to /home/u/project/screenshots/s.png'],
		[{ status: 413, json: { error: 'too large' } }, 'Failed to upload screenshot']
	])('an upload answered %j tells "%s"', async (answer, told) => {
		const { flushSync, mount, unmount } = await import('svelte');
		const { default: EditorNav } = await import('$lib/nav/EditorNav.svelte');
		const { mockHttp } = await import('$lib/testing/mockHttp');
		const { resetPortsForTest } = await import('$lib/stores/portStore');
		const { resetUiActionsForTest } = await import('$lib/ui/uiActions');
		const { vi } = await import('vitest');
		resetPortsForTest();
		resetUiActionsForTest();
		// The route added last answers first.
		const http = mockHttp()
			.on('GET', /./, { ok: true })
			.on('POST', /./, { ok: true })
			.on('POST', /\/screenshot$/, { ok: true, dataUrl: 'data:image/png;base64,iVBORw0KGgo=' })
			.on('POST', /\/api\/containers\/upload-files$/, answer);
		vi.stubGlobal('fetch', http.fetch);
		const bridge = installMockBridge({ windowLabel: 'td' }).reply('get_ports', { code_server: 7380, proxy: 47083, control: 47084, cdp: 1, hostname: 'h' });
		const target = document.body.appendChild(document.createElement('div'));
		const nav = mount(EditorNav, { target, props: {} });
		try {
			flushSync();
			const button = (label: string) => [...target.querySelectorAll<HTMLButtonElement>('button')].find((b) => b.textContent?.trim() === label || b.getAttribute('aria-label') === label)!;
			button('Enable screen capture').click();
			flushSync();
			button('Share this tab').click();
			await vi.waitFor(() => expect(button('Workspace screenshot')).toBeTruthy());
			button('Workspace screenshot').click();
			await vi.waitFor(() => expect(get(toastStore).map((t) => t.message)).toContain(told), { timeout: 3000 });
			const sent = http.requestsTo('/api/containers/upload-files')[0].body as FormData;
			expect(sent.get('destinationPath')).toBe('screenshots');
			expect((sent.get('files') as File).name).toMatch(/^workspace-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.png$/);
		} finally {
			(await import('$lib/ui/screenCapture')).stopScreenCapture();
			unmount(nav);
			bridge.uninstall();
			vi.unstubAllGlobals();
			document.body.innerHTML = '';
		}
	});
});
