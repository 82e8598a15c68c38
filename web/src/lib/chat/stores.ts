// The chat's shared state: the blocks of the conversation (the newest 50) and the panel's own
// settings (visibility, width, model, connection).
import { writable } from 'svelte/store';

export type BlockType = 'user_query' | 'text' | 'thinking' | 'tool';

export interface ChatBlock {
	id: string;
	type: BlockType;
	content: string | { name: string; input: unknown };
	isUser: boolean;
	timestamp: number;
	workspace: string;
	isPartial: boolean;
	index?: number;
	globalIndex?: string;
	isCollapsed?: boolean;
	isMermaid?: boolean;
	dashboard?: boolean;
	queryData?: Record<string, unknown>;
}

export const MAX_HISTORY_LENGTH = 50;
export const AVAILABLE_MODELS = ['claude-4-sonnet', 'claude-3.7-sonnet', 'gemini-2.5-flash-preview-05-20'] as const;
export const FALLBACK_MODEL = 'claude-3.5-sonnet';
export const MIN_WIDTH = 280;
export const MAX_WIDTH = 600;

function historyStore() {
	const { subscribe, set, update } = writable<ChatBlock[]>([]);
	const capped = (blocks: ChatBlock[]) => (blocks.length > MAX_HISTORY_LENGTH ? blocks.slice(blocks.length - MAX_HISTORY_LENGTH) : blocks);
	return {
		subscribe,
		set: (blocks: ChatBlock[]) => set(capped(blocks)),
		add: (block: ChatBlock) => update((b) => capped([...b, block])),
		/** Replaces the block with the same global index, else adds it. */
		upsert: (block: ChatBlock) =>
			update((b) => {
				const at = block.globalIndex === undefined ? -1 : b.findIndex((x) => x.globalIndex === block.globalIndex);
				if (at < 0) return capped([...b, block]);
				const next = b.slice();
				next[at] = block;
				return next;
			}),
		cutBefore: (id: string) => update((b) => (b.findIndex((x) => x.id === id) < 0 ? b : b.slice(0, b.findIndex((x) => x.id === id)))),
		cutAfter: (id: string) => update((b) => (b.findIndex((x) => x.id === id) < 0 ? b : b.slice(0, b.findIndex((x) => x.id === id) + 1))),
		clear: () => set([])
	};
}

export const persistentChatHistory = historyStore();

export interface GlobalChatState {
	workspace: string | null;
	isVisible: boolean;
	sidebarWidth: number;
	connectionStatus: 'idle' | 'connected' | 'failed';
	reconnectAttempts: number;
	model: string;
}

export const globalChatStore = writable<GlobalChatState>({
	workspace: null,
	isVisible: false,
	sidebarWidth: 350,
	connectionStatus: 'idle',
	reconnectAttempts: 0,
	model: 'claude-4-sonnet'
});

/** The width a drag to pointer x asks for, or null when it leaves the bounds or barely moved. */
export function dragWidth(windowWidth: number, pointerX: number, lastWidth: number): number | null {
	const width = windowWidth - pointerX;
	if (width < MIN_WIDTH || width > MAX_WIDTH) return null;
	if (Math.abs(width - lastWidth) < 1) return null;
	return width;
}

/** The bottom of the title bar: the nav, or div.link-list when the nav has no height, else 0. */
export function titleBarBottom(doc: Document): number {
	for (const selector of ['nav', 'div.link-list']) {
		const box = doc.querySelector(selector)?.getBoundingClientRect();
		if (box && box.height > 0) return box.bottom;
	}
	return 0;
}
