// The row and toolbar actions that go past the tree: prompt delivery, draft restore, the walk,
// tags, the wiki association, the issue queue, reopening past conversations, and the inspection
// of a thread's page elements. Each one talks to its /ai-threads route and says what happened.
import { get } from 'svelte/store';
import { asRecord, type JsonRecord } from '$lib/bridge/payload';
import { controlRequest } from '$lib/api/control';
import { controlUrl } from '$lib/stores/portStore';
import { toastStore } from '$lib/stores/toastStore';
import { IS_LINUX_HOST } from '$lib/stores/hostFlags';
import type { Thread, ThreadsPanel } from './census';
import { draftOf, frontThread, promptText, type PromptDef } from './menus';
import { promptDoneText, promptStartText, refusal, walkOutcome } from './report';
import { selectorsText, WHAT_NAME } from './info';
import { tagEdit, tagToast } from './tags';

/** A queued wiki issue; its notification id goes back to the program as it came (a number). */
export interface QueuedIssue {
	notif_id: unknown;
	ordinal: number;
	title: string;
}

export interface ActionTiming {
	promptTimeoutMs: number;
	walkPollMs: number;
	reopenPolls: number;
	reopenPollMs: number;
}

export const DEFAULT_ACTION_TIMING: ActionTiming = { promptTimeoutMs: 60000, walkPollMs: 500, reopenPolls: 10, reopenPollMs: 1500 };

// The program names the thread a repository was taken from (or answers true); null when none.
const moved = (v: unknown) => v === true || (typeof v === 'string' && v !== '');

const messageOf = (e: unknown) => (e instanceof Error ? e.message : String(e));

async function ask(path: string, body?: unknown, method = 'POST', signal?: AbortSignal): Promise<JsonRecord> {
	if (!signal) return asRecord(await controlRequest(path, body, method));
	const r = await fetch(controlUrl() + path, { method, signal, headers: { 'Content-Type': 'application/json' }, body: body === undefined ? undefined : JSON.stringify(body) });
	return asRecord(await r.json());
}

/** Puts text on the clipboard; a page without the clipboard API copies through a hidden field. */
export async function copyText(text: string): Promise<boolean> {
	try {
		await navigator.clipboard.writeText(text);
		return true;
	} catch {
		const field = document.createElement('textarea');
		field.value = text;
		field.setAttribute('readonly', '');
		field.style.position = 'fixed';
		field.style.opacity = '0';
		document.body.appendChild(field);
		field.select();
		let ok = false;
		try {
			ok = document.execCommand('copy');
		} catch {
			ok = false;
		}
		field.remove();
		return ok;
	}
}

