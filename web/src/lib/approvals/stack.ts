// The approval stack's state: requests in arrival order, the cards the user hid, and per card its
// busy flag, pending confirmation and relay error. Answers go back through the native side; only a
// click or key on a card's button answers (nothing answers on a timer or on focus).
import { get, writable, type Readable } from 'svelte/store';
import { invoke, listen } from '$lib/bridge';
import { asRecord, str, type JsonRecord } from '$lib/bridge/payload';
import { pendingApprovals } from '$lib/main/stores';
import { getUserSettingOrDefault } from '$lib/stores/settings';
import { identityOf as machineIdentityOf, reconcileWaiting, recordPermission, setPermissionOutcome, toastStore } from '$lib/stores/toastStore';
import {
	boxOf,
	cardHeader,
	choicesOf,
	commandText,
	historyDetail,
	identityOf,
	isInformational,
	isPreview,
	isProse,
	requesterOf,
	typeOf,
	type ApprovalRequest,
	type Choice
} from './cards';

export const RELAY_FAILED = 'Could not reach Velk Bridge to deliver your choice. Try again, or answer on the desktop notification.';
export const EXPIRED_TOAST = 'An approval request expired on Velk Bridge before it was answered. The agent has to ask again.';
export const SELF_HEAL_TOAST = 'That approval was already decided on Velk Bridge, so the dialog closed.';
export const INFORMATIONAL_MS = 300_000;
export const VISIBLE_CARDS = 3;

export interface CardState {
	busy: boolean;
	confirming: Choice | null;
	error: string;
}

export interface StackState {
	queue: ApprovalRequest[];
	hidden: Map<string, ApprovalRequest>;
	cards: Record<string, CardState>;
}

export interface StackView {
	/** Newest first. */
	visible: ApprovalRequest[];
	hiddenCount: number;
	pending: number;
}

export function viewOf(state: StackState): StackView {
	const visible = state.queue.slice(-VISIBLE_CARDS).reverse();
	return {
		visible,
		hiddenCount: state.queue.length - visible.length,
		pending: state.queue.filter((r) => !isPreview(r) && !isInformational(r)).length
	};
}

export interface StackDeps {
	readSetting?: (key: string) => unknown;
	resolve?: (id: string, action: string) => Promise<unknown>;
	taskbar?: (pending: number) => Promise<unknown>;
	setTimeout?: (fn: () => void, ms: number) => unknown;
	clearTimeout?: (handle: unknown) => void;
}

// A setting that cannot be read lets the request through.
function settingAllows(read: (key: string) => unknown, key: string): boolean {
	try {
		return read(key) !== false;
	} catch {
		return true;
	}
}

