import { flushSync, mount, unmount } from 'svelte';
import { get } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { APPROVAL_TIMEOUT_MS, askInline, sharingApprovalStore, waitingCountForTest } from '$lib/capture/approvals';
import { audioCaptureStore, levelOf, setAudioGain } from '$lib/capture/microphone';
import { createCaptureRequests, paneBodyShown, resultUrl, waitForFlashGone, waitForPaneShown } from '$lib/capture/requests';
import SharingApprovalDialog from '$lib/capture/SharingApprovalDialog.svelte';
import CountdownToast from '$lib/capture/CountdownToast.svelte';
import { resetPortsForTest } from '$lib/stores/portStore';
import { installMockBridge, type MockBridge } from '$lib/testing/mockBridge';
import { mockHttp } from '$lib/testing/mockHttp';

let http: ReturnType<typeof mockHttp>;
let bridge: MockBridge | null = null;
const where = { owner: 'local', repo: 'workspace' };
beforeEach(() => {
	resetPortsForTest();
	http = mockHttp().on('PUT', /current\//, { ok: true }).on('POST', /./, { ok: true });
	vi.stubGlobal('fetch', http.fetch);
});
afterEach(() => {
	bridge?.uninstall();
	bridge = null;
	vi.unstubAllGlobals();
	vi.useRealTimers();
});

const putsTo = (kind: string) => http.requestsTo(new RegExp(`/current/${kind}$`)).map((r) => r.body);

describe('microphone requests', () => {
	it.each([
		[{ action: 'gain', value: 7 }, { gain: 4 }],
		[{ action: 'gain', value: -1 }, { gain: 0 }],
		[{ action: 'gain', value: 2.5 }, { gain: 2.5 }],
		[{ action: 'gain', value: 'x' }, { error: 'Missing required field: value (0-4)' }],
		[{ action: 'gain' }, { error: 'Missing required field: value (0-4)' }],
		[{ action: 'level' }, { error: 'Microphone is not enabled.' }],
		[{ action: 'disable' }, { status: 'disabled' }],
		[{ action: 'wobble' }, { error: 'Unknown mic action: wobble' }]
	])('%j', async (fields, answer) => {
		const requests = createCaptureRequests({ where });
		expect(requests.handle({ type: 'mic_toggle', bridgeKey: 'k1', ...fields })).toBe(true);
		await vi.waitFor(() => expect(putsTo('audio')).toHaveLength(1));
		expect(putsTo('audio')[0]).toEqual({ key: 'k1', ...answer });
	});

	it('the gain is remembered, and a request without a key or of another type is not answered', async () => {
		setAudioGain(3);
		expect(localStorage.getItem('velk:micGain')).toBe('3');
		expect(get(audioCaptureStore).gain).toBe(3);
		expect(setAudioGain('loud')).toBe(1);
		const requests = createCaptureRequests({ where });
		expect(requests.handle({ type: 'mic_toggle', action: 'gain', value: 1 })).toBe(true);
		expect(requests.handle({ type: 'workspace_updated' })).toBe(false);
		await new Promise((r) => setTimeout(r, 10));
		expect(http.requests).toHaveLength(0);
	});

	it('levels of a waveform', () => {
		expect(levelOf(new Float32Array([0.5, -0.5, 0.5, -0.5]))).toEqual({ rms: 0.5, peak: 0.5, clipping: false, audioLevel: 1 });
		expect(levelOf(new Float32Array([0.1, -1, 0, 0])).clipping).toBe(true);
	});

	it('results go to the editor API of the page', () => {
		expect(resultUrl({ owner: 'a b', repo: 'r' }, 'audio')).toBe('/api/workspaces/editor/a%20b/r/current/audio');
	});
});

describe('consent', () => {
	it('an unanswered request ends with a time-out after 60 s and the dialog closes', async () => {
		vi.useFakeTimers();
		const answer = askInline('mic', { reason: 'r', shareType: null, audio: true });
		expect(get(sharingApprovalStore).isVisible).toBe(true);
		vi.advanceTimersByTime(APPROVAL_TIMEOUT_MS - 1);
		expect(waitingCountForTest()).toBe(1);
		vi.advanceTimersByTime(1);
		await expect(answer).resolves.toEqual({ status: 'timeout' });
		expect(get(sharingApprovalStore).isVisible).toBe(false);
		expect(waitingCountForTest()).toBe(0);
	});

	it('the dialog never approves by itself; Deny dismisses and a refused microphone is reported', async () => {
		vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'requestAnimationFrame'] });
		const target = document.body.appendChild(document.createElement('div'));
		const c = mount(SharingApprovalDialog, { target });
		const requests = createCaptureRequests({ where });
		requests.handle({ type: 'mic_toggle', bridgeKey: 'm1', action: 'enable', reason: 'Talk to me' });
		flushSync();
		expect(document.querySelector('[role=dialog]')?.textContent).toContain('"Talk to me"');
		expect(document.querySelector('[role=dialog]')?.textContent).not.toContain('Auto permission');
		vi.advanceTimersByTime(10_000);
		flushSync();
		expect(document.querySelector('[role=dialog]')).not.toBeNull();
		[...document.querySelectorAll('button')].find((b) => b.textContent === 'Deny')!.click();
		vi.useRealTimers();
		await vi.waitFor(() => expect(putsTo('audio')).toHaveLength(1));
		expect(putsTo('audio')[0]).toEqual({ key: 'm1', status: 'dismissed', error: 'User did not approve microphone access (status: dismissed).' });
		unmount(c);
	});

	it('a sharing request whose sources already run is answered at once', async () => {
		bridge = installMockBridge();
		const requests = createCaptureRequests({ where });
		requests.handle({ type: 'sharing_approval_request', bridgeKey: 's1', shareType: 'tab' });
		await vi.waitFor(() => expect(putsTo('sharing')).toHaveLength(1));
		expect(putsTo('sharing')[0]).toMatchObject({ key: 's1', status: 'already_active', sharing: { active: true } });
		expect(get(sharingApprovalStore).isVisible).toBe(false);
	});

	it('native recordings go through the control API', async () => {
		bridge = installMockBridge();
		http.on('POST', '/recording/native/start', { status: 501, json: { ok: false, error: 'Recording is not available in this build' } });
		const requests = createCaptureRequests({ where });
		requests.handle({ type: 'recording_request', bridgeKey: 'r1', action: 'start', window: 'Editor', mic: true, maxSeconds: 30 });
		await vi.waitFor(() => expect(putsTo('recording')).toHaveLength(1));
		expect(http.requestsTo('/recording/native/start')[0].body).toEqual({ source: 'window:Editor', reason: '', mic: true, maxSeconds: 30 });
		expect(putsTo('recording')[0]).toEqual({ key: 'r1', error: 'native recording start failed: Recording is not available in this build' });
	});

	it('cancelling the countdown answers "cancelled" and starts nothing', async () => {
		bridge = installMockBridge();
		const requests = createCaptureRequests({ where, countdown: async () => false });
		requests.handle({ type: 'recording_request', bridgeKey: 'r2', action: 'start', countdown: 3 });
		await vi.waitFor(() => expect(putsTo('recording')).toHaveLength(1));
		expect(putsTo('recording')[0]).toEqual({ key: 'r2', status: 'cancelled', reason: 'User cancelled countdown' });
		expect(http.requestsTo('/recording/native/start')).toHaveLength(0);
	});

	it('the countdown toast counts down and completes; × cancels', () => {
		vi.useFakeTimers();
		const onComplete = vi.fn();
		const onCancel = vi.fn();
		const target = document.body.appendChild(document.createElement('div'));
		const c = mount(CountdownToast, { target, props: { seconds: 3, reason: 'demo', sources: ['Microphone enabled'], onComplete, onCancel } });
		flushSync();
		expect(target.textContent).toContain('Recording in 3...');
		vi.advanceTimersByTime(1000);
		flushSync();
		expect(target.textContent).toContain('Recording in 2...');
		vi.advanceTimersByTime(2300);
		expect(onComplete).toHaveBeenCalledTimes(1);
		unmount(c);
		const t2 = document.body.appendChild(document.createElement('div'));
		const c2 = mount(CountdownToast, { target: t2, props: { onComplete, onCancel } });
		flushSync();
		t2.querySelector('button')!.click();
		vi.advanceTimersByTime(5000);
		expect(onCancel).toHaveBeenCalledTimes(1);
		expect(onComplete).toHaveBeenCalledTimes(1);
		unmount(c2);
	});
});

