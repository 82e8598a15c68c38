// The title bar's recorder: the shared screen's picture and the microphone's sound in one browser
// recording, saved into the workspace's "recordings" folder, or downloaded to the user's machine
// when there is no workspace to take it or the save is refused.
import { get, writable } from 'svelte/store';
import { isInsideShell } from '$lib/bridge';
import { getScreenStream } from '$lib/ui/screenCapture';
import { getRecordableAudio } from '$lib/capture/microphone';
import { downloadBlob, uploadToWorkspace, videoType } from '$lib/capture/requests';
import { screenshotName } from '$lib/panels/paneActions';
import { toastStore } from '$lib/stores/toastStore';

export interface RecordingState {
	isRecording: boolean;
	recordingSeconds: number;
	hasVideo: boolean;
	hasAudio: boolean;
	promptMessage: string | null;
}

const idle = (): RecordingState => ({ isRecording: false, recordingSeconds: 0, hasVideo: false, hasAudio: false, promptMessage: null });
export const recordingStore = writable<RecordingState>(idle());

export const NO_SOURCE = 'Enable screen sharing or microphone first';

/** Minutes and two-digit seconds: 0:07, 12:30. */
export function elapsedText(seconds: number): string {
	const s = Math.max(0, Math.floor(seconds));
	return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

export const recordingFileName = (type: string, now = new Date()) => screenshotName('recording', type.includes('mp4') ? 'mp4' : 'webm', now);

export type SaveOutcome =
	| { saved: true; path: string }
	| { saved: false; reason: 'no-container' | 'refused'; status?: number; size: number; file: string };

/** What the user is told once a recording was saved or, failing that, downloaded. */
export function savedToast(o: SaveOutcome): { type: 'success' | 'warning' | 'info'; text: string } {
	if (o.saved) return { type: 'success', text: `Recording saved to ${o.path}` };
	if (o.reason === 'no-container') return { type: 'info', text: `No container connected. Downloaded ${o.file} to your machine.` };
	if (o.status === 413 || o.status === 400) {
		return { type: 'warning', text: `Upload failed (file too large, ${(o.size / (1024 * 1024)).toFixed(1)} MB). Downloaded ${o.file} to your machine.` };
	}
	return { type: 'warning', text: `Upload failed. Downloaded ${o.file} to your machine.` };
}

let recorder: MediaRecorder | null = null;
let chunks: Blob[] = [];
let tick: ReturnType<typeof setInterval> | undefined;

function reset(): void {
	clearInterval(tick);
	tick = undefined;
	recorder = null;
	chunks = [];
	recordingStore.set(idle());
}

/** Starts recording what is shared now; false (with a toast) when nothing is. */
export function startRecording(): boolean {
	if (recorder) return true;
	const video = getScreenStream()?.getVideoTracks() ?? [];
	const sound = getRecordableAudio()?.getAudioTracks() ?? [];
	const R = (globalThis as { MediaRecorder?: typeof MediaRecorder }).MediaRecorder;
	const S = (globalThis as { MediaStream?: typeof MediaStream }).MediaStream;
	if (!video.length && !sound.length) {
		toastStore.addToast('warning', NO_SOURCE, 4000);
		return false;
	}
	if (!R || !S) {
		toastStore.addToast('error', 'Failed to start recording', 4000);
		return false;
	}
	try {
		chunks = [];
		recorder = new R(new S([...video, ...sound]), { mimeType: videoType() });
		recorder.ondataavailable = (e) => void (e.data.size && chunks.push(e.data));
		recorder.start(1000);
	} catch {
		reset();
		toastStore.addToast('error', 'Failed to start recording', 4000);
		return false;
	}
	recordingStore.set({ isRecording: true, recordingSeconds: 0, hasVideo: video.length > 0, hasAudio: sound.length > 0, promptMessage: null });
	tick = setInterval(() => recordingStore.update((s) => ({ ...s, recordingSeconds: s.recordingSeconds + 1 })), 1000);
	return true;
}

async function finish(): Promise<Blob | null> {
	const r = recorder;
	if (!r) return null;
	const recorded = chunks;
	try {
		if (r.state !== 'inactive') {
			const stopped = new Promise<void>((resolve) => (r.onstop = () => resolve()));
			r.stop();
			await stopped;
		}
	} catch {
		return null;
	} finally {
		reset();
	}
	return recorded.length ? new Blob(recorded, { type: r.mimeType || 'video/webm' }) : null;
}

/** Stops and keeps the recording: in the workspace when it takes the file, else on this machine. */
export async function stopAndSave(): Promise<SaveOutcome | null> {
	const blob = await finish();
	if (!blob) {
		toastStore.addToast('error', 'Failed to stop recording', 4000);
		return null;
	}
	const file = recordingFileName(blob.type);
	let outcome: SaveOutcome;
	if (!isInsideShell()) outcome = { saved: false, reason: 'no-container', size: blob.size, file };
	else {
		const saved = await uploadToWorkspace('recordings', file, blob);
		outcome = saved.path ? { saved: true, path: saved.path } : { saved: false, reason: 'refused', status: saved.status, size: blob.size, file };
	}
	if (!outcome.saved) downloadBlob(blob, file);
	const t = savedToast(outcome);
	toastStore.addToast(t.type, t.text, 6000);
	return outcome;
}

/** Stops and throws the recording away. */
export async function discardRecording(): Promise<void> {
	await finish();
	toastStore.addToast('info', 'Recording discarded', 3000);
}

export const isRecordingNow = () => get(recordingStore).isRecording;
