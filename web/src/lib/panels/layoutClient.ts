// The clients that load and save layouts: the editor layout copy the local proxy keeps per
// repository (with revisions), and the saved workspaces reached through the proxy. None of them
// throws: reads give null or empty lists, writes give false.
import { get, writable } from 'svelte/store';
import { getApiBase } from '$lib/apiBase';
import { isInsideShell } from '$lib/bridge';
import { asRecord } from '$lib/bridge/payload';
import type { JsonRecord, WorkspaceLayout } from './types';

function clientId(): string {
	const chars = 'abcdefghijklmnopqrstuvwxyz0123456789';
	let out = '';
	for (let i = 0; i < 8; i++) out += chars[Math.floor(Math.random() * chars.length)];
	return `td-${out}`;
}

/** This page's client id on the layout API, fixed per page load. */
export const EDITOR_CLIENT_ID = clientId();

let proxyRev: number | null = null;
export const getProxyRev = () => proxyRev;
export function noteProxyRev(rev: unknown): void {
	if (typeof rev === 'number' && Number.isInteger(rev) && rev >= 0) proxyRev = rev;
}
/** Test hook: a new page load forgets the revision. */
export function resetProxyRevForTest(): void {
	proxyRev = null;
}

const seg = (s: string) => encodeURIComponent(s);
const editorBase = (owner: string, repo: string) => `${getApiBase()}/api/workspaces/editor/${seg(owner)}/${seg(repo)}/current`;
export const editorEventsUrl = (owner: string, repo: string) => `${editorBase(owner, repo)}/events`;

const editorCredentials = (): RequestCredentials => (isInsideShell() ? 'omit' : 'include');

async function send(url: string, init: RequestInit): Promise<Response | null> {
	try {
		return await fetch(url, init);
	} catch {
		return null;
	}
}

async function jsonOf(res: Response | null): Promise<unknown> {
	if (!res) return null;
	try {
		return await res.json();
	} catch {
		return null;
	}
}

const written = (res: Response | null) => !!res && (res.ok || res.status === 204);
const jsonInit = (method: string, body: unknown, credentials: RequestCredentials): RequestInit => ({
	method,
	credentials,
	headers: { 'Content-Type': 'application/json' },
	body: JSON.stringify(body)
});

/** The proxy's copy of the layout, its `_rev` taken out and remembered; null on any failure. */
export async function getEditorCurrentWorkspace(owner: string, repo: string): Promise<WorkspaceLayout | null> {
	const res = await send(editorBase(owner, repo), { method: 'GET', credentials: editorCredentials(), cache: 'no-store' });
	if (!res || !res.ok) return null;
	const body = await jsonOf(res);
	if (!body || typeof body !== 'object' || Array.isArray(body)) return null;
	const layout = { ...(body as JsonRecord) };
	if (typeof layout._rev === 'number') {
		noteProxyRev(layout._rev);
		delete layout._rev;
	}
	return layout as unknown as WorkspaceLayout;
}

export interface PushResult {
	ok: boolean;
	stale: boolean;
	rev: number | null;
}

export async function pushEditorCurrentWorkspace(owner: string, repo: string, layout: WorkspaceLayout): Promise<PushResult> {
	const body: JsonRecord = { ...(layout as unknown as JsonRecord), _client: EDITOR_CLIENT_ID };
	if (proxyRev !== null) body._rev = proxyRev;
	const res = await send(editorBase(owner, repo), jsonInit('PUT', body, editorCredentials()));
	if (!res) return { ok: false, stale: false, rev: null };
	if (res.status === 409) {
		const answer = asRecord(await jsonOf(res));
		return { ok: false, stale: true, rev: typeof answer.rev === 'number' ? answer.rev : null };
	}
	if (res.ok) {
		const rev = res.status === 204 ? undefined : asRecord(await jsonOf(res)).rev;
		noteProxyRev(rev);
		return { ok: true, stale: false, rev: typeof rev === 'number' ? rev : null };
	}
	return { ok: false, stale: false, rev: null };
}

export async function setEditorCurrentWorkspace(owner: string, repo: string, layout: WorkspaceLayout): Promise<boolean> {
	return (await pushEditorCurrentWorkspace(owner, repo, layout)).ok;
}