describe('a panel screenshot waits for its pane', () => {
	// A pane as the frame draws it: the wrapper with its id, and a body of the given size.
	function pane(id: string, size: [number, number], opts: { hidden?: boolean; none?: boolean; noBody?: boolean } = {}): HTMLElement {
		const wrapper = document.createElement('div');
		wrapper.dataset.paneId = id;
		if (opts.hidden) wrapper.hidden = true;
		if (opts.none) wrapper.style.display = 'none';
		if (!opts.noBody) {
			const body = document.createElement('div');
			body.className = 'panel-body';
			body.getBoundingClientRect = () => ({ width: size[0], height: size[1], top: 0, left: 0, right: size[0], bottom: size[1], x: 0, y: 0, toJSON: () => ({}) });
			wrapper.append(body);
		}
		document.body.append(wrapper);
		return wrapper;
	}
	afterEach(() => document.body.replaceChildren());

	it.each<[string, [number, number], { hidden?: boolean; none?: boolean; noBody?: boolean }, boolean]>([
		['a shown pane larger than 4 × 4 px', [5, 5], {}, true],
		['exactly 4 × 4 px', [4, 4], {}, false],
		['wide but 4 px high', [800, 4], {}, false],
		['not laid out yet', [0, 0], {}, false],
		['a hidden ancestor', [300, 200], { hidden: true }, false],
		['an ancestor not displayed', [300, 200], { none: true }, false],
		['a pane without a body', [300, 200], { noBody: true }, false]
	])('%s', (_name, size, opts, shown) => {
		pane('p1', size, opts);
		expect(paneBodyShown(document, 'p1')).toBe(shown);
		expect(paneBodyShown(document, 'other')).toBe(false);
	});

	// A window whose frames come when the test says, and whose clock the frames move on.
	function framedWindow(msPerFrame: number) {
		let clock = 0;
		const frames: (() => void)[] = [];
		const win = { document, requestAnimationFrame: (fn: () => void) => frames.push(fn) } as unknown as Window;
		const runFrame = () => {
			clock += msPerFrame;
			frames.shift()?.();
		};
		return { win, now: () => clock, runFrame, pending: () => frames.length };
	}

	it.each<[string, number | null, boolean, number]>([
		// name, frame at which the pane is shown (null: never), answer, frames waited
		['shown already: one frame more', 0, true, 1],
		['shown after three frames, then one more', 3, true, 4],
		['never shown: gives up after 2.5 s of frames', null, false, 2500 / 100 + 1]
	])('%s', async (_name, shownAt, answer, frames) => {
		const body = pane('p1', [0, 0]).querySelector('.panel-body') as HTMLElement;
		const w = framedWindow(100);
		let ran = 0;
		const grow = () => {
			if (shownAt !== null && ran >= shownAt) body.getBoundingClientRect = () => ({ width: 300, height: 200 }) as DOMRect;
		};
		grow();
		let done: boolean | undefined;
		void waitForPaneShown(w.win, 'p1', 2500, w.now).then((v) => (done = v));
		while (done === undefined && ran < 100) {
			await Promise.resolve();
			if (w.pending()) {
				ran += 1;
				grow();
				w.runFrame();
			}
			await new Promise((r) => setTimeout(r, 0));
		}
		expect(done).toBe(answer);
		expect(ran).toBe(frames);
	});

	it.each<[string, number | null, boolean]>([
		['no flash: at once', null, true],
		['a flash that goes after 100 ms', 100, true],
		['a flash that stays: gives up after 1.2 s', null, false]
	])('%s', async (name, goesAfter, answer) => {
		vi.useFakeTimers();
		if (name !== 'no flash: at once') {
			const flash = document.createElement('div');
			flash.className = 'flash td-screenshot-flash';
			document.body.append(flash);
			if (goesAfter !== null) setTimeout(() => flash.remove(), goesAfter);
		}
		const started = Date.now();
		const wait = waitForFlashGone(document);
		await vi.advanceTimersByTimeAsync(2000);
		expect(await wait).toBe(answer);
		const took = Date.now() - started;
		expect(took).toBeLessThanOrEqual(2000);
	});

	it('a panel request activates the tab, waits for the pane and for the flash to go, then captures it', async () => {
		bridge = installMockBridge();
		const order: string[] = [];
		const body = pane('p1', [0, 0]).querySelector('.panel-body') as HTMLElement;
		const flash = document.createElement('div');
		flash.className = 'td-screenshot-flash';
		document.body.append(flash);
		const requests = createCaptureRequests({
			where,
			activateTab: (panelId, tabIndex) => {
				order.push(`activate ${panelId} ${tabIndex}${paneBodyShown(document, 'p1') ? ' (shown)' : ''}`);
				// the layout draws the pane a little later
				setTimeout(() => (body.getBoundingClientRect = () => ({ width: 320, height: 240 }) as DOMRect), 40);
			}
		});
		setTimeout(() => {
			order.push('flash gone');
			flash.remove();
		}, 150);
		http.on('POST', /\/screenshot$/, () => {
			order.push('capture');
			return { ok: false };
		});
		requests.handle({ type: 'screenshot_request', bridgeKey: 'shot-1', scope: 'panel', method: 'element-capture', panelId: 'p1', tabIndex: 2 });
		await vi.waitFor(() => expect(putsTo('screenshot')).toHaveLength(1), { timeout: 3000 });
		expect(order).toEqual(['activate p1 2', 'flash gone', 'activate p1 2 (shown)', 'capture']);
		expect(putsTo('screenshot')[0]).toEqual({ key: 'shot-1', error: 'Failed to capture panel' });
	});
});
