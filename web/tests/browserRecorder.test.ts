// The browser recorder the page uses outside the desktop shell: the shared screen with the
// microphone, uploaded for an API caller, downloaded when nobody asked.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { mockHttp } from '$lib/testing/mockHttp';
import { resetPortsForTest } from '$lib/stores/portStore';

const screen = vi.hoisted(() => ({
	active: true,
	surface: 'monitor' as string | null,
	videoTracks: [{ kind: 'video' }] as unknown[],
	stops: 0
}));
vi.mock('$lib/ui/screenCapture', async (importOriginal) => {
	const real = await importOriginal<typeof import('$lib/ui/screenCapture')>();
	const { readable } = await import('svelte/store');
	return {
		...real,
		isCaptureActive: () => screen.active,
		getScreenStream: () => (screen.active ? { getVideoTracks: () => screen.videoTracks } : null),
		screenCaptureStore: { subscribe: (fn: (v: unknown) => void) => readable({ displaySurface: screen.surface }).subscribe(fn) },
		stopScreenCapture: () => {
			screen.stops += 1;
			screen.active = false;
		}
	};
});
const mic = vi.hoisted(() => ({ tracks: [{ kind: 'audio' }] as unknown[] }));
vi.mock('$lib/capture/microphone', async (importOriginal) => {
	const real = await importOriginal<typeof import('$lib/capture/microphone')>();
	return { ...real, getRecordableAudio: () => ({ getAudioTracks: () => mic.tracks }) };
});

const { createCaptureRequests } = await import('$lib/capture/requests');
const { answerInline, sharingApprovalStore } = await import('$lib/capture/approvals');
const { audioCaptureStore } = await import('$lib/capture/microphone');
const { get } = await import('svelte/store');

class FakeRecorder {
	static made: FakeRecorder[] = [];
	static isTypeSupported = (t: string) => t === 'video/webm;codecs=vp8,opus';
	state = 'inactive';
	ondataavailable: ((e: { data: Blob }) => void) | null = null;
	onstop: (() => void) | null = null;
	constructor(
		public stream: { tracks: unknown[] },
		public options: { mimeType: string }
	) {
		FakeRecorder.made.push(this);
	}
	get mimeType() {
		return this.options.mimeType;
	}
	start(every: number) {
		expect(every).toBe(1000);
		this.state = 'recording';
	}
	stop() {
		this.state = 'inactive';
		this.ondataavailable?.({ data: new Blob(['frames'], { type: this.mimeType }) });
		setTimeout(() => this.onstop?.(), 0);
	}
}
class FakeStream {
	constructor(public tracks: unknown[]) {}
}