export async function setEditorWindowMode(owner: string, repo: string, mode: string): Promise<boolean> {
	return written(await send(`${editorBase(owner, repo)}/window-mode`, jsonInit('PUT', { window_mode: mode }, editorCredentials())));
}

export async function clearEditorCurrentWorkspace(owner: string, repo: string): Promise<boolean> {
	return written(await send(editorBase(owner, repo), { method: 'DELETE', credentials: editorCredentials() }));
}

// ---- saved workspaces (cloud records through the proxy: outside the shell with the page's
// cookies; inside it the native side signs the proxy's requests, and the proxy does not allow
// credentialed cross-origin reads) ----

export interface SavedWorkspaceRow {
	id: string;
	name: string;
	owner: string;
	ownerId: string;
	created_at: string;
	updated_at: string;
}

export interface WorkspaceList {
	workspaces: SavedWorkspaceRow[];
	default_workspace: SavedWorkspaceRow | null;
}

const apiUrl = (path: string) => `${getApiBase()}/api/workspaces${path}`;

async function readList(path: string): Promise<WorkspaceList> {
	const res = await send(apiUrl(path), { credentials: editorCredentials() });
	const body = res && res.ok ? asRecord(await jsonOf(res)) : { error: 'failed' };
	if ('error' in body) return { workspaces: [], default_workspace: null };
	return {
		workspaces: Array.isArray(body.workspaces) ? (body.workspaces as SavedWorkspaceRow[]) : [],
		default_workspace: (body.default_workspace as SavedWorkspaceRow | null) ?? null
	};
}

async function readJson(path: string): Promise<JsonRecord | null> {
	const res = await send(apiUrl(path), { credentials: editorCredentials() });
	if (!res || !res.ok) return null;
	const body = await jsonOf(res);
	return body && typeof body === 'object' && !Array.isArray(body) ? (body as JsonRecord) : null;
}

export const getUserWorkspaces = () => readList('/user');
export const getRepoWorkspaces = (owner: string, repo: string) => readList(`/repo/${seg(owner)}/${seg(repo)}`);
export const getWorkspaceMinimal = (id: string) => readJson(`/${seg(id)}`);
export const getWorkspaceContent = (id: string) => readJson(`/${seg(id)}/content`);
export const getDefaultWorkspace = (minimal = false) => readJson(minimal ? '/default?minimal=true' : '/default');

export async function createWorkspace(name: string, owner: unknown, workspace_data: WorkspaceLayout): Promise<JsonRecord | null> {
	const res = await send(apiUrl(''), jsonInit('POST', { name, owner, workspace_data }, editorCredentials()));
	return written(res) ? asRecord(await jsonOf(res)) : null;
}
export const updateWorkspaceContent = async (id: string, layout: WorkspaceLayout) =>
	written(await send(apiUrl(`/${seg(id)}/content`), jsonInit('PUT', layout, editorCredentials())));
export const deleteWorkspaceRecord = async (id: string) => written(await send(apiUrl(`/${seg(id)}`), { method: 'DELETE', credentials: editorCredentials() }));
export const putRepoCurrentWorkspace = async (owner: string, repo: string, layout: WorkspaceLayout) =>
	written(await send(apiUrl(`/repo/${seg(owner)}/${seg(repo)}/current`), jsonInit('PUT', { workspace_data: layout }, editorCredentials())));

export interface SavedWorkspacesState {
	userWorkspaces: SavedWorkspaceRow[];
	repoWorkspaces: SavedWorkspaceRow[];
	globalDefaultWorkspace: SavedWorkspaceRow | null;
	userDefaultWorkspaceId: string | null;
	repoDefaultWorkspaceId: string | null;
	isLoading: boolean;
	error: string | null;
	currentWorkspaceId: string | null;
	currentWorkspaceName: string | null;
	isSwitchingWorkspace: boolean;
	isAutosavedWorkspace: boolean;
	originalWorkspaceId: string | null;
	originalWorkspaceName: string | null;
	originalContentHash: string | null;
	loadedContentHash: string | null;
}

const initialSaved = (): SavedWorkspacesState => ({
	userWorkspaces: [],
	repoWorkspaces: [],
	globalDefaultWorkspace: null,
	userDefaultWorkspaceId: null,
	repoDefaultWorkspaceId: null,
	isLoading: false,
	error: null,
	currentWorkspaceId: null,
	currentWorkspaceName: null,
	isSwitchingWorkspace: false,
	isAutosavedWorkspace: false,
	originalWorkspaceId: null,
	originalWorkspaceName: null,
	originalContentHash: null,
	loadedContentHash: null
});

