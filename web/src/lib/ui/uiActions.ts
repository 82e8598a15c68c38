// The UI action bus, page side: the main page registers named actions; the registry is published
// to the control API (POST /ui/_sync, 200 ms after the last change), which relays each call as
// the page event tessaren-ui-command; the page runs the action and posts the outcome back.
import { isInsideShell, isMainWindowLabel, windowLabelOrNull } from '$lib/bridge';
import { controlPost } from '$lib/api/control';
import { asRecord } from '$lib/bridge/payload';

export type UiActionGroup = 'dialog' | 'menu' | 'window' | 'panel' | 'container' | 'internal' | 'settings-bridge' | 'debug';

export interface UiAction {
	id: string;
	label: string;
	description: string;
	group: UiActionGroup;
	run: (args: Record<string, unknown>) => unknown;
}

export type PublishedUiAction = Omit<UiAction, 'run'>;

export const UI_SYNC_DELAY_MS = 200;

function makeBootId(): string {
	const c = globalThis.crypto as Crypto | undefined;
	return c && typeof c.randomUUID === 'function' ? c.randomUUID() : String(Math.random());
}

/** New per page load: the control API tells a reloaded page from the same page by it. */
export const UI_BOOT_ID = makeBootId();

const registry = new Map<string, UiAction>();
let syncTimer: ReturnType<typeof setTimeout> | null = null;

function scheduleSync(): void {
	if (!isInsideShell()) return;
	if (syncTimer) clearTimeout(syncTimer);
	syncTimer = setTimeout(() => {
		syncTimer = null;
		void syncUiActions();
	}, UI_SYNC_DELAY_MS);
}

export function registerUiAction(action: UiAction): void {
	registry.set(action.id, action);
	scheduleSync();
}

export function registerUiActions(actions: UiAction[]): void {
	for (const a of actions) registry.set(a.id, a);
	scheduleSync();
}

export function unregisterUiAction(id: string): void {
	if (registry.delete(id)) scheduleSync();
}

export function unregisterUiActions(ids: string[]): void {
	let removed = false;
	for (const id of ids) removed = registry.delete(id) || removed;
	if (removed) scheduleSync();
}

export const listUiActions = (): PublishedUiAction[] =>
	[...registry.values()].map(({ id, label, description, group }) => ({ id, label, description, group }));

export async function invokeUiAction(id: string, args: Record<string, unknown> = {}): Promise<unknown> {
	const action = registry.get(id);
	if (!action) throw new Error(`unknown ui action '${id}'`);
	return await action.run(args);
}

/** Publishes the whole list; only from the main window (a label that cannot be read counts as it). */
export async function syncUiActions(): Promise<void> {
	if (!isInsideShell()) return;
	if (!isMainWindowLabel(await windowLabelOrNull())) return;
	await controlPost('/ui/_sync', { actions: listUiActions(), bootId: UI_BOOT_ID });
}

const errorText = (err: unknown) => (err instanceof Error ? err.message : typeof err === 'string' ? err : String(err));

/** The page event tessaren-ui-command: run the action, post its outcome on /ui/_result. */
export async function runUiCommand(payload: unknown): Promise<void> {
	const p = asRecord(payload);
	const requestId = p.request_id;
	const id = typeof p.id === 'string' ? p.id : String(p.id ?? '');
	let answer: Record<string, unknown>;
	try {
		const value = await invokeUiAction(id, asRecord(p.args));
		answer = { request_id: requestId, ok: true, value: value === undefined ? null : value };
	} catch (err) {
		answer = { request_id: requestId, ok: false, error: errorText(err) };
	}
	await controlPost('/ui/_result', answer);
}

/** Test hook: a new page load starts with an empty registry. */
export function resetUiActionsForTest(): void {
	registry.clear();
	if (syncTimer) clearTimeout(syncTimer);
	syncTimer = null;
}
