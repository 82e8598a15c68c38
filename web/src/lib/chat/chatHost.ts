// What the chat's tools reach on the main page of the desktop: the user's repositories on the
// cloud, the part library's project and the workspace container of a new repository (inside the
// shell all through the sign-in proxy, which adds the session), and the editor workspaces. The main
// page always shows the panel workspace, the one editor workspace of this application.
import { writable, get } from 'svelte/store';
import { isInsideShell } from '$lib/bridge';
import { asRecord, type JsonRecord } from '$lib/bridge/payload';
import { API_BASE_URL, post } from '$lib/api/cloud';
import { createContainerForRepository, createOrvaneProject, getUserRepos } from '$lib/api/containers';
import { cloudCall, type CloudAnswer } from '$lib/dialogs/cloudData';
import { PanelWorkspace } from '$lib/panels/workspaceModel';
import type { RepositoryClient } from './chatTool';
import type { SchematicDocument } from './schematic/document';

/** The image a new repository's workspace container starts from. */
export const DEFAULT_WORKSPACE_IMAGE = 'default';

const workspaces = [new PanelWorkspace()];
/** The editor workspaces the chat can select. */
export const editorWorkspaces = (): { title: string; disabled?: boolean }[] =>
	workspaces.map((w) => ({ title: w.title, disabled: w.isDisabledForUser() }));
/** The title of the editor workspace the main page shows. */
export const selectedWorkspace = writable<string>(workspaces[0].title);
/** The schematic document of the editor workspace of that title: none of this application's carries one. */
export function schematicDocumentOf(title: string): SchematicDocument | null {
	const found = workspaces.find((w) => w.title === title) as { schematicDocument?: SchematicDocument } | undefined;
	return found?.schematicDocument ?? null;
}
export function selectWorkspace(title: string): void {
	const found = editorWorkspaces().find((w) => w.title === title);
	if (found && get(selectedWorkspace) !== found.title) selectedWorkspace.set(found.title);
}

type Call = (path: string, method: string, body?: unknown) => Promise<CloudAnswer>;

/**
 * fetch for the cloud clients over the sign-in proxy: only addresses of the cloud service and the
 * cloud web app's routes named relative to its origin ("/api/..."), whose path the proxy asks the
 * cloud for with the user's session; its answer comes back as the response.
 */
export function proxyFetch(call: Call = cloudCall, base: string = API_BASE_URL): typeof fetch {
	return async (input, init) => {
		const url = typeof input === 'string' ? input : input instanceof URL ? input.href : input.url;
		// "//host/..." names another host, not a path of this origin.
		const relative = url.startsWith('/') && !url.startsWith('//');
		const path = relative ? url : base && url.startsWith(base) ? url.slice(base.length) : '';
		if (!path.startsWith('/')) throw new TypeError(`not an address of the cloud service: ${url}`);
		let body: unknown;
		if (typeof init?.body === 'string') {
			try {
				body = JSON.parse(init.body);
			} catch {
				body = init.body;
			}
		}
		const answer = await call(path, init?.method ?? 'GET', body);
		const status = typeof answer.status === 'number' && answer.status >= 200 && answer.status <= 599 ? answer.status : answer.ok ? 200 : 502;
		return new Response(JSON.stringify(answer.data ?? null), { status, headers: { 'Content-Type': 'application/json' } });
	};
}

/** The cloud's error text of a failed answer: its `error` or `message`, else the status. */
function failure(answer: CloudAnswer): string {
	const d = asRecord(answer.data);
	const word = typeof d.error === 'string' ? d.error : typeof d.message === 'string' ? d.message : '';
	return word || `the cloud answered ${answer.status ?? 'nothing'}`;
}

/** The repository client of the chat's tools. */
export function desktopRepositories(call: Call = cloudCall, inShell: boolean = isInsideShell()): RepositoryClient {
	const fetchFn = inShell ? proxyFetch(call) : fetch.bind(globalThis);
	return {
		listUserRepos: (user) => getUserRepos(fetchFn, user),
		async createRepository(path, body) {
			if (!inShell) return asRecord(await post<JsonRecord>(`${API_BASE_URL}${path}`, body));
			const answer = await call(path, 'POST', body);
			if (!answer.ok) throw new Error(failure(answer));
			return asRecord(answer.data);
		},
		createOrvaneProject: (username, projectName) => createOrvaneProject(username, projectName, fetchFn),
		createContainer: (repoId) => createContainerForRepository(repoId, DEFAULT_WORKSPACE_IMAGE, 'medium', true, fetchFn),
		async library(path, method = 'GET', body) {
			const res = await fetchFn(path, {
				method,
				credentials: 'include',
				headers: body === undefined ? undefined : { 'Content-Type': 'application/json' },
				body: body === undefined ? undefined : JSON.stringify(body)
			});
			const text = await res.text();
			let data: unknown = text;
			try {
				data = JSON.parse(text);
			} catch {
				// a file's text stays text
			}
			return { ok: res.ok, status: res.status, data };
		}
	};
}
