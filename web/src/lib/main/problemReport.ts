// Requests to open the problem report dialog. Until a dialog takes them, a request says that
// reports cannot be filed from here in this build, so a button never silently does nothing.
import { get, writable } from 'svelte/store';
import { toastStore } from '$lib/stores/toastStore';

export interface ProblemReportRequest {
	title: string;
	context: string;
}

/** Set by openProblemReport; a dialog that shows the request sets `dialogReady`. */
export const problemReportRequest = writable<ProblemReportRequest | null>(null);
export const problemReportDialogReady = writable(false);

export function openProblemReport(title: string, context: string): void {
	problemReportRequest.set({ title, context });
	if (!get(problemReportDialogReady)) {
		toastStore.addToast('info', 'Problem reports are not available in this build.', 6000);
	}
}
