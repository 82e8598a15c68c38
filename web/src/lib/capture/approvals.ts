// Consent for what an AI asks of the page (screen or tab sharing, the microphone, recordings):
// the one dialog's store and the requests waiting on it. Only the user's Approve or Deny answers;
// a request nobody answers ends with {status:"timeout"} after 60 s.
import { get, writable } from 'svelte/store';

export interface SharingRequest {
	bridgeKey: string;
	reason: string;
	shareType: 'tab' | 'screen' | null;
	audio: boolean;
}

export interface SharingApprovalState {
	isVisible: boolean;
	request: SharingRequest | null;
	shareType: 'tab' | 'screen' | null;
	audio: boolean;
}

export type ApprovalResult = Record<string, unknown> & { status: string };

export const APPROVAL_TIMEOUT_MS = 60_000;

const hidden: SharingApprovalState = { isVisible: false, request: null, shareType: null, audio: false };
export const sharingApprovalStore = writable<SharingApprovalState>(hidden);

export function showApprovalDialog(request: SharingRequest): void {
	sharingApprovalStore.set({ isVisible: true, request, shareType: request.shareType, audio: request.audio });
}

export function hideApprovalDialog(): void {
	sharingApprovalStore.set(hidden);
}

export type InlineKind = 'screenshot' | 'mic' | 'audio' | 'recording';

const waiting = new Map<string, (result: ApprovalResult) => void>();

const INLINE_PREFIX: Record<InlineKind, string> = { screenshot: 'screenshot-inline/', mic: 'mic-inline/', audio: 'audio-inline/', recording: 'recording-inline/' };

export function inlineKey(kind: InlineKind, now = Date.now()): string {
	return `${INLINE_PREFIX[kind]}${now}/${Math.random().toString(36).slice(2, 10)}`;
}

/**
 * Shows the dialog for a request that needs consent before it runs and waits for the answer.
 * A newer request replaces the one shown; the replaced one still ends by its own time-out.
 */
export function askInline(kind: InlineKind, ask: Omit<SharingRequest, 'bridgeKey'>, timeoutMs = APPROVAL_TIMEOUT_MS): Promise<ApprovalResult> {
	const key = inlineKey(kind);
	return new Promise((resolve) => {
		const timer = setTimeout(() => finish({ status: 'timeout' }), timeoutMs);
		function finish(result: ApprovalResult): void {
			if (!waiting.has(key)) return;
			clearTimeout(timer);
			waiting.delete(key);
			const s = get(sharingApprovalStore);
			if (s.request?.bridgeKey === key) hideApprovalDialog();
			resolve(result);
		}
		waiting.set(key, finish);
		showApprovalDialog({ bridgeKey: key, ...ask });
	});
}

/** The dialog's answer: a waiting inline request takes it; false for a direct sharing request. */
export function answerInline(bridgeKey: string, result: ApprovalResult): boolean {
	const finish = waiting.get(bridgeKey);
	if (!finish) return false;
	finish(result);
	return true;
}

export const waitingCountForTest = () => waiting.size;
