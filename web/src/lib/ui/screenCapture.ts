// Pictures of the screen, of the main page or of one pane. Inside the shell they come from the
// control API's screenshot route; outside it from a screen-sharing stream the user granted.
import { get, writable } from 'svelte/store';
import { isInsideShell } from '$lib/bridge';
import { controlFetch } from '$lib/api/control';
import { byData } from './byData';

export interface ScreenCaptureState {
	isSharing: boolean;
	displaySurface: string | null;
	hasElementCapture: boolean;
	promptMessage: string | null;
}

/** Whether the web engine can capture one element of a shared tab (element capture). */
function offersElementCapture(): boolean {
	const media = typeof navigator === 'undefined' ? undefined : (navigator.mediaDevices as MediaDevices | undefined);
	return typeof media?.getDisplayMedia === 'function' && typeof (globalThis as { RestrictionTarget?: unknown }).RestrictionTarget !== 'undefined';
}

const store = writable<ScreenCaptureState>({
	isSharing: false,
	displaySurface: null,
	hasElementCapture: isInsideShell() || offersElementCapture(),
	promptMessage: null
});
export const screenCaptureStore = { subscribe: store.subscribe, update: store.update };
export const nativeRecording = writable<{ active: boolean; source?: string }>({ active: false });

let stream: MediaStream | null = null;

const native = () => isInsideShell();
const patch = (p: Partial<ScreenCaptureState>) => store.update((s) => ({ ...s, ...p }));

function dropStream(): void {
	for (const t of stream?.getTracks() ?? []) t.stop();
	stream = null;
	patch({ isSharing: false, displaySurface: null });
}

const liveTrack = () => stream?.getVideoTracks().find((t) => t.readyState === 'live') ?? null;

async function share(surface: string, preferCurrentTab: boolean): Promise<boolean> {
	if (native()) {
		patch({ isSharing: true, displaySurface: surface === 'browser' ? 'window' : surface });
		return true;
	}
	dropStream();
	try {
		const media = navigator.mediaDevices as MediaDevices | undefined;
		if (!media?.getDisplayMedia) return false;
		const options = { video: { displaySurface: surface }, preferCurrentTab } as DisplayMediaStreamOptions;
		stream = await media.getDisplayMedia(options);
		const track = stream.getVideoTracks()[0];
		const reported = (track?.getSettings() as { displaySurface?: string } | undefined)?.displaySurface;
		patch({ isSharing: true, displaySurface: reported ?? 'unknown' });
		track?.addEventListener('ended', dropStream);
		return true;
	} catch {
		stream = null;
		return false;
	}
}

export const startScreenCapture = () => share('monitor', false);
export const startTabCapture = () => share('browser', true);
export function stopScreenCapture(): void {
	dropStream();
}
export const isCaptureActive = () => native() || liveTrack() !== null;
export const getScreenStream = () => stream;
export const clearCapturePrompt = () => patch({ promptMessage: null });

async function nativeShot(body: Record<string, unknown>): Promise<string | null> {
	try {
		const res = await controlFetch('/screenshot', { b64: true, ...body });
		if (!res.ok) return null;
		const answer = (await res.json()) as { ok?: unknown; dataUrl?: unknown };
		return answer.ok === true && typeof answer.dataUrl === 'string' ? answer.dataUrl : null;
	} catch {
		return null;
	}
}

async function grabFrame(): Promise<HTMLCanvasElement | null> {
	const track = liveTrack();
	const Capture = (globalThis as unknown as { ImageCapture?: new (t: MediaStreamTrack) => { grabFrame(): Promise<ImageBitmap> } }).ImageCapture;
	if (!track || !Capture) return null;
	try {
		const bitmap = await new Capture(track).grabFrame();
		const canvas = document.createElement('canvas');
		canvas.width = bitmap.width;
		canvas.height = bitmap.height;
		canvas.getContext('2d')?.drawImage(bitmap, 0, 0);
		return canvas;
	} catch {
		return null;
	}
}

export async function captureScreen(): Promise<string | null> {
	if (native()) return nativeShot({ target: 'full' });
	return (await grabFrame())?.toDataURL('image/png') ?? null;
}
export const captureWorkspace = captureScreen;

export async function capturePanel(panelId: string): Promise<string | null> {
	const pane = byData(document, 'pane-id', panelId);
	if (!pane) return null;
	const body = pane.querySelector('.panel-body');
	const el = body ?? pane;
	if (native()) {
		const selector = `[data-pane-id="${panelId.replace(/["\\]/g, '\\$&')}"]${body ? ' .panel-body' : ''}`;
		return nativeShot({ target: 'shell', selector });
	}
	const frame = await grabFrame();
	if (!frame) return null;
	const r = el.getBoundingClientRect();
	const sx = frame.width / window.innerWidth;
	const sy = frame.height / window.innerHeight;
	const out = document.createElement('canvas');
	out.width = Math.round(r.width * sx);
	out.height = Math.round(r.height * sy);
	out.getContext('2d')?.drawImage(frame, Math.round(r.left * sx), Math.round(r.top * sy), out.width, out.height, 0, 0, out.width, out.height);
	return out.toDataURL('image/png');
}

/** A stream whose track has ended is dropped when the page comes back. */
function recheck(): void {
	if (!native() && stream && !liveTrack()) dropStream();
}
if (typeof document !== 'undefined') {
	document.addEventListener('visibilitychange', () => document.visibilityState === 'visible' && recheck());
	window.addEventListener('tessaren-resume', recheck);
}

export const captureStateForTest = () => get(store);
