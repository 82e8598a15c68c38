// The panel's menus as data: the row menu, the More menu and the per-agent menus. The component
// draws the entries and hands the chosen action back to the panel, so what each menu offers (and
// when) is decided here, away from the DOM.
import { asRecord, type JsonRecord } from '$lib/bridge/payload';
import type { Group, Thread } from './census';

export interface PromptDef {
	id: string;
	label: string;
	prompt: string;
	by_ai: Record<string, string>;
}

export type MenuAction =
	| { act: 'rename' | 'tag' | 'focus' | 'wiki' | 'draft' | 'copy-selectors' | 'close' }
	| { act: 'highlight'; what: 'tab' | 'composer' | 'submit' }
	| { act: 'prompt'; prompt: PromptDef; submit: boolean; target: 'row' | 'front' | 'new' }
	| { act: 'scan' | 'walk' | 'settings' }
	| { act: 'new'; kind: string; tui: boolean };

export type MenuEntry = { kind: 'item'; label: string; hint?: string; disabled?: boolean; action: MenuAction } | { kind: 'separator' };

const item = (label: string, action: MenuAction, extra: { hint?: string; disabled?: boolean } = {}): MenuEntry => ({ kind: 'item', label, action, ...extra });
const SEPARATOR: MenuEntry = { kind: 'separator' };

/** The agents the toolbar opens, with the short names their menus use. */
export const AGENTS = [
	{ kind: 'claude', short: 'Claude', long: 'Claude', caret: 'More ways to open Claude' },
	{ kind: 'codex', short: 'Codex', long: 'Codex (OpenAI)', caret: 'More ways to open Codex' },
	{ kind: 'kimi', short: 'Kimi', long: 'Kimi (Moonshot)', caret: 'More ways to open Kimi' }
] as const;

export function asPrompts(value: unknown): PromptDef[] {
	if (!Array.isArray(value)) return [];
	return value
		.map(asRecord)
		.filter((p) => typeof p.prompt === 'string' && typeof p.label === 'string')
		.map((p) => {
			const by: Record<string, string> = {};
			for (const [k, v] of Object.entries(asRecord(p.by_ai))) if (typeof v === 'string' && v) by[k] = v;
			return { id: String(p.id ?? p.label), label: String(p.label), prompt: String(p.prompt), by_ai: by };
		});
}

/** The text a prompt sends to an agent kind: its own variant when the definition has one. */
export const promptText = (p: PromptDef, kind: string | undefined) => (kind && p.by_ai[kind]) || p.prompt;

export function wikiItemLabel(t: Thread): string {
	if (typeof t.wiki_repo === 'string' && t.wiki_repo) return `Wiki repo: ${t.wiki_repo}…`;
	if (typeof t.wiki_repo_suggestion === 'string' && t.wiki_repo_suggestion) return `Associate with ${t.wiki_repo_suggestion}…`;
	return 'Associate with wiki repo…';
}

export const draftOf = (t: Thread): { chars: number; text: string } | null => {
	const d = asRecord(t.draft);
	if (typeof d.text !== 'string' || !d.text) return null;
	return { chars: typeof d.chars === 'number' ? d.chars : d.text.length, text: d.text };
};

export const domOf = (t: Thread): JsonRecord => asRecord(t.dom);

export function rowMenu(t: Thread, prompts: readonly PromptDef[]): MenuEntry[] {
	const out: MenuEntry[] = [item('Rename…', { act: 'rename' }, { hint: 'R' }), item('Tag…', { act: 'tag' }), item('Jump to thread in VS Code', { act: 'focus' })];
	if (t.sid) out.push(item(wikiItemLabel(t), { act: 'wiki' }));
	if (prompts.length) {
		out.push(SEPARATOR);
		for (const p of prompts) {
			out.push(item(`Send prompt: ${p.label}`, { act: 'prompt', prompt: p, submit: true, target: 'row' }));
			out.push(item(`Put "${p.label}" in the chat box (do not send)`, { act: 'prompt', prompt: p, submit: false, target: 'row' }));
		}
		out.push(SEPARATOR);
	}
	const draft = draftOf(t);
	if (draft) out.push(item(`Restore unsent draft (${draft.chars} chars)`, { act: 'draft' }));
	out.push(item('Highlight tab header', { act: 'highlight', what: 'tab' }), item('Highlight chat box', { act: 'highlight', what: 'composer' }), item('Highlight send button', { act: 'highlight', what: 'submit' }));
	if (typeof domOf(t).composer === 'string' && domOf(t).composer) out.push(item('Copy DOM selectors', { act: 'copy-selectors' }));
	out.push(item('Close tab in VS Code', { act: 'close' }));
	return out;
}

export function moreMenu(opts: { compact: boolean; walking: boolean; prompts: readonly PromptDef[] }): MenuEntry[] {
	const out: MenuEntry[] = [];
	if (opts.compact) out.push(item('Scan right now', { act: 'scan' }));
	out.push(item(opts.walking ? 'Walking…' : 'Walk all tabs (1s each)', { act: 'walk' }, { disabled: opts.walking }));
	if (opts.compact) for (const a of AGENTS) out.push(item(`Open ${a.short} in a terminal (TUI)`, { act: 'new', kind: a.kind, tui: true }));
	if (opts.prompts.length) {
		out.push(SEPARATOR);
		for (const p of opts.prompts) out.push(item(`Send prompt to front thread: ${p.label}`, { act: 'prompt', prompt: p, submit: true, target: 'front' }));
		out.push(SEPARATOR);
	}
	out.push(item('Settings…', { act: 'settings' }));
	for (const p of opts.prompts) out.push(item(`Run "${p.label}" in a new thread`, { act: 'prompt', prompt: p, submit: true, target: 'new' }));
	return out;
}

export function agentMenu(kind: string): MenuEntry[] {
	const a = AGENTS.find((x) => x.kind === kind);
	const name = a?.short ?? kind;
	return [item(`New ${name} thread (tab)`, { act: 'new', kind, tui: false }), item(`Open ${name} in a terminal (TUI)`, { act: 'new', kind, tui: true })];
}

/** The thread a "front thread" prompt goes to: the foreground one, else an active one (the focused group's first). */
export function frontThread(groups: readonly Group[]): Thread | null {
	for (const g of groups) for (const t of g.threads) if (t.foreground === true) return t;
	const ordered = [...groups].sort((a, b) => Number(b.focused) - Number(a.focused));
	for (const g of ordered) for (const t of g.threads) if (t.active === true) return t;
	return null;
}

/** The panel goes compact when it is drawn narrower than 240 px (a width of 0 is not drawn yet). */
export const COMPACT_BELOW_PX = 240;
export const isCompact = (width: number) => width > 0 && width < COMPACT_BELOW_PX;

/** A menu's place: kept `margin` px inside the viewport. */
export function clampMenu(x: number, y: number, w: number, h: number, vw: number, vh: number, margin = 8): { left: number; top: number } {
	return { left: Math.max(margin, Math.min(x, vw - w - margin)), top: Math.max(margin, Math.min(y, vh - h - margin)) };
}
