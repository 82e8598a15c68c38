// Clients of the cloud's repository features: a repository's workspace containers (from the
// container service and from the older container registry), the part library's base path, the
// user's repositories and the live cloud socket's state. Their routes are the cloud web app's, named
// relative to its origin: inside the desktop shell, whose origin answers none of them, a caller hands
// in a fetch that takes them to the cloud through the sign-in proxy. The live socket never opens
// there.
import { writable, type Writable } from 'svelte/store';
import { API_BASE_URL } from '$lib/api/cloud';
import { asRecord, type JsonRecord } from '$lib/bridge/payload';

export const ORVANE_API_BASE_URL = '/api/orvane-proxy';
/** Where the older registry's editor and storage hosts live (a setting of the build). */
export let legacyContainerDomain = 'containers.velk.dev';
export function setLegacyContainerDomain(domain: string): void {
	legacyContainerDomain = domain;
}

export interface ContainerSsh {
	hostname: string;
	port: number | string;
	username: string;
	command?: string;
}

export interface Container {
	id: string;
	owner: string;
	repository: string;
	source: 'ferrin' | 'legacy';
	slug?: string;
	container_class?: string;
	default_hostname?: string;
	port_mappings?: unknown;
	image_name?: string;
	created_at?: string;
	ssh_credentials?: ContainerSsh;
	status?: string;
	docker_id?: string;
	node_id?: string;
	services?: { coder_url: string; s3_url: string; ssh_credentials: ContainerSsh };
}

export const containerStore: Writable<Container | null> = writable(null);
export const allContainersStore: Writable<Container[]> = writable([]);

const enc = encodeURIComponent;

export function mapServiceContainer(raw: unknown): Container {
	const r = asRecord(raw);
	const repo = asRecord(r.repository);
	const ssh = r.ssh_credentials && typeof r.ssh_credentials === 'object' ? asRecord(r.ssh_credentials) : null;
	const host = typeof r.default_hostname === 'string' ? r.default_hostname : '';
	const c: Container = {
		id: String(r.slug ?? ''),
		owner: String(asRecord(repo.owner).name ?? repo.owner_name ?? repo.owner ?? ''),
		repository: String(repo.name ?? ''),
		source: 'ferrin',
		slug: String(r.slug ?? ''),
		container_class: typeof r.class === 'string' ? r.class : undefined,
		default_hostname: host,
		port_mappings: r.port_mappings,
		image_name: typeof r.image_name === 'string' ? r.image_name : undefined,
		created_at: typeof r.created_at === 'string' ? r.created_at : undefined
	};
	if (ssh) {
		const creds = { hostname: String(ssh.hostname ?? ''), port: (ssh.port as number) ?? '', username: String(ssh.username ?? '') };
		c.ssh_credentials = { ...creds, command: typeof ssh.command === 'string' ? ssh.command : undefined };
		c.services = { coder_url: `https://${host}`, s3_url: '', ssh_credentials: creds };
	}
	return c;
}

