// The title bar's sample prompts: the list the control API serves, loaded when the menu opens,
// and the run of one sample at a time with its progress on the shared card.
import { get, writable } from 'svelte/store';
import { controlRequest } from '$lib/api/control';
import { asRecord } from '$lib/bridge/payload';
import { finishSampleProgress, sampleProgress, startSampleProgress } from '$lib/stores/sampleProgress';
import { toastStore } from '$lib/stores/toastStore';

export interface SamplePrompt {
	id: string;
	label: string;
	blurb: string;
}

export const samplesMenuOpen = writable(false);
export const samplePrompts = writable<SamplePrompt[]>([]);
export const samplesLoading = writable(false);
export const samplesRefreshing = writable(false);

let loading = false;

export async function loadSamples(): Promise<void> {
	if (loading) return;
	loading = true;
	samplesLoading.set(true);
	try {
		const a = asRecord(await controlRequest('/claude/sample-prompts', undefined, 'GET'));
		const list = Array.isArray(a.prompts) ? a.prompts.map(asRecord) : [];
		samplePrompts.set(list.filter((p) => typeof p.id === 'string').map((p) => ({ id: String(p.id), label: String(p.label ?? p.id), blurb: String(p.blurb ?? '') })));
	} catch {
		// an existing list stays
	} finally {
		loading = false;
		samplesLoading.set(false);
	}
}

export async function refreshSamples(): Promise<void> {
	if (get(samplesRefreshing)) return;
	samplesRefreshing.set(true);
	try {
		await controlRequest('/claude/sample-prompts/refresh', {}).catch(() => {});
		await loadSamples();
	} finally {
		samplesRefreshing.set(false);
	}
}

/** The app event "sample-prompts-updated": reload while open, else forget the list. */
export function samplesUpdated(): void {
	if (get(samplesMenuOpen)) void loadSamples();
	else samplePrompts.set([]);
}

export async function runSample(p: SamplePrompt): Promise<void> {
	samplesMenuOpen.set(false);
	const card = get(sampleProgress);
	if (card.active && card.state === 'running') {
		toastStore.info('A sample prompt is already running, one at a time.', 4000);
		return;
	}
	startSampleProgress(p.label);
	try {
		const a = asRecord(await controlRequest('/claude/sample-prompt', { id: p.id }));
		if (a.ok !== true) finishSampleProgress(false, typeof a.error === 'string' && a.error ? a.error : 'Could not start the sample prompt.');
	} catch {
		finishSampleProgress(false, 'Could not reach Tessaren to start the sample prompt.');
	}
}
