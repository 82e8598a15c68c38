// The layout stream's capture requests: screenshots, sharing, the microphone, audio and screen
// recordings and desktop notifications. Each result is written back to the local API under the
// request's bridge key (PUT …/current/<kind>).
import { get, writable } from 'svelte/store';
import { isInsideShell } from '$lib/bridge';
import { asRecord, bool, num, str, type JsonRecord } from '$lib/bridge/payload';
import { getApiBase } from '$lib/apiBase';
import { controlRequest } from '$lib/api/control';
import { dataUrlToBlob } from '$lib/main/stores';
import { byData } from '$lib/ui/byData';
import {
	captureScreen,
	capturePanel,
	captureWorkspace,
	getScreenStream,
	isCaptureActive,
	nativeRecording,
	screenCaptureStore,
	stopScreenCapture
} from '$lib/ui/screenCapture';
import { askInline, type ApprovalResult } from './approvals';
import { audioCaptureStore, getRecordableAudio, setAudioGain, startAudioCapture, stopAudioCapture } from './microphone';

export type ResultKind = 'screenshot' | 'sharing' | 'audio' | 'notification' | 'recording';

export interface CaptureRequestsOptions {
	where: { owner: string; repo: string };
	/** Makes a pane's tab active before a pane is captured. */
	activateTab?: (panelId: string, tabIndex: number) => void;
	/** Runs before a recording or audio capture starts; false when the user cancelled it. */
	countdown?: (seconds: number, reason: string, sources: string[]) => Promise<boolean>;
}

export const MIC_GAIN_MISSING = 'Missing required field: value (0-4)';
export const MIC_OFF = 'Microphone is not enabled.';

const utcStamp = () => new Date().toISOString().slice(0, 19).replace(/[:.]/g, '-');

export function resultUrl(where: { owner: string; repo: string }, kind: ResultKind): string {
	return `${getApiBase()}/api/workspaces/editor/${encodeURIComponent(where.owner)}/${encodeURIComponent(where.repo)}/current/${kind}`;
}

export interface ShotTiming {
	/** How long a pane may take to be shown after its tab was made active. */
	paneLimitMs: number;
	/** How long the previous screenshot's flash may take to go. */
	flashLimitMs: number;
	flashEveryMs: number;
}
export const SHOT_TIMING: ShotTiming = { paneLimitMs: 2500, flashLimitMs: 1200, flashEveryMs: 20 };

/** A pane's body is ready to capture when it is displayed and larger than 4 × 4 px. */
export function paneBodyShown(doc: Document, panelId: string): boolean {
	const pane = byData(doc, 'pane-id', panelId);
	const body = pane?.querySelector<HTMLElement>('.panel-body');
	if (!body || !body.isConnected) return false;
	for (let el: HTMLElement | null = body; el; el = el.parentElement) {
		if (el.hidden || doc.defaultView?.getComputedStyle(el).display === 'none') return false;
	}
	const r = body.getBoundingClientRect();
	return r.width > 4 && r.height > 4;
}

const nextFrame = (win: Window) => new Promise<void>((resolve) => win.requestAnimationFrame(() => resolve()));

/**
 * Waits one animation frame at a time until the pane is shown (or the limit passed), then one
 * frame more, so that the capture sees the tab just made active and not the one before it.
 */
export async function waitForPaneShown(win: Window, panelId: string, limitMs = SHOT_TIMING.paneLimitMs, now = () => Date.now()): Promise<boolean> {
	const until = now() + limitMs;
	let shown = paneBodyShown(win.document, panelId);
	while (!shown && now() < until) {
		await nextFrame(win);
		shown = paneBodyShown(win.document, panelId);
	}
	await nextFrame(win);
	return shown;
}

/** Waits until the screenshot flash is gone from the page, at most the limit; true when it went. */
export async function waitForFlashGone(doc: Document, timing: Pick<ShotTiming, 'flashLimitMs' | 'flashEveryMs'> = SHOT_TIMING, now = () => Date.now()): Promise<boolean> {
	const until = now() + timing.flashLimitMs;
	while (doc.querySelector('.td-screenshot-flash')) {
		if (now() >= until) return false;
		await new Promise((r) => setTimeout(r, timing.flashEveryMs));
	}
	return true;
}