let http: ReturnType<typeof mockHttp>;
const where = { owner: 'local', repo: 'workspace' };
const putsTo = (kind: string) => http.requestsTo(new RegExp(`/current/${kind}$`)).map((r) => r.body);
beforeEach(() => {
	resetPortsForTest();
	FakeRecorder.made = [];
	Object.assign(screen, { active: true, surface: 'monitor', videoTracks: [{ kind: 'video' }], stops: 0 });
	mic.tracks = [{ kind: 'audio' }];
	audioCaptureStore.update((a) => ({ ...a, isCapturing: true }));
	http = mockHttp()
		.on('PUT', /current\//, { ok: true })
		.on('POST', '/api/containers/upload-files', { results: [{ success: true, path: '/home/velk/recordings/recording.webm' }] });
	vi.stubGlobal('fetch', http.fetch);
	vi.stubGlobal('MediaRecorder', FakeRecorder);
	vi.stubGlobal('MediaStream', FakeStream);
});
afterEach(() => vi.unstubAllGlobals());

describe('the browser recorder outside the shell', () => {
	it('records the shared screen with the microphone and uploads it for the caller on stop', async () => {
		const requests = createCaptureRequests({ where });
		requests.handle({ type: 'recording_request', bridgeKey: 'r1', action: 'start' });
		await vi.waitFor(() => expect(putsTo('recording')).toHaveLength(1));
		expect(putsTo('recording')[0]).toEqual({ key: 'r1', status: 'recording', hasVideo: true, hasAudio: true, displaySurface: 'monitor' });
		expect(FakeRecorder.made[0].options.mimeType).toBe('video/webm;codecs=vp8,opus');
		expect(FakeRecorder.made[0].stream.tracks).toEqual([{ kind: 'video' }, { kind: 'audio' }]);

		requests.handle({ type: 'recording_request', bridgeKey: 'r2', action: 'stop' });
		await vi.waitFor(() => expect(putsTo('recording')).toHaveLength(2));
		expect(putsTo('recording')[1]).toEqual({ key: 'r2', filePath: '/home/velk/recordings/recording.webm', size: 6 });
		const upload = http.requestsTo('/api/containers/upload-files')[0].body as FormData;
		expect(upload.get('destinationPath')).toBe('recordings');
		expect((upload.get('files') as File).name).toMatch(/^recording-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.webm$/);

		requests.handle({ type: 'recording_request', bridgeKey: 'r3', action: 'stop' });
		await vi.waitFor(() => expect(putsTo('recording')).toHaveLength(3));
		expect(putsTo('recording')[2]).toEqual({ key: 'r3', error: 'No active recording to stop' });
	});

	it('a second start saves the running recording first and names what became of it', async () => {
		const requests = createCaptureRequests({ where });
		requests.handle({ type: 'recording_request', bridgeKey: 'a', action: 'start', mic: false });
		await vi.waitFor(() => expect(putsTo('recording')).toHaveLength(1));
		expect(putsTo('recording')[0]).toMatchObject({ hasVideo: true, hasAudio: false });
		http.on('POST', '/api/containers/upload-files', { status: 500, json: {} });
		requests.handle({ type: 'recording_request', bridgeKey: 'b', action: 'start', mic: false });
		await vi.waitFor(() => expect(putsTo('recording')).toHaveLength(2));
		expect(putsTo('recording')[1]).toMatchObject({ key: 'b', status: 'recording', previousRecording: { error: 'Previous recording captured but upload failed' } });
		expect(FakeRecorder.made).toHaveLength(2);
	});

	it('a tab recording stops a screen share and asks; a refusal or no source says so', async () => {
		const answer = (status: string) => answerInline(get(sharingApprovalStore).request!.bridgeKey, { status });
		const requests = createCaptureRequests({ where });
		requests.handle({ type: 'recording_request', bridgeKey: 't1', action: 'start', share: 'tab' });
		await vi.waitFor(() => expect(get(sharingApprovalStore).isVisible).toBe(true));
		expect(screen.stops).toBe(1);
		expect(get(sharingApprovalStore).request?.reason).toBe('The AI wants to start a recording');
		expect(get(sharingApprovalStore).shareType).toBe('tab');
		answer('dismissed');
		await vi.waitFor(() => expect(putsTo('recording')).toHaveLength(1));
		expect(putsTo('recording')[0]).toEqual({ key: 't1', error: 'User did not approve recording (status: dismissed). Ask the user to retry.' });

		mic.tracks = [];
		requests.handle({ type: 'recording_request', bridgeKey: 't2', action: 'start', share: 'tab' });
		await vi.waitFor(() => expect(get(sharingApprovalStore).isVisible).toBe(true));
		answer('approved');
		await vi.waitFor(() => expect(putsTo('recording')).toHaveLength(2));
		expect(putsTo('recording')[1]).toEqual({ key: 't2', error: 'Approval granted but neither source came up. The browser dialog may have been cancelled.' });
		expect(FakeRecorder.made).toHaveLength(0);
	});

	it('a recording nobody asked for is downloaded, not uploaded', async () => {
		const clicked: string[] = [];
		vi.spyOn(HTMLAnchorElement.prototype, 'click').mockImplementation(function (this: HTMLAnchorElement) {
			clicked.push(this.download);
		});
		vi.stubGlobal('URL', Object.assign(URL, { createObjectURL: () => 'blob:rec', revokeObjectURL: () => {} }));
		const requests = createCaptureRequests({ where });
		expect(requests.handle({ type: 'recording_request', action: 'start', mic: false })).toBe(true);
		await vi.waitFor(() => expect(FakeRecorder.made).toHaveLength(1));
		requests.handle({ type: 'recording_request', action: 'stop' });
		await vi.waitFor(() => expect(clicked).toHaveLength(1));
		expect(clicked[0]).toMatch(/^recording-.*\.webm$/);
		expect(http.requestsTo('/api/containers/upload-files')).toHaveLength(0);
		expect(putsTo('recording')).toHaveLength(0);
	});
});