export function mapLegacyContainer(raw: unknown): Container {
	const r = asRecord(raw);
	const name = String(r.name ?? '').replace(/^\//, '');
	const meta = asRecord(r.legacy_project_metadata);
	return {
		id: name,
		owner: String(meta.user ?? ''),
		repository: String(meta.name ?? ''),
		source: 'legacy',
		status: typeof r.status === 'string' ? r.status : undefined,
		docker_id: typeof r.docker_id === 'string' ? r.docker_id : undefined,
		node_id: typeof r.node_id === 'string' ? r.node_id : undefined,
		services: {
			coder_url: `https://${name}.coder.${legacyContainerDomain}`,
			s3_url: `https://${name}.s3.${legacyContainerDomain}`,
			ssh_credentials: { hostname: '', port: '', username: '' }
		}
	};
}

async function errorBody(res: Response): Promise<string> {
	const text = await res.text().catch(() => '');
	try {
		return JSON.stringify(JSON.parse(text));
	} catch {
		return JSON.stringify({ error: 'Unknown error' });
	}
}

export async function listServiceContainers(owner: string, repo: string): Promise<Container[]> {
	const res = await fetch(`/api/containers/list/${enc(owner)}/${enc(repo)}`, { credentials: 'include' });
	if (res.status === 404) return [];
	if (!res.ok) throw new Error(`Ferrin returned ${res.status}`);
	const body = (await res.json()) as unknown;
	return Array.isArray(body) ? body.map(mapServiceContainer) : [];
}

export async function getLegacyContainer(owner: string, repo: string): Promise<Container | null> {
	const res = await fetch(`/api/containers/get/${enc(`${owner}-${repo}`)}`, { credentials: 'include' });
	if (res.status === 404) return null;
	if (!res.ok) throw new Error(`Orvane returned ${res.status}`);
	const body = (await res.json()) as unknown;
	return body && typeof body === 'object' ? mapLegacyContainer(body) : null;
}

async function bothLists(owner: string, repo: string): Promise<{ legacy: Container | null; ferrin: Container[] }> {
	const [legacy, ferrin] = await Promise.all([
		getLegacyContainer(owner, repo).catch((e) => (console.warn('[containers] legacy list failed:', e), null)),
		listServiceContainers(owner, repo).catch((e) => (console.warn('[containers] service list failed:', e), [] as Container[]))
	]);
	return { legacy, ferrin };
}

export async function loadContainerData(owner: string, repo: string): Promise<void> {
	try {
		const { legacy, ferrin } = await bothLists(owner, repo);
		allContainersStore.set(legacy ? [legacy, ...ferrin] : ferrin);
		containerStore.set(legacy ?? ferrin[0] ?? null);
		console.log(`Loaded ${(legacy ? 1 : 0) + ferrin.length} container(s) for ${owner}/${repo} (legacy: ${legacy !== null}, ferrin: ${ferrin.length})`);
	} catch (e) {
		console.warn('[containers] loading failed:', e);
		allContainersStore.set([]);
		containerStore.set(null);
	}
}

export async function getContainerForRepository(owner: string, repo: string): Promise<Container | null> {
	try {
		const { legacy, ferrin } = await bothLists(owner, repo);
		return legacy ?? ferrin[0] ?? null;
	} catch {
		return null;
	}
}

export async function createContainerForRepository(
	repoId: string,
	imageId: string,
	containerClass = 'medium',
	configureSsh = true,
	fetchFn: typeof fetch = (input, init) => fetch(input, init)
): Promise<Container> {
	const res = await fetchFn('/api/containers/create', {
		method: 'POST',
		credentials: 'include',
		headers: { 'Content-Type': 'application/json' },
		body: JSON.stringify({ repo_id: repoId, image_id: imageId, configure_ssh: configureSsh, class: containerClass })
	});
	if (!res.ok) throw new Error(`Failed to create container: ${res.status}. ${await errorBody(res)}`);
	const c = mapServiceContainer(await res.json());
	containerStore.set(c);
	return c;
}

export async function patchContainerClass(slug: string, containerClass: string): Promise<Container> {
	const res = await fetch(`/api/containers/${enc(slug)}`, {
		method: 'PATCH',
		credentials: 'include',
		headers: { 'Content-Type': 'application/json' },
		body: JSON.stringify({ class: containerClass })
	});
	if (!res.ok) throw new Error(`Failed to update container size: ${res.status}. ${await errorBody(res)}`);
	return mapServiceContainer(await res.json());
}

export async function createOrvaneProject(
	username: string,
	projectName: string,
	fetchFn: typeof fetch = (input, init) => fetch(input, init)
): Promise<void> {
	console.log(`Creating Orvane project for ${username}/${projectName}`);
	try {
		const res = await fetchFn('/api/orvane/create-project', {
			method: 'POST',
			credentials: 'include',
			headers: { 'Content-Type': 'application/json' },
			body: JSON.stringify({ username, projectName })
		});
		if (!res.ok) throw new Error(`Failed to create Orvane project: ${res.status}. ${await errorBody(res)}`);
		console.log('Orvane project created successfully via primary API');
	} catch (e) {
		console.error('Error creating Orvane project:', e);
		throw e;
	}
}

export async function getUserRepos(
	fetchFn: typeof fetch,
	name: string,
	options: { q?: string; limit?: number } = {}
): Promise<JsonRecord | unknown[] | null> {
	const query = new URLSearchParams();
	if (options.q) query.set('q', options.q);
	if (options.limit !== undefined) query.set('limit', String(options.limit));
	const qs = query.toString();
	try {
		const res = await fetchFn(`${API_BASE_URL}/users/${enc(name)}/repos${qs ? `?${qs}` : ''}`, { credentials: 'include' });
		const body = (await res.json()) as unknown;
		if (body && typeof body === 'object' && !Array.isArray(body) && 'error' in body) return null;
		return body as JsonRecord | unknown[];
	} catch {
		return null;
	}
}

// The live cloud socket. Its transport is handed in by whoever opens it (the page layouts open it
// only outside the shell); without one it never connects.
export type SocketStatus = 'disconnected' | 'connecting' | 'connected' | 'authenticated' | 'error';
export interface LiveSocket {
	emit(event: string, data: unknown): void;
	on(event: string, handler: (data: unknown) => void): void;
	off(event: string, handler?: (data: unknown) => void): void;
	close(): void;
}
export type SocketConnector = (url: string, options: { auth?: { token: string }; transports: string[]; reconnectionAttempts: number; reconnectionDelay: number; withCredentials: boolean }) => LiveSocket;

function createSocketStore() {
	const state = writable<{ status: SocketStatus; error: unknown; socket: LiveSocket | null }>({ status: 'disconnected', error: null, socket: null });
	let socket: LiveSocket | null = null;
	let connected = false;
	const set = (status: SocketStatus, error: unknown = null) => state.set({ status, error, socket });
	return {
		subscribe: state.subscribe,
		connect(url: string, sessionToken: string | undefined, connector: SocketConnector | null): void {
			if (!connector) return set('error', 'the live cloud socket client did not load');
			socket?.close();
			set('connecting');
			socket = connector(url, {
				auth: sessionToken ? { token: sessionToken } : undefined,
				transports: ['websocket', 'polling'],
				reconnectionAttempts: 5,
				reconnectionDelay: 3000,
				withCredentials: true
			});
			socket.on('connect', () => ((connected = true), set('connected')));
			socket.on('disconnect', () => ((connected = false), set('disconnected')));
			socket.on('authenticated', () => set('authenticated'));
			socket.on('connect_error', (e) => set('error', e));
			socket.on('error', (e) => set('error', asRecord(e).message ?? 'Unknown server error'));
			state.update((s) => ({ ...s, socket }));
		},
		disconnect(): void {
			socket?.close();
			socket = null;
			connected = false;
			set('disconnected');
		},
		emit(event: string, data: unknown): boolean {
			if (!socket || !connected) return false;
			socket.emit(event, data);
			return true;
		},
		on: (event: string, handler: (data: unknown) => void) => socket?.on(event, handler),
		off: (event: string, handler?: (data: unknown) => void) => socket?.off(event, handler),
		joinRoom(projectId: string): boolean {
			return this.emit('join_room', { type: 'join_room', project_id: projectId });
		},
		leaveRoom(projectId: string): boolean {
			return this.emit('leave_room', { type: 'leave_room', project_id: projectId });
		}
	};
}

export const socketIOStore = createSocketStore();