function createSavedWorkspacesStore() {
	const store = writable<SavedWorkspacesState>(initialSaved());
	const patch = (p: Partial<SavedWorkspacesState>) => store.update((s) => ({ ...s, ...p }));
	const text = (v: unknown) => (typeof v === 'string' ? v : null);

	return {
		subscribe: store.subscribe,
		getState: () => get(store),
		async loadWorkspaces(owner?: string, repo?: string): Promise<void> {
			patch({ isLoading: true, error: null });
			const [user, repoList, global] = await Promise.all([
				getUserWorkspaces(),
				owner && repo ? getRepoWorkspaces(owner, repo) : Promise.resolve({ workspaces: [], default_workspace: null }),
				getDefaultWorkspace(true)
			]);
			const g = global ? asRecord(global) : null;
			patch({
				isLoading: false,
				userWorkspaces: user.workspaces,
				repoWorkspaces: repoList.workspaces,
				userDefaultWorkspaceId: user.default_workspace?.id ?? null,
				repoDefaultWorkspaceId: repoList.default_workspace?.id ?? null,
				globalDefaultWorkspace: g && typeof g.id === 'string'
					? ({ ...g, owner: text(g.owner) ?? 'user', ownerId: text(g.ownerId) ?? 'global' } as unknown as SavedWorkspaceRow)
					: null
			});
		},
		async loadWorkspace(id: string): Promise<WorkspaceLayout | null> {
			patch({ isLoading: true, error: null });
			const minimal = await getWorkspaceMinimal(id);
			if (!minimal) {
				patch({ isLoading: false, error: 'Failed to load workspace' });
				return null;
			}
			const content = await getWorkspaceContent(id);
			if (!content || !content.workspace_data) {
				patch({ isLoading: false, error: 'Failed to load workspace content' });
				return null;
			}
			patch({
				isLoading: false,
				currentWorkspaceId: text(content.id) ?? id,
				currentWorkspaceName: text(content.name),
				loadedContentHash: text(minimal.content_hash),
				isSwitchingWorkspace: true
			});
			return content.workspace_data as WorkspaceLayout;
		},
		async saveWorkspace(name: string, layout: WorkspaceLayout, owner: unknown, existingWorkspaceId?: string): Promise<{ success: boolean; message: string }> {
			const data: WorkspaceLayout = {
				...layout,
				meta: { ...(layout.meta ?? { createdAt: new Date().toISOString() }), name, updatedAt: new Date().toISOString() }
			};
			if (existingWorkspaceId) {
				const ok = await updateWorkspaceContent(existingWorkspaceId, data);
				if (!ok) patch({ error: 'Failed to update workspace' });
				return { success: ok, message: ok ? 'Workspace updated' : 'Failed to update workspace' };
			}
			const created = await createWorkspace(name, owner, data);
			if (!created) patch({ error: 'Failed to save workspace' });
			return { success: !!created, message: created ? 'Workspace saved' : 'Failed to save workspace' };
		},
		async deleteWorkspace(id: string): Promise<boolean> {
			const ok = await deleteWorkspaceRecord(id);
			if (!ok) patch({ error: 'Failed to delete workspace' });
			return ok;
		},
		setCurrentWorkspace: (id: string | null, name: string | null) => patch({ currentWorkspaceId: id, currentWorkspaceName: name }),
		setLoadedContentHash: (hash: string | null) => patch({ loadedContentHash: hash }),
		setAutosavedWorkspace: (original: { id: string | null; name: string | null; contentHash: string | null } | null) =>
			patch({
				isAutosavedWorkspace: original !== null,
				originalWorkspaceId: original?.id ?? null,
				originalWorkspaceName: original?.name ?? null,
				originalContentHash: original?.contentHash ?? null
			}),
		clearSwitchingFlag: () => patch({ isSwitchingWorkspace: false }),
		clearError: () => patch({ error: null }),
		resetForTest: () => store.set(initialSaved())
	};
}

export const savedWorkspacesStore = createSavedWorkspacesStore();
