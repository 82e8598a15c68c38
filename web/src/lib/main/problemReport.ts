// Requests to open the problem report dialog. Until the dialog is mounted, a request says so,
// so a button never silently does nothing.
import { get, writable } from 'svelte/store';
import { toastStore } from '$lib/stores/toastStore';

export interface ProblemReportRequest {
	title: string;
	context: string;
	note?: string;
}

/** Set by openProblemReport; a dialog that shows the request sets `dialogReady`. */
export const problemReportRequest = writable<ProblemReportRequest | null>(null);
export const problemReportDialogReady = writable(false);

export function openProblemReport(title: string, context: string, note = ''): void {
	problemReportRequest.set({ title, context, note });
	if (!get(problemReportDialogReady)) {
		toastStore.addToast('info', 'The problem report is still loading. Try again in a moment.', 6000);
	}
}