export function createThreadActions(panel: ThreadsPanel, timing: ActionTiming = DEFAULT_ACTION_TIMING) {
	const { ctx } = panel;
	let delivering = false;
	let resuming = false;
	let reopening = false;

	/** Delivers one prompt at a time: to a row, to the front thread, or to a new thread. */
	async function runPrompt(p: PromptDef, submit: boolean, target: 'front' | 'new' | Thread): Promise<void> {
		let to: Thread | null = null;
		if (target === 'front') {
			to = frontThread(get(ctx.state).groups);
			if (!to) return void toastStore.warning('No thread is in the foreground; click a thread first.', 4000);
		} else if (target !== 'new') to = target;
		await deliver(promptText(p, to ? to.type : 'claude'), submit, to);
	}

	async function deliver(prompt: string, submit: boolean, to: Thread | null): Promise<void> {
		if (delivering) return void toastStore.info('A prompt is still being delivered, one moment.', 3000);
		delivering = true;
		toastStore.info(promptStartText(to, submit), 4000);
		const body: JsonRecord = to ? { prompt, submit, sid: to.sid, tid: to.tid } : { prompt, submit, new: true };
		const abort = new AbortController();
		const timer = setTimeout(() => abort.abort(), timing.promptTimeoutMs);
		try {
			const a = await ask('/ai-threads/run-prompt', body, 'POST', abort.signal);
			if (a.ok === true) toastStore.success(promptDoneText(to, submit), 5000);
			else toastStore.error(refusal(a, 'prompt delivery failed'), 6000);
		} catch (e) {
			toastStore.error(abort.signal.aborted ? 'The prompt delivery did not answer within 60s, so it was cancelled.' : messageOf(e), 6000);
		} finally {
			clearTimeout(timer);
			delivering = false;
		}
		ctx.freshSoon(1500);
	}

	async function restoreDraft(t: Thread): Promise<void> {
		const d = draftOf(t);
		if (!d) return;
		try {
			const a = await ask('/ai-threads/run-prompt', { prompt: d.text, submit: false, sid: t.sid, tid: t.tid });
			if (a.ok === true) toastStore.success(`Put your draft back in "${t.label ?? ''}". Nothing was sent.`, 5000);
			else toastStore.error(refusal(a, 'could not restore the draft'), 6000);
		} catch (e) {
			toastStore.error(messageOf(e), 6000);
		}
		ctx.freshSoon(600);
	}

	/** Walks every tab; the census is read meanwhile so the row the walk is on can be marked. */
	async function walk(): Promise<void> {
		if (get(ctx.state).walking) return;
		ctx.patch({ walking: true });
		ctx.say('Walking every tab...');
		let walking = true;
		const track = async () => {
			while (walking && ctx.alive()) {
				try {
					const a = asRecord(await controlRequest('/ai-threads', undefined, 'GET'));
					if (walking) ctx.patch({ walkCurrent: typeof a.walk_current === 'string' ? a.walk_current : '' });
				} catch {
					// the next read tries again
				}
				await ctx.sleep(timing.walkPollMs);
			}
		};
		void track();
		let a: JsonRecord;
		try {
			a = await ask('/ai-threads/walk', {});
		} catch (e) {
			a = { ok: false, error: messageOf(e) };
		}
		walking = false;
		const out = walkOutcome(a);
		ctx.patch({ walking: false, walkCurrent: '', mismatches: out.mismatches });
		if (out.message) ctx.say(out.message, 6000);
		else ctx.say('');
		if (out.error) toastStore.error(out.error, 6000);
		ctx.freshSoon(800);
	}

	/** Replaces a row's tags in the tree at once, by the row's key in its group. */
	function setRowTags(t: Thread, tags: string[]): void {
		const groups = get(ctx.state).groups.map((g) => {
			const i = g.threads.indexOf(t);
			if (i < 0) return g;
			const threads = g.threads.slice();
			threads[i] = { ...t, tags };
			return { ...g, threads };
		});
		ctx.patch({ groups });
	}

	async function tag(t: Thread, text: string): Promise<void> {
		const edit = tagEdit(t.tags, text);
		if (!edit) return;
		try {
			const a = await ask('/ai-threads/tag', { tid: t.tid, sid: t.sid, ai: t.type, add: edit.add, remove: edit.remove });
			if (a.ok === true) {
				// The program answers the list it saved; that is what the row shows.
				const tags = Array.isArray(a.tags) ? a.tags.filter((x): x is string => typeof x === 'string') : edit.tags;
				setRowTags(t, tags);
				toastStore.success(tagToast(String(t.label ?? ''), tags), 4000);
			} else toastStore.error(refusal(a, 'tag failed'), 5000);
		} catch (e) {
			toastStore.error(messageOf(e), 5000);
		}
	}

	async function searchRepos(q: string): Promise<{ repos: { repo: string; title: string }[]; error: string }> {
		try {
			const a = await ask(`/ai-threads/wiki-repos?q=${encodeURIComponent(q)}`, undefined, 'GET');
			const repos = Array.isArray(a.repos) ? a.repos.map(asRecord).map((r) => ({ repo: typeof r.repo === 'string' ? r.repo : '', title: typeof r.title === 'string' ? r.title : '' })).filter((r) => r.repo) : [];
			return { repos, error: a.ok === false ? refusal(a, 'search failed') : '' };
		} catch (e) {
			return { repos: [], error: messageOf(e) };
		}
	}

	/** Associates a thread with a wiki repository ("" stops watching); the error text when refused, else null. */
	async function linkRepo(t: Thread, repo: string): Promise<string | null> {
		const value = repo.trim();
		let a: JsonRecord;
		try {
			a = await ask('/ai-threads/repo-link', { ai: t.type, sid: t.sid, repo: value });
		} catch (e) {
			return messageOf(e);
		}
		if (a.ok !== true) return refusal(a, 'failed');
		const label = String(t.label ?? '');
		if (value) toastStore.success(`New issues on ${typeof a.repo === 'string' && a.repo ? a.repo : value} now queue on "${label}"${moved(a.replaced) ? ' (moved from another thread)' : ''}.`, 7000);
		else toastStore.success(`"${label}" no longer watches a wiki repo.`, 6000);
		await ctx.refreshFresh();
		return null;
	}

	async function issueQueue(t: Thread): Promise<{ items: QueuedIssue[]; error: string }> {
		try {
			const a = await ask(`/ai-threads/issue-queue?key=${encodeURIComponent(`${t.type ?? ''}:${t.sid ?? ''}`)}`, undefined, 'GET');
			const items = Array.isArray(a.items)
				? a.items.map(asRecord).map((i) => ({ notif_id: i.notif_id, ordinal: typeof i.ordinal === 'number' ? i.ordinal : 0, title: typeof i.title === 'string' ? i.title : '' }))
				: [];
			return { items, error: a.ok === false ? refusal(a, 'failed') : '' };
		} catch (e) {
			return { items: [], error: messageOf(e) };
		}
	}

	async function injectIssue(t: Thread, notifId: unknown): Promise<void> {
		try {
			const a = await ask('/ai-threads/issue-inject', { ai: t.type, sid: t.sid, notif_id: notifId });
			if (a.ok === true) toastStore.success(`Issue ${String(a.issue ?? '')} sent to "${t.label ?? ''}" as a bug report to evaluate.`, 7000);
			else toastStore.error(refusal(a, 'inject failed'), 6000);
		} catch (e) {
			toastStore.error(messageOf(e), 6000);
		}
		await ctx.refreshFresh();
	}

	/** Reopens a past conversation, one at a time; true when it reopened. */
	async function resume(h: JsonRecord, quiet = false): Promise<boolean> {
		if (resuming) return false;
		resuming = true;
		ctx.patch({ resumingId: String(h.id ?? '') });
		let ok = false;
		try {
			const a = await ask('/ai-threads/resume', { ai: h.ai, id: h.id });
			ok = a.ok === true;
			if (ok && !quiet) {
				if (a.surface === 'sidebar') toastStore.info('Reopened in the Codex sidebar: its extension has no tab-level history, only the Codex view can load a past chat.', 7000);
				else toastStore.success(`Reopened "${String(h.title || h.ai_title || h.id || '')}" in a new tab`, 4000);
			} else if (!ok) {
				if (quiet) toastStore.error(refusal(a, 'could not reopen the thread'), 6000);
				else ctx.say(`reopen: ${refusal(a, 'failed')}`);
			}
		} catch (e) {
			if (quiet) toastStore.error(messageOf(e), 6000);
			else ctx.say(`reopen: ${messageOf(e)}`);
		} finally {
			resuming = false;
			ctx.patch({ resumingId: '' });
		}
		if (ok) {
			ctx.freshSoon(2500);
			ctx.later(() => void panel.loadHistory(), 2500);
		}
		return ok;
	}

	/** Reopens a closed thread with queued issues, waits for it to attach its id, and injects the first issue. */
	async function reopenAndInject(h: JsonRecord): Promise<void> {
		if (reopening) return;
		reopening = true;
		ctx.patch({ reopeningId: String(h.id ?? '') });
		try {
			if (!(await resume(h, true))) return;
			const sid = String(h.id ?? '');
			let seen = false;
			for (let i = 0; i < timing.reopenPolls && ctx.alive() && !seen; i++) {
				try {
					const a = asRecord(await controlRequest(i === 0 ? '/ai-threads?fresh=1' : '/ai-threads', undefined, 'GET'));
					const groups = Array.isArray(a.groups) ? a.groups.map(asRecord) : [];
					seen = groups.some((g) => Array.isArray(g.threads) && g.threads.some((t) => asRecord(t).sid === sid));
				} catch {
					// read again
				}
				if (!seen) await ctx.sleep(timing.reopenPollMs);
			}
			if (!seen) return void toastStore.warning('Reopened, but the thread has not attached its id yet; inject from its row in a moment.', 8000);
			const a = await ask('/ai-threads/issue-inject', { ai: h.ai, sid });
			if (a.ok === true) toastStore.success(`Reopened "${String(h.title || h.ai_title || sid)}" and sent issue ${String(a.issue ?? '')} as a bug report to evaluate.`, 8000);
			else toastStore.error(refusal(a, 'inject failed'), 6000);
		} catch (e) {
			toastStore.error(messageOf(e), 6000);
		} finally {
			reopening = false;
			ctx.patch({ reopeningId: '' });
		}
	}

	/** Outlines (or, with `devtools`, logs to the Web Inspector) one of a thread's page elements. */
	async function inspect(t: Thread, what: 'tab' | 'composer' | 'submit', devtools: boolean): Promise<void> {
		const body: JsonRecord = { sid: t.sid, tid: t.tid, what };
		if (!devtools) body.devtools = false;
		else toastStore.info(IS_LINUX_HOST ? `Opening the Web Inspector on the ${WHAT_NAME[what]}...` : `Opening DevTools on the ${WHAT_NAME[what]}...`, 4000);
		try {
			const a = await ask('/ai-threads/inspect', body);
			if (a.ok !== true) return void toastStore.error(refusal(a, 'inspect failed'), 6000);
			if (devtools) toastStore.success('Logged to the Web Inspector console (teal line): right-click the logged element to reveal it in the Elements tab. Also outlined teal in the app.', 9000);
			else toastStore.success(`Outlined teal in the app for 8s (${WHAT_NAME[what]})`, 4000);
		} catch (e) {
			toastStore.error(messageOf(e), 6000);
		}
	}

	async function typeHello(t: Thread): Promise<void> {
		try {
			const a = await ask('/ai-threads/run-prompt', { sid: t.sid, tid: t.tid, prompt: 'hello', submit: false });
			if (a.ok === true) toastStore.success('Typed "hello" into the chat box (not submitted)', 4000);
			else toastStore.error(refusal(a, 'typing failed'), 6000);
		} catch (e) {
			toastStore.error(messageOf(e), 6000);
		}
	}

	async function domEvents(): Promise<unknown[]> {
		try {
			const a = await ask('/ai-threads/dom-events', undefined, 'GET');
			return Array.isArray(a.events) ? a.events : [];
		} catch {
			return [];
		}
	}

	async function copySelectors(t: Thread): Promise<void> {
		if (await copyText(selectorsText(t))) toastStore.success('Selectors copied', 3000);
		else toastStore.error('could not copy to the clipboard', 4000);
	}

	async function copySid(t: Thread): Promise<void> {
		if (await copyText(String(t.sid ?? ''))) toastStore.success('Stable id copied. POST /ai-threads/run-prompt or /resume with it; see the tessaren-ai-threads-api skill.', 6000);
		else toastStore.error('could not copy to the clipboard', 4000);
	}

	return { runPrompt, restoreDraft, walk, tag, searchRepos, linkRepo, issueQueue, injectIssue, resume, reopenAndInject, inspect, typeHello, domEvents, copySelectors, copySid };
}

export type ThreadActions = ReturnType<typeof createThreadActions>;
