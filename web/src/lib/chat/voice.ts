// Dictation into the chat and the spoken read-back of its answer. Speech-to-text is a native
// service (invoke voice_start_listening / voice_stop_listening, events voice://hypothesis,
// voice://result and voice://state); the read-back uses the web engine's speech synthesis.
import { writable, type Writable } from 'svelte/store';
import { asRecord } from '$lib/bridge/payload';

export const SILENCE_AUTO_STOP_MS = 2500;
export const MAX_SPEAK_CHARS = 4000;
export const SPEAK_CHUNK = 220;

export interface VoiceState {
	listening: boolean;
	speaking: boolean;
	hypothesis: string;
	error: string | null;
	speechSupported: boolean;
}

export const voiceChatStore: Writable<VoiceState> = writable({ listening: false, speaking: false, hypothesis: '', error: null, speechSupported: typeof speechSynthesis !== 'undefined' });

/** An answer as words to speak: Markdown marks dropped, code blocks named, blanks collapsed. */
export function speakable(markdown: string): string {
	return markdown
		.replace(/```[\s\S]*?(```|$)/g, ' code block. ')
		.replace(/`([^`]*)`/g, '$1')
		.replace(/^\s{0,3}#{1,6}\s*/gm, '')
		.replace(/!?\[([^\]]*)\]\([^)]*\)/g, '$1')
		.replace(/(\*\*|__)(.*?)\1/g, '$2')
		.replace(/\s+/g, ' ')
		.trim()
		.slice(0, MAX_SPEAK_CHARS);
}

/** Sentences grouped into chunks of at most 220 characters (a longer sentence is cut). */
export function speechChunks(text: string): string[] {
	const sentences = text.match(/[^.!?]+[.!?]*\s*/g) ?? [];
	const chunks: string[] = [];
	let current = '';
	for (const raw of sentences) {
		let s = raw.trim();
		while (s.length > SPEAK_CHUNK) {
			if (current) chunks.push(current), (current = '');
			chunks.push(s.slice(0, SPEAK_CHUNK));
			s = s.slice(SPEAK_CHUNK).trim();
		}
		if (!s) continue;
		if (current && current.length + 1 + s.length > SPEAK_CHUNK) chunks.push(current), (current = '');
		current = current ? `${current} ${s}` : s;
	}
	if (current) chunks.push(current);
	return chunks;
}

export interface VoiceDeps {
	invoke(cmd: string): Promise<unknown>;
	listen(event: string, handler: (payload: unknown) => void): Promise<() => void>;
	/** The chat input's text now, and a way to set it. */
	getText(): string;
	setText(text: string): void;
	/** Sends the dictated prompt; true when it was sent (its answer is then read back). */
	submit(text: string): Promise<boolean>;
	canSubmit(): boolean;
	toast(message: string): void;
	speak?(chunks: string[], done: () => void): () => void;
	silenceMs?: number;
}

function speakWithEngine(chunks: string[], done: () => void): () => void {
	if (typeof speechSynthesis === 'undefined' || typeof SpeechSynthesisUtterance === 'undefined') {
		done();
		return () => {};
	}
	let left = chunks.length;
	for (const c of chunks) {
		const u = new SpeechSynthesisUtterance(c);
		u.rate = 1;
		u.onend = u.onerror = () => {
			if (--left === 0) done();
		};
		speechSynthesis.speak(u);
	}
	if (chunks.length === 0) done();
	return () => speechSynthesis.cancel();
}

export function createVoice(deps: VoiceDeps) {
	const state = voiceChatStore;
	const patch = (p: Partial<VoiceState>) => state.update((s) => ({ ...s, ...p }));
	let base = '';
	let heard = false;
	let listening = false;
	let speaking = false;
	let unlisten: Array<() => void> = [];
	let subscribed = false;
	let silence: ReturnType<typeof setTimeout> | undefined;
	let stopSpeech: () => void = () => {};
	const speak = deps.speak ?? speakWithEngine;

	const join = (a: string, b: string) => (a && b ? `${a} ${b}` : a || b);
	const armSilence = () => {
		clearTimeout(silence);
		silence = setTimeout(() => void stopListening(), deps.silenceMs ?? SILENCE_AUTO_STOP_MS);
	};

	async function subscribe(): Promise<void> {
		if (subscribed) return;
		subscribed = true;
		const on = async (event: string, fn: (p: Record<string, unknown>) => void) => {
			try {
				unlisten.push(await deps.listen(event, (p) => fn(asRecord(p))));
			} catch {
				// without the event the voice state stays as it is
			}
		};
		await on('voice://hypothesis', (p) => {
			if (!listening) return;
			const t = typeof p.text === 'string' ? p.text : '';
			heard = heard || t !== '';
			patch({ hypothesis: t });
			deps.setText(join(base, t));
			armSilence();
		});
		await on('voice://result', (p) => {
			if (!listening) return;
			const t = typeof p.text === 'string' ? p.text : '';
			base = join(base, t);
			heard = heard || t !== '';
			patch({ hypothesis: '' });
			deps.setText(base);
			armSilence();
		});
		await on('voice://state', (p) => {
			if (p.state === 'listening') return;
			const error = p.state === 'error' ? (typeof p.error === 'string' && p.error ? p.error : 'voice input failed') : null;
			void endListening(error);
		});
	}

	function fail(error: string): void {
		patch({ error });
		deps.toast(`Voice input: ${error}`);
		patch({ error: null });
	}

	async function endListening(error: string | null): Promise<void> {
		if (!listening) return;
		listening = false;
		clearTimeout(silence);
		patch({ listening: false, hypothesis: '' });
		if (error) return fail(error);
		const text = deps.getText().trim();
		if (!text || !heard || !deps.canSubmit()) return;
		heard = false;
		if (await deps.submit(text)) awaitingReadback = true;
	}

	async function stopListening(): Promise<void> {
		clearTimeout(silence);
		await deps.invoke('voice_stop_listening').catch(() => {});
		await endListening(null);
	}

	async function startListening(): Promise<void> {
		stopSpeaking();
		base = deps.getText().replace(/\s+$/, '');
		heard = false;
		listening = true;
		patch({ listening: true, hypothesis: '', error: null });
		await subscribe();
		try {
			await deps.invoke('voice_start_listening');
		} catch (e) {
			listening = false;
			patch({ listening: false });
			fail(e instanceof Error ? e.message : String(e));
		}
	}

	function stopSpeaking(): void {
		if (!speaking) return;
		speaking = false;
		stopSpeech();
		patch({ speaking: false });
	}

	let awaitingReadback = false;

	return {
		/** The voice button: stops speech, stops listening, or starts dictation. */
		async toggle(): Promise<void> {
			if (speaking) return stopSpeaking();
			if (listening) return stopListening();
			return startListening();
		},
		/** The answer of a dictated turn: its new text blocks, spoken. */
		answered(texts: string[]): void {
			if (!awaitingReadback) return;
			awaitingReadback = false;
			const chunks = speechChunks(speakable(texts.join('\n')));
			if (chunks.length === 0) return;
			speaking = true;
			patch({ speaking: true });
			stopSpeech = speak(chunks, () => {
				speaking = false;
				patch({ speaking: false });
			});
		},
		destroy(): void {
			clearTimeout(silence);
			stopSpeaking();
			for (const u of unlisten.splice(0)) u();
			subscribed = false;
		}
	};
}

export type Voice = ReturnType<typeof createVoice>;