export function createApprovalStack(deps: StackDeps = {}) {
	const read = deps.readSetting ?? getUserSettingOrDefault;
	const resolveCall = deps.resolve ?? ((id: string, action: string) => invoke('resolve_permission', { id, action }));
	const taskbar = deps.taskbar ?? ((pending: number) => invoke('permission_taskbar', { pending }));
	const later = deps.setTimeout ?? ((fn: () => void, ms: number) => setTimeout(fn, ms));
	const cancelLater = deps.clearTimeout ?? ((h: unknown) => clearTimeout(h as ReturnType<typeof setTimeout>));
	const state = writable<StackState>({ queue: [], hidden: new Map(), cards: {} });
	const timers = new Map<string, unknown>();
	let lastPending = -1;

	function publishPending(): void {
		const pending = viewOf(get(state)).pending;
		if (pending === lastPending) return;
		lastPending = pending;
		pendingApprovals.set(pending);
		void taskbar(pending)?.catch?.(() => {});
	}

	function change(fn: (s: StackState) => StackState): void {
		state.update(fn);
		publishPending();
	}

	function card(key: string): CardState {
		return get(state).cards[key] ?? { busy: false, confirming: null, error: '' };
	}

	function setCard(key: string, patch: Partial<CardState>): void {
		state.update((s) => ({ ...s, cards: { ...s.cards, [key]: { ...card(key), ...patch } } }));
	}

	function removeQueued(keys: Set<string>): void {
		for (const k of keys) {
			const t = timers.get(k);
			if (t !== undefined) cancelLater(t);
			timers.delete(k);
		}
		change((s) => {
			const cards = { ...s.cards };
			for (const k of keys) delete cards[k];
			return { ...s, queue: s.queue.filter((r) => !keys.has(identityOf(r))), cards };
		});
	}

	function record(r: ApprovalRequest): void {
		const type = typeOf(r);
		const decision = type === 'notify-decision';
		const informational = isInformational(r);
		const kind = decision ? 'decision' : informational ? 'notice' : 'approval';
		const remote = asRecord(r.remote);
		const approval = kind === 'approval';
		try {
			recordPermission({
				kind,
				permType: type,
				reqKey: identityOf(r),
				origin: r.remote ? boxOf(r) : '',
				identity: machineIdentityOf(r.originIdentity ?? remote.identity),
				message: cardHeader(r).title,
				detail: historyDetail(r),
				command: isProse(r) || decision ? '' : commandText(str(r, 'command')).text.slice(0, 220),
				requester: requesterOf(r),
				...(approval ? { reqId: r.id, choices: choicesOf(r).map((c) => ({ id: c.id, label: c.label, kind: c.kind })) } : {})
			});
		} catch {
			// the history is a mirror: its failure never hides a card
		}
	}

	/** The page event "permission-request". */
	function arrive(payload: unknown): void {
		const p = asRecord(payload);
		if (!settingAllows(read, 'tessaren.show_approval_prompts')) return;
		if (p.remote !== undefined && p.remote !== null && !settingAllows(read, 'tessaren.notify.remote_prompts')) return;
		const s = get(state);
		const key = identityOf(p);
		if (key && s.hidden.has(key)) return;
		const k = str(p, 'key');
		const id = str(p, 'id');
		const box = boxOf(p).toLowerCase();
		const duplicate = s.queue.some((q) =>
			k ? str(q, 'key') === k : id ? str(q, 'id') === id : !str(q, 'id') && typeOf(q) === typeOf(p) && boxOf(q).toLowerCase() === box
		);
		if (duplicate) return;
		if (typeof p.id !== 'string' || !p.id) return;
		const r = p as ApprovalRequest;
		change((st) => ({ ...st, queue: [...st.queue, r] }));
		if (!isPreview(r)) record(r);
		if (isInformational(r)) {
			timers.set(
				key,
				later(() => {
					timers.delete(key);
					removeQueued(new Set([key]));
				}, INFORMATIONAL_MS)
			);
		}
	}

	function labelFor(r: ApprovalRequest, action: string): string {
		if (action.startsWith('allow') || action === 'bypass_while_running' || action === 'trust') return '';
		return choicesOf(r).find((c) => c.id === action)?.label ?? '';
	}

	/** Answers a card: only a user's click or key on one of its buttons calls this. */
	async function resolve(key: string, action: string): Promise<void> {
		const r = get(state).queue.find((q) => identityOf(q) === key);
		if (!r || card(key).busy) return;
		if (isPreview(r) || isInformational(r)) {
			if (isInformational(r)) setPermissionOutcome(key, { state: 'closed', decision: 'closed', where: 'here' });
			removeQueued(new Set([key]));
			return;
		}
		setCard(key, { busy: true, error: '', confirming: null });
		let delivered = false;
		try {
			delivered = (await resolveCall(r.id, action)) === true;
		} catch {
			delivered = false;
		}
		if (delivered) {
			setPermissionOutcome(key, { state: 'decided', decision: action, label: labelFor(r, action), where: 'here' });
			removeQueued(new Set([key]));
		} else {
			setCard(key, { busy: false, error: RELAY_FAILED });
		}
	}

	/** A grant button: one with a confirmation text asks first. */
	function choose(key: string, choice: Choice): void {
		if (card(key).busy) return;
		if (choice.confirm) setCard(key, { confirming: choice });
		else void resolve(key, choice.id);
	}

	function confirm(key: string): void {
		const c = card(key).confirming;
		if (c) void resolve(key, c.id);
	}

	function cancelConfirm(key: string): void {
		setCard(key, { confirming: null });
	}

	function deny(key: string): void {
		const r = get(state).queue.find((q) => identityOf(q) === key);
		if (r) void resolve(key, choicesOf(r).find((c) => c.kind === 'deny')?.id ?? 'deny');
	}

	/** "×": the card leaves here only; it still waits in Velk Bridge and in the history. */
	function hide(key: string): void {
		const r = get(state).queue.find((q) => identityOf(q) === key);
		if (!r) return;
		state.update((s) => {
			const hidden = new Map(s.hidden);
			hidden.set(key, r);
			return { ...s, hidden };
		});
		removeQueued(new Set([key]));
	}

	/** The page event "permission-dismiss": answered elsewhere or expired. */
	function dismiss(payload: unknown): void {
		const p = asRecord(payload);
		const id = str(p, 'id');
		const k = str(p, 'key');
		const via = str(p, 'decision') || str(p, 'via');
		const decidedOn = str(p, 'decidedOn');
		const expired = via === 'expired' || via === 'timeout';
		const matches = (r: JsonRecord, key: string) => (k !== '' && (key === k || str(r, 'key') === k)) || (id !== '' && (str(r, 'id') === id || key === id));
		const outcome = (r: JsonRecord) => {
			if (typeOf(r) === 'notify-decision' && (via === 'vb' || expired)) {
				return { state: 'expired' as const, decision: 'unanswered', label: 'Unanswered', where: '' };
			}
			const where = decidedOn
				? `on ${decidedOn}`
				: via === 'self-heal'
					? 'elsewhere'
					: r.remote
						? boxOf(r)
							? `on ${boxOf(r)}`
							: 'on the origin box'
						: 'in Velk Bridge';
			return { state: expired ? ('expired' as const) : ('decided' as const), decision: via || 'closed', where };
		};
		const s = get(state);
		const hiddenGone = [...s.hidden].filter(([key, r]) => matches(r, key));
		if (hiddenGone.length) {
			for (const [key, r] of hiddenGone) setPermissionOutcome(key, outcome(r));
			state.update((st) => {
				const hidden = new Map(st.hidden);
				for (const [key] of hiddenGone) hidden.delete(key);
				return { ...st, hidden };
			});
		}
		const queued = s.queue.filter((r) => matches(r, identityOf(r)));
		if (!queued.length) return;
		for (const r of queued) setPermissionOutcome(identityOf(r), outcome(r));
		removeQueued(new Set(queued.map(identityOf)));
		if (expired) toastStore.warning(EXPIRED_TOAST, 8000);
		else if (via === 'self-heal') toastStore.info(SELF_HEAL_TOAST, 5000);
	}

	/** The history answered the card. */
	function rowResolved(key: string): void {
		state.update((s) => {
			const hidden = new Map(s.hidden);
			hidden.delete(key);
			return { ...s, hidden };
		});
		removeQueued(new Set([key]));
	}

	function reconcile(): void {
		const keys = get(state).queue.filter((r) => !isPreview(r)).map(identityOf);
		try {
			reconcileWaiting(keys);
		} catch {
			// housekeeping only
		}
	}

	/** Listens to the native and window events; returns the function that stops it all. */
	function start(win: Window = window): () => void {
		let gone = false;
		const stops: (() => void)[] = [];
		const keep = (p: Promise<() => void>) => void p.then((u) => (gone ? u() : stops.push(u))).catch(() => {});
		keep(listen('permission-request', (ev) => arrive(ev.payload)));
		keep(listen('permission-dismiss', (ev) => dismiss(ev.payload)));
		const onRow = (ev: Event) => {
			const key = str(asRecord((ev as CustomEvent).detail), 'reqKey');
			if (key) rowResolved(key);
		};
		win.addEventListener('td-permission-row-resolved', onRow);
		let every: ReturnType<typeof setInterval> | undefined;
		const first = setTimeout(() => {
			reconcile();
			every = setInterval(reconcile, 60_000);
		}, 20_000);
		publishPending();
		return () => {
			gone = true;
			for (const u of stops.splice(0)) u();
			win.removeEventListener('td-permission-row-resolved', onRow);
			clearTimeout(first);
			clearInterval(every);
			for (const t of timers.values()) cancelLater(t);
			timers.clear();
			pendingApprovals.set(0);
			lastPending = -1;
		};
	}

	const readable: Readable<StackState> = { subscribe: state.subscribe };
	return { state: readable, arrive, resolve, choose, confirm, cancelConfirm, deny, hide, dismiss, rowResolved, reconcile, start, card };
}

export type ApprovalStack = ReturnType<typeof createApprovalStack>;
