// The microphone: capture on a chosen device through a gain stage into a level meter and a
// recordable stream. The gain (0 to 4) and the last device are remembered in local storage.
import { get, writable } from 'svelte/store';

export interface AudioCaptureState {
	isCapturing: boolean;
	deviceLabel: string;
	audioLevel: number;
	rms: number;
	peak: number;
	clipping: boolean;
	gain: number;
	isRecording: boolean;
	recordingSeconds: number;
	promptMessage: string | null;
}

export const GAIN_KEY = 'velk:micGain';
export const DEVICE_KEY = 'velk:lastMicDeviceId';

function storedGain(): number {
	try {
		const v = Number(localStorage.getItem(GAIN_KEY));
		return localStorage.getItem(GAIN_KEY) !== null && Number.isFinite(v) ? Math.min(4, Math.max(0, v)) : 1;
	} catch {
		return 1;
	}
}

const idle = (): AudioCaptureState => ({
	isCapturing: false,
	deviceLabel: '',
	audioLevel: 0,
	rms: 0,
	peak: 0,
	clipping: false,
	gain: storedGain(),
	isRecording: false,
	recordingSeconds: 0,
	promptMessage: null
});

export const audioCaptureStore = writable<AudioCaptureState>(idle());
const patch = (p: Partial<AudioCaptureState>) => audioCaptureStore.update((s) => ({ ...s, ...p }));

let media: MediaStream | null = null;
let context: AudioContext | null = null;
let gainNode: GainNode | null = null;
let recordable: MediaStream | null = null;
let frame = 0;

/** Level figures of one waveform frame (samples in -1..1). */
export function levelOf(samples: Float32Array): { rms: number; peak: number; clipping: boolean; audioLevel: number } {
	let sum = 0;
	let peak = 0;
	for (const x of samples) {
		sum += x * x;
		peak = Math.max(peak, Math.abs(x));
	}
	const rms = samples.length ? Math.sqrt(sum / samples.length) : 0;
	return { rms, peak, clipping: peak >= 0.99, audioLevel: Math.min(3 * rms, 1) };
}

export function stopAudioCapture(): void {
	cancelAnimationFrame(frame);
	for (const t of media?.getTracks() ?? []) t.stop();
	void context?.close().catch(() => {});
	media = null;
	context = null;
	gainNode = null;
	recordable = null;
	audioCaptureStore.set({ ...idle(), gain: get(audioCaptureStore).gain });
}

export async function startAudioCapture(deviceId?: string): Promise<boolean> {
	stopAudioCapture();
	const devices = navigator.mediaDevices as MediaDevices | undefined;
	if (!devices?.getUserMedia) return false;
	try {
		media = await devices.getUserMedia({ audio: deviceId ? { deviceId: { exact: deviceId } } : true });
	} catch {
		media = null;
		return false;
	}
	const track = media.getAudioTracks()[0];
	try {
		const id = track?.getSettings().deviceId;
		if (id) localStorage.setItem(DEVICE_KEY, id);
	} catch {
		// best effort
	}
	const Ctx = (window as unknown as { AudioContext?: typeof AudioContext }).AudioContext;
	if (Ctx) {
		context = new Ctx();
		const source = context.createMediaStreamSource(media);
		gainNode = context.createGain();
		gainNode.gain.value = get(audioCaptureStore).gain;
		const analyser = context.createAnalyser();
		analyser.fftSize = 512;
		const dest = context.createMediaStreamDestination();
		source.connect(gainNode);
		gainNode.connect(analyser);
		gainNode.connect(dest);
		recordable = dest.stream;
		const buf = new Float32Array(analyser.fftSize);
		let last = 0;
		const meter = (now: number) => {
			if (!media) return;
			analyser.getFloatTimeDomainData(buf);
			if (now - last >= 50) {
				last = now;
				patch(levelOf(buf));
			}
			frame = requestAnimationFrame(meter);
		};
		frame = requestAnimationFrame(meter);
	} else {
		recordable = media;
	}
	track?.addEventListener('ended', stopAudioCapture);
	patch({ isCapturing: true, deviceLabel: track?.label ?? '' });
	return true;
}

/** Captures stop when their track was found ended (the page came back, the machine woke). */
export function checkAudioTrack(): void {
	if (media && media.getAudioTracks().every((t) => t.readyState === 'ended')) stopAudioCapture();
}

/** Clamps to 0..4 (not a number counts as 1), ramps the live gain, remembers and returns it. */
export function setAudioGain(value: unknown): number {
	const n = typeof value === 'number' && Number.isFinite(value) ? value : 1;
	const gain = Math.min(4, Math.max(0, n));
	if (gainNode && context) gainNode.gain.setTargetAtTime(gain, context.currentTime, 0.01);
	try {
		localStorage.setItem(GAIN_KEY, String(gain));
	} catch {
		// best effort
	}
	patch({ gain });
	return gain;
}

export const getRecordableAudio = () => recordable;