/** The countdown toast's request: shown while set, answered through `finish`. */
export interface CountdownRequest {
	seconds: number;
	reason: string;
	sources: string[];
	finish: (done: boolean) => void;
}
export const countdownRequest = writable<CountdownRequest | null>(null);

export function runCountdown(seconds: number, reason: string, sources: string[]): Promise<boolean> {
	return new Promise((resolve) => {
		countdownRequest.set({
			seconds,
			reason,
			sources,
			finish: (done) => {
				countdownRequest.set(null);
				resolve(done);
			}
		});
	});
}

/** Saves a file into a folder of the workspace; `status` is the HTTP status of a refused save. */
export async function uploadToWorkspace(folder: string, name: string, blob: Blob): Promise<{ path?: string; error?: string; status?: number }> {
	const base = getApiBase();
	const form = new FormData();
	form.append('containerSlug', 'tdlocal');
	form.append('destinationPath', folder);
	form.append('files', blob, name);
	let res: Response;
	try {
		res = await fetch(`${base}/api/containers/upload-files`, { method: 'POST', body: form, credentials: isInsideShell() ? 'omit' : 'include' });
	} catch (err) {
		return { error: `the save request to ${base || 'this window'}/api/containers/upload-files did not answer (${err instanceof Error ? err.message : String(err)})` };
	}
	if (!res.ok) return { error: `upload-files answered HTTP ${res.status}`, status: res.status };
	const first = asRecord((asRecord(await res.json().catch(() => ({}))).results as unknown[] | undefined)?.[0]);
	if (first.success === true && str(first, 'path')) return { path: str(first, 'path') };
	return { error: str(first, 'error') || 'upload-files returned no result' };
}

// The first of the types the browser records, else `fallback`.
function recordedType(types: string[], fallback: string): string {
	const R = (globalThis as { MediaRecorder?: typeof MediaRecorder }).MediaRecorder;
	return types.find((t) => R?.isTypeSupported?.(t)) ?? fallback;
}
const audioType = () => recordedType(['audio/webm;codecs=opus', 'audio/webm', 'audio/mp4'], 'audio/webm');
export const videoType = () =>
	recordedType(['video/webm;codecs=vp9,opus', 'video/webm;codecs=vp8,opus', 'video/webm', 'video/mp4'], 'video/webm');

/** Saves a file on the user's machine through the browser's download. */
export function downloadBlob(blob: Blob, name: string): void {
	const url = URL.createObjectURL(blob);
	const a = document.createElement('a');
	a.href = url;
	a.download = name;
	document.body.appendChild(a);
	a.click();
	a.remove();
	setTimeout(() => URL.revokeObjectURL(url), 60_000);
}

function sharingNow(): { active: boolean; displaySurface: string | null } {
	const s = get(screenCaptureStore);
	return { active: isCaptureActive(), displaySurface: s.displaySurface };
}

const approved = (r: ApprovalResult) => r.status === 'approved' || r.status === 'already_active';

