// The AI picker's request (native event `ai-pick-request`) and the answers posted back.
import { asRecord, bool, num, str, strList } from '$lib/bridge/payload';
import { writable } from 'svelte/store';
import { controlPost } from '$lib/api/control';

export interface AiPickRequest {
	id: string;
	source: string;
	preview: string;
	app: string;
	default: string;
	options: string[];
	countdownSec: number;
	forced: boolean;
	autopick: boolean;
	signedIn?: string[];
}

/** Reads the request with its defaults; null when it carries no id. */
export function parseAiPickRequest(payload: unknown): AiPickRequest | null {
	const rec = asRecord(payload);
	const id = str(rec, 'id');
	if (!id) return null;
	const options = strList(rec, 'options');
	return {
		id,
		source: str(rec, 'source'),
		preview: str(rec, 'preview'),
		app: str(rec, 'app'),
		default: str(rec, 'default') || 'claude',
		options: options.length ? options : ['claude', 'codex', 'kimi'],
		countdownSec: num(rec, 'countdown_sec', 5),
		forced: bool(rec, 'forced'),
		autopick: bool(rec, 'autopick', true),
		signedIn: Array.isArray(rec.signed_in) ? strList(rec, 'signed_in') : undefined
	};
}

export const postAiPickChoice = (id: string, type: string, remember: boolean, auto: boolean) =>
	controlPost('/ai-threads/pick', { id, type, remember, auto });
export const postAiPickCancel = (id: string) => controlPost('/ai-threads/pick', { id, cancelled: true });
export const postAiPickHeartbeat = (id: string) => controlPost('/ai-threads/pick', { id, alive: true });

/** The AI picker's state in the root layout: shown with the last request that carried an id. */
export const aiPicker = writable<{ visible: boolean; request: AiPickRequest | null }>({ visible: false, request: null });

/** The native event `ai-pick-request`: a request without an id is dropped. */
export function onAiPickRequest(payload: unknown): void {
	const request = parseAiPickRequest(payload);
	if (request) aiPicker.set({ visible: true, request });
}
