// What the row's info mark tells about a thread: the tooltip's rows (shown as rich text, every
// value escaped), the flyout's DOM handles, its copied selectors and its recent DOM events.
import { asRecord, type JsonRecord } from '$lib/bridge/payload';
import { escapeHtml } from '$lib/richText';
import type { Group, Thread } from './census';
import { ageText } from './report';

const str = (v: unknown) => (typeof v === 'string' ? v : typeof v === 'number' ? String(v) : '');

export const sessionOf = (t: Thread): JsonRecord | null => (t.session && typeof t.session === 'object' ? asRecord(t.session) : null);

/** A row is dimmed when its session is known not to be running. */
export const isDead = (t: Thread) => sessionOf(t)?.running === false;

function stateText(t: Thread): string {
	if (t.tui === true) return 'a CLI running in a terminal tab: no draft, no injection, no history entry';
	if (t.working?.state === 'busy') return 'generating right now';
	const s = sessionOf(t);
	if (s?.running === false) return 'its CLI session has ended (why the row is dimmed); the conversation is still open';
	if (s?.running === true) return 'its session is live';
	if (t.instantiated === false) return 'not loaded yet this run; first use wakes the tab';
	return 'idle';
}

const ACTIVITY: Record<string, string> = { busy: 'working now', attention: 'NEEDS YOUR ATTENTION', idle: 'idle (done)' };

/** The tooltip's rows in their order, empty ones left out; `now` dates the wiki watch's last check. */
export function infoRows(t: Thread, g: Pick<Group, 'group' | 'focused'>, now: number): [string, string][] {
	const rows: [string, string][] = [];
	const add = (name: string, value: string) => value && rows.push([name, value]);
	add('stable id', str(t.sid) || 'none yet (open the thread once)');
	add('position', t.tid ? `${t.tid} (changes if the tab moves)` : '');
	add('@mention', str(t.mention) ? `${str(t.mention)} (other Claude sessions can message it)` : '');
	if (str(t.wiki_repo)) {
		const w = t.wiki_watch && typeof t.wiki_watch === 'object' ? asRecord(t.wiki_watch) : null;
		const last = typeof w?.last_check_ms === 'number' ? ageText(Math.max(0, now - w.last_check_ms)) : '?';
		add('wiki watch', w ? `${Number(w.checks ?? 0)} checks, last ${last} ago, ${Number(w.routed_total ?? 0)} issue(s) routed` : 'watch starting');
	}
	const auto = asRecord(t.automation);
	const wake = auto.wakeup && typeof auto.wakeup === 'object' ? asRecord(auto.wakeup) : null;
	if (wake) add('automation', 'wakeup armed' + (str(wake.at) ? ` for ${str(wake.at)}` : '') + (str(wake.reason) ? `: ${str(wake.reason)}` : ''));
	const monitors = Array.isArray(auto.monitors) ? auto.monitors.map(str).filter(Boolean) : [];
	if (monitors.length) add('monitors', `${monitors.join('; ')} (started by this thread; read from its transcript)`);
	add('type', str(t.type) ? str(t.type) + (t.tui === true ? ' (terminal)' : '') : t.tui === true ? 'terminal' : '');
	add('state', stateText(t));
	add('actions', 'click selects and fronts the tab · R renames the selected row · drag to reorder · right-click for the menu');
	add('group', `${g.group + 1}${g.focused ? ' (focused)' : ''}`);
	add('state', t.foreground === true ? 'foreground' : t.active === true ? 'front of group' : 'background');
	const s = sessionOf(t);
	if (s?.running === true) add('session', `running (pid ${str(s.pid) || '?'})`);
	else if (t.session_ambiguous === true) add('session', 'cannot map: several sessions share this title');
	else if (s) add('session', 'no live process found for this title');
	add('session id', str(s?.session_id).slice(0, 8));
	add('transcript', str(s?.jsonl));
	if (t.tui !== true) add('webview', t.instantiated === true ? 'loaded (can receive prompts)' : t.instantiated === false ? 'not loaded (open once to inject)' : 'cannot verify (untitled background webview)');
	if (t.tui !== true) add('remote control', t.remote_control === true ? 'active' : t.remote_control === false ? 'off' : 'not readable until the thread is opened once');
	add('activity', ACTIVITY[str(t.working?.state)] ?? 'unknown');
	const d = asRecord(t.draft);
	if (typeof d.text === 'string' && d.text) add('unsent draft', `${typeof d.chars === 'number' ? d.chars : d.text.length} characters saved, click the amber dot to put it back`);
	if (str(t.custom_name)) add('your name', str(t.ai_title) ? `${str(t.custom_name)} (the AI calls it "${str(t.ai_title)}")` : str(t.custom_name));
	add('more', 'click the info icon for DOM handles, events, and Inspect');
	if (t.promoted === true) add('classified', 'via live-composer promotion');
	return rows;
}

/** The tooltip as allowlisted markup: the full label as its title, then one line per row, every outside value escaped. */
export function infoTooltipHtml(t: Thread, g: Pick<Group, 'group' | 'focused'>, now: number): string {
	const title = str(t.label_full) || str(t.label) || str(t.tid);
	return [`<b>${escapeHtml(title)}</b>`, ...infoRows(t, g, now).map(([k, v]) => `<b>${escapeHtml(k)}</b>: ${escapeHtml(v)}`)].join('<br>');
}

export interface DomHandle {
	name: string;
	what: 'tab' | 'composer' | 'submit' | null;
	selector: string;
	/** What the flyout shows when the selector is not known. */
	missing: string;
	inspect: boolean;
}

export function domHandles(t: Thread): DomHandle[] {
	const hasDom = t.dom && typeof t.dom === 'object';
	const dom = asRecord(t.dom);
	const missing = !hasDom ? 'unknown' : t.instantiated === false ? 'not loaded' : 'not found yet';
	const h = (name: string, key: string, what: DomHandle['what'], inspect: boolean): DomHandle => ({ name, what, selector: str(dom[key]), missing, inspect });
	return [h('tab header', 'tab', 'tab', false), h('webview frame', 'webview_frame', null, false), h('chat box', 'composer', 'composer', true), h('send button', 'submit', 'submit', true)];
}

export function selectorsText(t: Thread): string {
	const dom = asRecord(t.dom);
	return [`frame: ${str(dom.webview_frame)}`, `composer: ${str(dom.composer)}`, `submit: ${str(dom.submit)}`].join('\n');
}

export interface DomEvent {
	event: string;
	seq: number;
	webview_id: string;
	tid: string;
}

/** The thread's last five DOM events, newest first, matched by its web view id or its tid. */
export function threadEvents(events: unknown, t: Thread): DomEvent[] {
	if (!Array.isArray(events)) return [];
	const wv = str(asRecord(t.dom).webview_id);
	return events
		.map(asRecord)
		.map((e) => ({ event: str(e.event), seq: typeof e.seq === 'number' ? e.seq : 0, webview_id: str(e.webview_id), tid: str(e.tid) }))
		.filter((e) => (wv && e.webview_id === wv) || (t.tid && e.tid === t.tid))
		.sort((a, b) => b.seq - a.seq)
		.slice(0, 5);
}

export const WHAT_NAME: Record<'tab' | 'composer' | 'submit', string> = { tab: 'tab header', composer: 'chat box', submit: 'send button' };