export function createCaptureRequests(options: CaptureRequestsOptions) {
	const countdown = options.countdown ?? runCountdown;
	let shots: Promise<unknown> = Promise.resolve();
	let recorder: MediaRecorder | null = null;
	let chunks: Blob[] = [];

	async function put(kind: ResultKind, key: string, fields: JsonRecord): Promise<void> {
		try {
			await fetch(resultUrl(options.where, kind), {
				method: 'PUT',
				credentials: isInsideShell() ? 'omit' : 'include',
				headers: { 'Content-Type': 'application/json' },
				body: JSON.stringify({ key, ...fields })
			});
		} catch {
			// the caller's wait ends by its own time-out
		}
	}

	async function screenshot(m: JsonRecord): Promise<JsonRecord> {
		const scope = str(m, 'scope') || 'workspace';
		const method = str(m, 'method') || 'element-capture';
		const panelId = str(m, 'panelId');
		if (method === 'html2canvas' && scope === 'panel') {
			return { error: 'html2canvas is only supported for sandbox panels. Use the sandbox panel API instead.' };
		}
		const tabIndex = scope === 'panel' && panelId && typeof m.tabIndex === 'number' ? m.tabIndex : null;
		if (tabIndex !== null) {
			options.activateTab?.(panelId, tabIndex);
			await waitForPaneShown(window, panelId);
		}
		if (!isCaptureActive()) {
			const answer = await askInline('screenshot', {
				reason: str(m, 'reason') || 'The AI wants to take a screenshot',
				shareType: scope === 'screen' ? 'screen' : 'tab',
				audio: false
			});
			if (!approved(answer)) return { error: `User did not approve screen sharing for the screenshot (status: ${answer.status}).` };
			if (!isCaptureActive()) return { error: 'Approval granted but screen sharing did not come up.' };
		}
		await waitForFlashGone(document);
		if (tabIndex !== null) options.activateTab?.(panelId, tabIndex);
		const image = scope === 'panel' ? await capturePanel(panelId) : scope === 'screen' ? await captureScreen() : await captureWorkspace();
		if (!image) return { error: `Failed to capture ${scope}` };
		const surface = get(screenCaptureStore).displaySurface;
		const result: JsonRecord = { method, scope, displaySurface: surface };
		const saved = await uploadToWorkspace('screenshots', `${utcStamp()}.png`, dataUrlToBlob(image));
		if (saved.path) result.filePath = saved.path;
		else {
			result.uploadFailed = true;
			result.error = `Screenshot captured but not saved: ${saved.error || 'unknown reason'}`;
			if (m.inline === true) result.dataUrl = image;
		}
		if (scope === 'screen' && surface === 'browser') {
			result.warning =
				'You requested scope "screen" but only the browser tab is being shared. The image contains only this tab, not the full desktop. To capture the desktop, the user needs to switch to "Share entire screen". Alternatively, velk-bridge-cli can capture the screen directly if installed.';
		}
		return result;
	}

	async function mic(m: JsonRecord): Promise<JsonRecord> {
		const action = str(m, 'action');
		const s = get(audioCaptureStore);
		switch (action) {
			case 'enable': {
				if (s.isCapturing) return { status: 'already_active', deviceLabel: s.deviceLabel };
				const answer = await askInline('mic', { reason: str(m, 'reason') || 'The AI needs microphone access', shareType: null, audio: true });
				if (!approved(answer)) return { status: 'dismissed', error: `User did not approve microphone access (status: ${answer.status}).` };
				const now = get(audioCaptureStore);
				return { status: now.isCapturing ? 'enabled' : 'needs_permission', deviceLabel: now.deviceLabel };
			}
			case 'disable':
				stopAudioCapture();
				return { status: 'disabled' };
			case 'status':
				return { mic: { active: s.isCapturing, deviceLabel: s.deviceLabel, isRecording: s.isRecording, rms: s.rms, peak: s.peak, clipping: s.clipping, gain: s.gain } };
			case 'level':
				return s.isCapturing ? { rms: s.rms, peak: s.peak, clipping: s.clipping, gain: s.gain } : { error: MIC_OFF };
			case 'gain':
				if (typeof m.value !== 'number' || !Number.isFinite(m.value)) return { error: MIC_GAIN_MISSING };
				return { gain: setAudioGain(m.value) };
			default:
				return { error: `Unknown mic action: ${action}` };
		}
	}

	/** Stops a recorder and gives what it recorded, once its last data has come in. */
	async function finishRecorder(r: MediaRecorder, recorded: Blob[], fallback: string): Promise<Blob> {
		const done = new Promise<void>((resolve) => (r.onstop = () => resolve()));
		r.stop();
		await done;
		return new Blob(recorded, { type: r.mimeType || fallback });
	}

	async function audio(m: JsonRecord): Promise<JsonRecord> {
		const action = str(m, 'action');
		if (action === 'start') {
			if (!get(audioCaptureStore).isCapturing) {
				const answer = await askInline('audio', { reason: str(m, 'reason') || 'The AI wants to start audio recording', shareType: null, audio: true });
				if (!approved(answer)) return { error: `User did not approve audio recording (status: ${answer.status}).` };
				if (!get(audioCaptureStore).isCapturing) return { error: 'Approval granted but microphone did not come up.' };
			}
			const seconds = num(m, 'countdown');
			if (seconds > 0 && !(await countdown(seconds, str(m, 'reason'), ['Microphone enabled']))) {
				return { status: 'cancelled', reason: 'User cancelled countdown' };
			}
			const stream = getRecordableAudio();
			const R = (globalThis as { MediaRecorder?: typeof MediaRecorder }).MediaRecorder;
			if (!stream || !R) return { error: 'Failed to start audio recording' };
			try {
				chunks = [];
				recorder = new R(stream, { mimeType: audioType() });
				recorder.ondataavailable = (e) => e.data.size && chunks.push(e.data);
				recorder.start(1000);
				audioCaptureStore.update((x) => ({ ...x, isRecording: true, recordingSeconds: 0 }));
				return { status: 'recording' };
			} catch {
				return { error: 'Failed to start audio recording' };
			}
		}
		if (action === 'stop') {
			if (!get(audioCaptureStore).isCapturing) return { error: MIC_OFF };
			const r = recorder;
			if (!r || r.state === 'inactive') return { error: 'No active recording to stop' };
			const blob = await finishRecorder(r, chunks, 'audio/webm');
			recorder = null;
			audioCaptureStore.update((x) => ({ ...x, isRecording: false }));
			const saved = await uploadToWorkspace('audio', `audio-${utcStamp()}.${blob.type.includes('mp4') ? 'mp4' : 'webm'}`, blob);
			return saved.path ? { filePath: saved.path, size: blob.size } : { error: 'Audio captured but upload to container failed' };
		}
		return { error: `Unknown audio action: ${action}` };
	}

	// ---- the browser recorder: outside the shell, the shared screen's video and the microphone ----
	let screenRecorder: MediaRecorder | null = null;
	let screenChunks: Blob[] = [];
	// Whether the running browser recording was asked for by an API caller (its file is uploaded for
	// the caller) or not (it is downloaded for the user).
	let screenCaller = true;

	async function endScreenRecording(): Promise<Blob | null> {
		const r = screenRecorder;
		if (!r || r.state === 'inactive') return null;
		const blob = await finishRecorder(r, screenChunks, 'video/webm');
		screenRecorder = null;
		return blob;
	}

	/** Uploads (or, with no caller, downloads) a finished browser recording. */
	async function saveScreenRecording(blob: Blob, caller: boolean): Promise<{ filePath?: string; size: number; error?: boolean }> {
		const name = `recording-${utcStamp()}.${blob.type.includes('mp4') ? 'mp4' : 'webm'}`;
		if (!caller) {
			downloadBlob(blob, name);
			return { size: blob.size };
		}
		const saved = await uploadToWorkspace('recordings', name, blob);
		return saved.path ? { filePath: saved.path, size: blob.size } : { size: blob.size, error: true };
	}

	async function browserRecording(m: JsonRecord, caller: boolean): Promise<JsonRecord> {
		const action = str(m, 'action');
		if (action === 'start') {
			const result: JsonRecord = {};
			const previous = await endScreenRecording();
			if (previous) {
				const saved = await saveScreenRecording(previous, screenCaller);
				result.previousRecording = saved.error ? { error: 'Previous recording captured but upload failed' } : { filePath: saved.filePath ?? null, size: saved.size };
			}
			const share = str(m, 'share') === 'tab' ? 'tab' : 'screen';
			const wantMic = m.mic !== false;
			const surface = () => get(screenCaptureStore).displaySurface;
			const matching = () => isCaptureActive() && getScreenStream() !== null && (share === 'tab' ? surface() === 'browser' : surface() !== 'browser');
			if (isCaptureActive() && !matching()) stopScreenCapture();
			if (!matching() || (wantMic && !get(audioCaptureStore).isCapturing)) {
				const answer = await askInline('recording', {
					reason: str(m, 'reason') || 'The AI wants to start a recording',
					shareType: matching() ? null : share,
					audio: wantMic && !get(audioCaptureStore).isCapturing
				});
				if (!approved(answer)) return { ...result, error: `User did not approve recording (status: ${answer.status}). Ask the user to retry.` };
			}
			const video = matching() ? (getScreenStream()?.getVideoTracks() ?? []) : [];
			const sound = wantMic ? (getRecordableAudio()?.getAudioTracks() ?? []) : [];
			if (!video.length && !sound.length) {
				return { ...result, error: 'Approval granted but neither source came up. The browser dialog may have been cancelled.' };
			}
			const seconds = num(m, 'countdown');
			const sources = [video.length ? (surface() === 'browser' ? 'Tab' : 'Entire screen') : '', sound.length ? 'microphone' : ''].filter(Boolean).join(' + ');
			if (seconds > 0 && !(await countdown(seconds, str(m, 'reason'), [`${sources} enabled`]))) {
				return { ...result, status: 'cancelled', reason: 'User cancelled countdown' };
			}
			const R = (globalThis as { MediaRecorder?: typeof MediaRecorder }).MediaRecorder;
			const S = (globalThis as { MediaStream?: typeof MediaStream }).MediaStream;
			if (!R || !S) return { ...result, error: 'Failed to start recording' };
			try {
				screenChunks = [];
				screenCaller = caller;
				screenRecorder = new R(new S([...video, ...sound]), { mimeType: videoType() });
				screenRecorder.ondataavailable = (e) => e.data.size && screenChunks.push(e.data);
				screenRecorder.start(1000);
			} catch {
				screenRecorder = null;
				return { ...result, error: 'Failed to start recording' };
			}
			return { ...result, status: 'recording', hasVideo: video.length > 0, hasAudio: sound.length > 0, displaySurface: surface() };
		}
		if (action === 'stop') {
			if (!screenRecorder || screenRecorder.state === 'inactive') return { error: 'No active recording to stop' };
			let blob: Blob | null;
			try {
				blob = await endScreenRecording();
			} catch {
				blob = null;
			}
			if (!blob) return { error: 'Failed to stop recording' };
			const saved = await saveScreenRecording(blob, screenCaller);
			if (saved.error) return { error: 'Recording captured but upload to container failed' };
			return saved.filePath ? { filePath: saved.filePath, size: saved.size } : { downloaded: true, size: saved.size };
		}
		return { error: `Unknown recording action: ${action}` };
	}

	async function recording(m: JsonRecord, caller = true): Promise<JsonRecord> {
		const action = str(m, 'action');
		if (!isInsideShell()) return browserRecording(m, caller);
		if (action === 'start') {
			const source = str(m, 'source') || (str(m, 'window') ? `window:${str(m, 'window')}` : 'screen');
			const body: JsonRecord = { source, reason: str(m, 'reason') };
			if (str(m, 'codec')) body.codec = str(m, 'codec');
			if (m.mic === true) body.mic = true;
			if (typeof m.maxSeconds === 'number') body.maxSeconds = m.maxSeconds;
			const seconds = num(m, 'countdown');
			if (seconds > 0 && !(await countdown(seconds, str(m, 'reason'), [`${str(m, 'window') || 'Entire screen'} (native)`]))) {
				return { status: 'cancelled', reason: 'User cancelled countdown' };
			}
			let answer: JsonRecord;
			try {
				answer = asRecord(await controlRequest('/recording/native/start', body));
			} catch {
				return { error: 'native recording failed to start' };
			}
			if (answer.ok !== true) return { error: str(answer, 'error') ? `native recording start failed: ${str(answer, 'error')}` : 'native recording failed to start' };
			nativeRecording.set({ active: true, source: str(answer, 'source') || source });
			return {
				status: 'recording',
				native: true,
				source: str(answer, 'source') || source,
				codec: answer.codec ?? null,
				maxSeconds: answer.maxSeconds ?? null,
				reason: answer.reason ?? str(m, 'reason'),
				pendingFile: answer.pendingFile ?? null
			};
		}
		if (action === 'stop') {
			let answer: JsonRecord;
			try {
				answer = asRecord(await controlRequest('/recording/native/stop', {}));
			} catch {
				answer = {};
			}
			nativeRecording.set({ active: false });
			if (answer.ok !== true) return { error: str(answer, 'error') || 'native recording stop failed' };
			return { filePath: answer.file ?? null, seconds: answer.seconds ?? null, source: answer.source ?? null, native: true };
		}
		return { error: `Unknown recording action: ${action}` };
	}

	async function sharingApproval(m: JsonRecord): Promise<JsonRecord> {
		const shareWanted = str(m, 'shareType') === 'tab' || str(m, 'shareType') === 'screen';
		const micWanted = bool(m, 'audio');
		const share = sharingNow();
		const micNow = get(audioCaptureStore);
		if ((!shareWanted || share.active) && (!micWanted || micNow.isCapturing)) {
			return { status: 'already_active', sharing: share, mic: { active: micNow.isCapturing, deviceLabel: micNow.deviceLabel } };
		}
		return askInline('screenshot', {
			reason: str(m, 'reason') || 'The AI wants to share your screen',
			shareType: shareWanted ? (str(m, 'shareType') as 'tab' | 'screen') : null,
			audio: micWanted
		});
	}

	async function notification(m: JsonRecord): Promise<JsonRecord> {
		const N = (globalThis as { Notification?: typeof Notification }).Notification;
		if (!N) return { status: 'unsupported' };
		if (N.permission === 'denied') return { status: 'denied' };
		if (N.permission !== 'granted') {
			return { status: 'permission_required', hint: 'The user has not granted notification permission. Ask them to click the bell icon in the editor nav.' };
		}
		try {
			const n = new N(str(m, 'title'), {
				body: str(m, 'body'),
				icon: str(m, 'icon') || undefined,
				tag: str(m, 'tag') || undefined,
				requireInteraction: bool(m, 'requireInteraction'),
				silent: bool(m, 'silent')
			});
			if (m.focusOnClick !== false) {
				n.onclick = () => {
					window.focus();
					n.close();
				};
			}
			return { status: 'shown' };
		} catch (err) {
			return { status: 'denied', error: err instanceof Error ? err.message : String(err) };
		}
	}

	/** Handles one stream record; false when it is not a capture request. */
	function handle(m: JsonRecord): boolean {
		const key = str(m, 'bridgeKey');
		const run = (kind: ResultKind, work: () => Promise<JsonRecord>) => {
			if (!key) return true;
			void work()
				.catch((err) => ({ error: err instanceof Error ? err.message : String(err) }))
				.then((result) => put(kind, key, result));
			return true;
		};
		switch (m.type) {
			case 'screenshot_request':
				return run('screenshot', () => {
					// One after another; each gets at most 10 s before the next may start.
					const mine = shots.then(() => screenshot(m));
					shots = Promise.race([mine.catch(() => {}), new Promise((r) => setTimeout(r, 10_000))]);
					return mine;
				});
			case 'sharing_status_request':
				return run('screenshot', async () => {
					const share = sharingNow();
					const surface = share.displaySurface;
					const scopes = share.active ? ['panel', 'workspace', ...(surface === 'monitor' || surface === 'window' ? ['screen'] : [])] : [];
					return { sharing: share, availableScopes: scopes };
				});
			case 'sharing_approval_request':
				return run('sharing', () => sharingApproval(m));
			case 'sharing_stop_request':
				return run('sharing', async () => {
					const was = isCaptureActive() && getScreenStream() !== null;
					stopScreenCapture();
					return { status: was ? 'stopped' : 'not_active' };
				});
			case 'mic_toggle':
				return run('audio', () => mic(m));
			case 'audio_request':
				return run('audio', () => audio(m));
			case 'recording_request':
				// A recording nobody waits for still runs in the page; its file is downloaded.
				if (!key && !isInsideShell()) {
					void recording(m, false).catch(() => {});
					return true;
				}
				return run('recording', () => recording(m));
			case 'notification_request':
				return run('notification', () => notification(m));
			default:
				return false;
		}
	}

	return { handle, put };
}

/** The approval dialog's Approve: starts what was chosen and reports it. */
export async function startChosen(choice: { shareType: 'tab' | 'screen' | null; audio: boolean; deviceId?: string }, start: {
	screen: () => Promise<boolean>;
	tab: () => Promise<boolean>;
}): Promise<ApprovalResult> {
	const surface = 'pending';
	if (choice.shareType && !isCaptureActive()) {
		const ok = await (choice.shareType === 'screen' ? start.screen() : start.tab());
		if (!ok) return { status: 'dismissed', error: 'User cancelled the browser screen share prompt.' };
	}
	let micActive = false;
	if (choice.audio) micActive = await startAudioCapture(choice.deviceId);
	return {
		status: 'approved',
		sharing: { active: !!choice.shareType, type: choice.shareType, displaySurface: surface },
		mic: { active: micActive, status: micActive ? 'enabled' : 'needs_permission', deviceId: choice.deviceId ?? null }
	};
}
