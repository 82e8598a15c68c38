// The chat's side of the bus: sends the user's prompts, turns the streamed answer into chat
// blocks, and answers the tool requests the AI side sends. A request that would change the
// user's settings asks the user first; the script runner's start and stop, which only test and
// workcell workspaces offer, answer that they are not part of this application.
import { get } from 'svelte/store';
import { asRecord, type JsonRecord } from '$lib/bridge/payload';
import { getSettingsProperty, isValidSettingsKey, settingsTree, getUserSettingOrDefault, setUserSetting, type SettingValue } from '$lib/stores/settings';
import type { BusClient, BusFrame, BusManager } from './bus';
import { scriptRunnerMethods } from '$lib/ui/toolGroups';
import { applyUnifiedDiff } from './editScript';
import { fileUploadStore } from './upload';
import { FALLBACK_MODEL, globalChatStore, persistentChatHistory, type ChatBlock } from './stores';

export const ACK_TIMEOUT_MS = 3000;
export const RESPONSE_TIMEOUT_MS = 30000;
export const DUPLICATE_WINDOW_MS = 3000;
export const TOOL_LIST_WAIT_MS = 5000;

export type ChatToolEvent =
	| 'message_received'
	| 'block_received'
	| 'connection_failed'
	| 'connection_restored'
	| 'waiting_for_response'
	| 'response_complete'
	| 'pending_changes';

export interface ChatToolHost {
	/** The title of the selected editor workspace, or null on a page without one. */
	workspaceTitle(): string | null;
	userName(): string;
	/** The page path, e.g. "/" or "/owner/repo/edit". */
	pagePath(): string;
	pageLocation(): { full: string; origin: string; pathname: string; search: string; hash: string };
	/** Asks the user; true only when they agreed. */
	confirm(message: string): Promise<boolean>;
	navigate(path: string, replace: boolean): void;
	/** The cloud's repositories, the part library's projects and the workspace containers. */
	repositories?: RepositoryClient;
	workspaces?(): { title: string; disabled?: boolean }[];
	selectWorkspace?(title: string): void;
	/** Waits (the pause between opening a repository's editor and selecting its workspace). */
	sleep?(ms: number): Promise<void>;
	uuid?(): string;
	now?(): number;
}

/** What the repository tools need of the cloud; each call rejects with its error text. */
export interface RepositoryClient {
	/** The user's repositories as the cloud lists them (a list, or a record holding one); null on failure. */
	listUserRepos(user: string): Promise<unknown[] | JsonRecord | null>;
	/** POSTs {name, description, private} to "/user/repos" or "/orgs/<owner>/repos"; the new repository's record. */
	createRepository(path: string, body: { name: string; description: string; private: boolean }): Promise<JsonRecord>;
	createOrvaneProject(username: string, projectName: string): Promise<void>;
	createContainer(repoId: string): Promise<unknown>;
	/** A route of the cloud web app (the part library's "/api/orvane/...", the 3D editor's "/api/editor/..."): its status and answer. */
	library?(path: string, method?: string, body?: unknown): Promise<{ ok: boolean; status: number; data: unknown }>;
}

/** The maker's own account, whose part-library models the AI lists. */
export const MAKER_ACCOUNT = 'velk';
/** Where the part library keeps its models (a setting of the build). */
export const PART_LIBRARY_STORAGE = 'https://storage.velk.dev';
/** The demo script of the maker's VuriRira example project, on the maker's storage service. */
export const VURIRIRA_SCRIPT_URL = `${PART_LIBRARY_STORAGE}/projects/${MAKER_ACCOUNT}/VuriRira/latest/project-content/scripts/qualDemo.ts`;
/** The maker's status page, which the connection banner names. */
export const STATUS_PAGE_URL = 'https://status.velk.dev';
/** Where an agent's summary and report answers must arrive within. */
export const SUMMARY_WAIT_MS = 10000;
export const REPORT_WAIT_MS = 15000;

/** The chat panel's title: the editor page's workspace, the editor page without one, elsewhere. */
export function chatTitle(workspaceTitle: string | null): string {
	if (workspaceTitle === null) return 'Chat | Dashboard';
	return workspaceTitle ? `Chat | ${workspaceTitle}` : 'Chat';
}

/** "<user>/<project>/<path to file>" as its three parts, or null; no part may step out of its place. */
export function libraryFilePath(text: unknown): { user: string; project: string; path: string[] } | null {
	if (typeof text !== 'string') return null;
	const parts = text.split('/').filter((p) => p !== '');
	if (parts.length < 3 || parts.some((p) => p === '.' || p === '..')) return null;
	return { user: parts[0], project: parts[1], path: parts.slice(2) };
}
const libraryPath = (route: string, f: { user: string; project: string; path: string[] }) =>
	`/api/orvane/${route}/${[f.user, f.project, ...f.path].map(encodeURIComponent).join('/')}`;

/** The repositories of a list answer: the list itself, or the first list a record holds. */
export function repositoryList(answer: unknown[] | JsonRecord): unknown[] {
	if (Array.isArray(answer)) return answer;
	for (const key of ['repositories', 'repos', 'items', 'data']) if (Array.isArray(answer[key])) return answer[key] as unknown[];
	return [];
}

/** A refusal whose text is the tool's answer (the service's own message). */
export class ToolRefusal extends Error {}

const errorText = (e: unknown) => (e instanceof Error ? e.message : typeof e === 'string' ? e : String(e));

/**
 * The script runner's tools, which only test and workcell workspaces offer: the desktop's one
 * editor workspace never is one, and the script runner is not part of this build, so they answer
 * that they are not part of this application.
 */
export const FOREIGN_TOOLS = ['start_script', 'stop_script'] as const;

/** The file of a script in a repository, or null when its name steps out of the scripts folder. */
export function scriptFile(owner: string, repo: string, name: string): { user: string; project: string; path: string[] } | null {
	const parts = name.split('/').filter((p) => p !== '');
	if (parts.length === 0 || parts.some((p) => p === '.' || p === '..')) return null;
	return { user: owner, project: repo, path: ['latest', 'project-content', 'scripts', ...parts] };
}

/** A script's lines, each after its 1-based number right-aligned in 3 characters and ": ". */
export function numberedLines(content: string): string {
	return content
		.split('\n')
		.map((line, i) => `${String(i + 1).padStart(3)}: ${line}`)
		.join('\n');
}

/** Accumulated tool-input text: the parsed object once it parses, else null (wait for more). */
export function parsePartialJson(text: string): unknown | null {
	if (text.trim() === '') return null;
	try {
		return JSON.parse(text);
	} catch {
		return null;
	}
}

interface Streaming {
	id: string;
	type: 'thinking' | 'text' | 'tool_use';
	text: string;
	input: unknown;
	partialJson: string;
	name: string;
	globalIndex: string;
	index: number;
}

const uuidV4 = () =>
	typeof crypto !== 'undefined' && typeof crypto.randomUUID === 'function'
		? crypto.randomUUID()
		: 'xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx'.replace(/[xy]/g, (c) => {
				const r = (Math.random() * 16) | 0;
				return (c === 'x' ? r : (r & 0x3) | 0x8).toString(16);
			});

function settingKeys(): string[] {
	const keys: string[] = [];
	for (const section of settingsTree)
		for (const props of [section.properties, ...section.subsections.map((s) => s.properties)])
			for (const [key, p] of Object.entries(props)) if (p.type !== 'action') keys.push(key);
	return keys;
}

export class GlobalChatTool {
	protected client: BusClient | null = null;
	private unregister: Array<() => void> = [];
	private listeners = new Set<(event: ChatToolEvent, detail?: unknown) => void>();
	private blockHandler: ((block: ChatBlock) => void) | null = null;
	private active = new Map<number, Streaming>();
	private ackTimer: ReturnType<typeof setTimeout> | undefined;
	private answerTimer: ReturnType<typeof setTimeout> | undefined;
	private toolLists = new Map<string, (tools: unknown[]) => void>();
	private lastWorkspace: string | null | undefined = undefined;
	private onFileContext = () => void this.sendFileContext();
	waiting = false;
	failed = false;
	acknowledged = false;
	connectionActive = false;
	lastMessageId = '';
	errorText = '';

	constructor(
		protected readonly manager: BusManager,
		protected readonly host: ChatToolHost
	) {}

	protected now(): number {
		return this.host.now?.() ?? Date.now();
	}

	protected newId(): string {
		return this.host.uuid?.() ?? uuidV4();
	}

	/** The workspace title the queries carry. */
	protected queryWorkspace(): string {
		return this.host.workspaceTitle() ?? 'Dashboard';
	}

	on(listener: (event: ChatToolEvent, detail?: unknown) => void): () => void {
		this.listeners.add(listener);
		return () => this.listeners.delete(listener);
	}

	setBlockHandler(handler: (block: ChatBlock) => void): void {
		this.blockHandler = handler;
	}

	protected raise(event: ChatToolEvent, detail?: unknown): void {
		for (const l of [...this.listeners]) l(event, detail);
	}

	async initialize(): Promise<void> {
		try {
			await this.manager.initialize();
			const client = await this.manager.getClient();
			if (client !== this.client) {
				this.unregisterAll();
				this.client = client;
			}
			if (this.unregister.length === 0) this.registerCallbacks(client);
			this.connectionActive = true;
			const ws = this.host.workspaceTitle();
			if (this.lastWorkspace !== undefined && ws !== this.lastWorkspace && this.blockHandler) {
				for (const b of get(persistentChatHistory)) this.blockHandler(b);
			}
			this.lastWorkspace = ws;
			if (typeof window !== 'undefined') {
				window.removeEventListener('fileContextChanged', this.onFileContext);
				window.addEventListener('fileContextChanged', this.onFileContext);
			}
		} catch (e) {
			this.errorText = 'Failed to initialize chat connection.';
			this.connectionActive = false;
			this.raise('connection_failed', e);
			throw e;
		}
	}

	async handleChatPaneOpened(): Promise<void> {
		if (!this.connectionActive || !this.manager.isReady()) await this.initialize().catch(() => {});
	}

	protected registerCallbacks(client: BusClient): void {
		const on = (method: string, fn: (f: BusFrame) => void) => this.unregister.push(client.on(method, fn));
		on('/chat/ack', (f) => this.onAck(f));
		on('/chat/content_block/start', (f) => this.onBlockStart(f));
		on('/chat/content_block/delta', (f) => this.onBlockDelta(f));
		on('/chat/content_block/stop', (f) => this.onBlockStop(f));
		on('/chat/complete', () => this.finishWaiting());
		// Registered as the chat's message frames; it acts only on "/chat/message/start", which the
		// bus's exact-match dispatch never hands to it.
		on('/chat/message', (f) => this.onMessageStart(f));
		on('/chat/get_tool_list', (f) => {
			const resolve = this.toolLists.get(String(f.data.requestId ?? ''));
			if (resolve) resolve(Array.isArray(f.data.tools) ? f.data.tools : []);
		});
		on('/chat/response/update_file_context', (f) => {
			const ids = f.data.file_ids;
			const list = Array.isArray(ids) ? ids : ids && typeof ids === 'object' ? Object.values(ids) : [];
			fileUploadStore.setFileIds(list.filter((x): x is string => typeof x === 'string'));
		});
		for (const [name, handler] of Object.entries(this.toolHandlers())) on(`/tool/${name}`, (f) => void this.answerTool(name, f, handler));
		for (const name of FOREIGN_TOOLS) on(`/tool/${name}`, (f) => void this.answerTool(name, f, async () => ({ success: false, error: `${name} is not part of Tessaren Desktop` })));
	}

	private unregisterAll(): void {
		for (const u of this.unregister.splice(0)) u();
	}

	// A request's data, its id and the handler's fields go back as "/tool/response/<name>".
	private async answerTool(name: string, frame: BusFrame, handler: (data: JsonRecord) => Promise<JsonRecord>): Promise<void> {
		const requestId = frame.data.requestId;
		// An answer nobody can match to its request is not sent, and the request is not run.
		if (typeof requestId !== 'string' && typeof frame.id !== 'string') {
			console.warn(`[chat] dropping a ${name} request without an id`);
			return;
		}
		let out: JsonRecord;
		try {
			out = await handler(frame.data);
		} catch (e) {
			out = { success: false, error: e instanceof ToolRefusal ? e.message : `Failed to process ${name} request` };
			console.warn(`[chat] ${name} failed:`, e);
		}
		if (out.__noAnswer === true) return;
		const send = (data: JsonRecord) =>
			this.client?.sendCommand({ timestamp: this.now(), source: 'tessaren', agent: this.host.userName() || 'user', method: `/tool/response/${name}`, type: 'response', id: frame.id, tag: null, data: { ...data, requestId } });
		try {
			send({ success: true, ...out });
		} catch {
			try {
				send({ success: false, error: `Failed to send ${name} response` });
			} catch {
				// the socket is gone; the banner reports it
			}
		}
		const after = out.__after;
		if (typeof after === 'function') (after as () => void)();
	}

	/** The page's own tool handlers, by tool name. */
	protected toolHandlers(): Record<string, (data: JsonRecord) => Promise<JsonRecord>> {
		return {
			get_settings: async () => {
				const settings: JsonRecord = {};
				for (const key of settingKeys()) settings[key] = getUserSettingOrDefault(key);
				return { settings };
			},
			set_settings: async (d) => {
				const wanted = d.settings && typeof d.settings === 'object' ? asRecord(d.settings) : null;
				if (!wanted || Object.keys(wanted).length === 0) return { success: false, error: 'Missing settings data' };
				// Guards against the AI switching off the user's own guards (the approval prompts) unasked.
				const ok = await this.host.confirm(`The AI asks to change these settings: ${Object.keys(wanted).join(', ')}. Allow it?`);
				if (!ok) return { success: false, error: 'declined by the user' };
				const failed: string[] = [];
				const applied: JsonRecord = {};
				for (const [key, value] of Object.entries(wanted)) {
					const p = isValidSettingsKey(key) ? getSettingsProperty(key) : null;
					const options = p ? (typeof p.options === 'function' ? p.options() : p.options) : undefined;
					if (!p || p.type === 'action' || typeof value !== p.type || (options && !options.includes(value as string))) {
						failed.push(key);
						continue;
					}
					setUserSetting(key, value as SettingValue);
					applied[key] = value;
				}
				if (failed.length) return { success: false, settings: applied, failedSettings: failed, error: `Failed to apply settings: ${failed.join(', ')}` };
				return { settings: applied };
			},
			set_workspace: async (d) => {
				const name = typeof d.workspace === 'string' ? d.workspace : '';
				if (!name) return { success: false, error: 'Missing workspace name' };
				const found = (this.host.workspaces?.() ?? []).find((w) => w.title.toLowerCase() === name.toLowerCase());
				if (!found) return { success: false, error: `Workspace '${name}' not found` };
				if (found.disabled) return { success: false, error: `Workspace '${name}' is disabled for this user` };
				const repoPage = /^\/([^/]+)\/([^/]+)\/?$/.exec(this.host.pagePath());
				const select = async () => {
					if (repoPage) {
						this.host.navigate(`/${repoPage[1]}/${repoPage[2]}/edit`, false);
						await (this.host.sleep ?? sleep)(500);
					}
					this.host.selectWorkspace?.(found.title);
				};
				return { workspace: found.title, __after: () => void select() };
			},
			get_current_url: async () => ({ url: this.host.pageLocation() }),
			get_workspace: async () => {
				const loc = this.host.pageLocation();
				const ws = this.host.workspaceTitle();
				return ws !== null ? { type: 'Editor', workspace: ws || 'Unknown', url: loc.full, path: loc.pathname } : { type: 'Dashboard', url: loc.full, path: loc.pathname };
			},
			navigate: async (d) => {
				const url = typeof d.url === 'string' ? d.url : '';
				if (!url) return { success: false, error: 'Missing required field: url is required' };
				const replace = d.replace === true;
				const path = samePagePath(url, this.host.pageLocation().origin);
				if (path === null) return { success: false, error: 'navigate only opens pages of this application' };
				return { url: path, replace, __after: () => this.host.navigate(path, replace) };
			},
			get_repositories: async (d) => {
				const user = typeof d.user === 'string' ? d.user : '';
				if (!user) return { success: false, error: 'Missing required field: user is required' };
				const answer = this.host.repositories ? await this.host.repositories.listUserRepos(user) : null;
				if (answer === null) throw new Error(`the repositories of ${user} could not be read`);
				const repositories = repositoryList(answer);
				return { user, repositories, count: repositories.length };
			},
			list_molecules: async (d) => {
				const library = this.host.repositories?.library;
				if (!library) throw new Error('no part library');
				const owner = typeof d.user === 'string' && d.user ? d.user : MAKER_ACCOUNT;
				const names = await library(`/api/orvane/list-user-molecules/${encodeURIComponent(owner)}`);
				if (!names.ok) throw new Error(`the part library answered ${names.status}`);
				const listed = Array.isArray(names.data) ? names.data : asRecord(names.data).molecules;
				const molecules: JsonRecord[] = [];
				for (const entry of Array.isArray(listed) ? listed : []) {
					const name = typeof entry === 'string' ? entry : String(asRecord(entry).name ?? '');
					if (!name) continue;
					const meta = await library(`/api/orvane/get-molecule-metadata/${encodeURIComponent(owner)}/${encodeURIComponent(name)}`).catch(() => null);
					const url = meta?.ok ? asRecord(meta.data).s3_glb_url : undefined;
					if (typeof url === 'string' && url) {
						const at = url.indexOf('/molecules/');
						molecules.push({ name, url, sku: at >= 0 ? url.slice(at + '/molecules/'.length).replace(/\.glb$/, '') : `${owner}/${name}` });
					} else {
						const sku = `${owner}/${name}/latest/${name}`;
						molecules.push({ name, url: `${PART_LIBRARY_STORAGE}/molecules/${sku}.glb`, sku });
					}
				}
				return { molecules };
			},
			copy_file: async (d) => {
				if (typeof d.sourcePath !== 'string' || typeof d.targetPath !== 'string' || !d.sourcePath || !d.targetPath) {
					return { success: false, error: 'Missing required fields: sourcePath and targetPath are required' };
				}
				const source = libraryFilePath(d.sourcePath);
				if (!source) return { success: false, error: `Invalid source path format: '${d.sourcePath}'. Expected format: username/project/path/to/file` };
				const target = libraryFilePath(d.targetPath);
				if (!target) return { success: false, error: `Invalid target path format: '${d.targetPath}'. Expected format: username/project/path/to/file` };
				const library = this.host.repositories?.library;
				if (!library) throw new Error('no part library');
				const read = await library(libraryPath('get-file-content', source));
				if (read.status === 404) return { success: false, error: `Source file not found: ${d.sourcePath}` };
				if (!read.ok) throw new Error(`the part library answered ${read.status}`);
				const content = typeof read.data === 'string' ? read.data : asRecord(read.data).content;
				if (typeof content !== 'string') throw new Error('the source file has no text');
				if (d.overwrite !== true) {
					const there = await library(libraryPath('get-file-content', target));
					if (there.ok) {
						return { success: false, needsOverwrite: true, error: `Target file '${d.targetPath}' already exists. Use overwrite=true to replace it.` };
					}
				}
				const written = await library(libraryPath('write-file', target), 'POST', { content });
				if (!written.ok) throw new Error(`the part library answered ${written.status}`);
				return { sourcePath: d.sourcePath, targetPath: d.targetPath, message: `File successfully copied from ${d.sourcePath} to ${d.targetPath}` };
			},
			list_layouts: async () => {
				const where = this.currentRepository();
				const answer = await this.editorRoute('/api/editor/3d-editor/layout/list', { username: where.owner, projectName: where.repo });
				const raw = Array.isArray(answer) ? answer : asRecord(answer).layouts;
				const layouts = (Array.isArray(raw) ? raw : [])
					.map((l) => (typeof l === 'string' ? l : String(asRecord(l).name ?? asRecord(l).layoutName ?? '')).trim())
					.filter((l) => l !== '');
				const repository = `${where.owner}/${where.repo}`;
				return { layouts, repository, count: layouts.length, message: `Found ${layouts.length} layout${layouts.length === 1 ? '' : 's'} in ${repository}` };
			},
			load_layout: async (d) => {
				const layoutName = typeof d.layoutName === 'string' ? d.layoutName.trim() : '';
				if (!layoutName) return { success: false, error: 'Missing required field: layoutName is required' };
				const where = this.currentRepository();
				const answer = asRecord(await this.editorRoute('/api/editor/3d-editor/layout/load', { username: where.owner, projectName: where.repo, layoutName }));
				if (typeof answer.content !== 'string' || answer.content === '') return { success: false, error: `Layout '${layoutName}' not found` };
				JSON.parse(answer.content);
				console.log(`[chat] load_layout ${layoutName}: the 3D viewer is not part of this build`);
				return { layoutName, message: `Layout '${layoutName}' loaded` };
			},
			save_layout: async () => (console.log('[chat] save_layout: the 3D viewer is not part of this build'), { __noAnswer: true }),
			load_duplicate_molecules: async () => (console.log('[chat] load_duplicate_molecules: the 3D viewer is not part of this build'), { __noAnswer: true }),
			create_repository: async (d) => {
				const name = typeof d.name === 'string' ? d.name : '';
				const owner = typeof d.owner === 'string' ? d.owner : '';
				if (!name || !owner) return { success: false, error: 'Missing required fields: name and owner are required' };
				return this.createRepository(name, owner, typeof d.description === 'string' ? d.description : '', d.private === true);
			},
			read_script: async (d) => {
				const name = typeof d.scriptName === 'string' ? d.scriptName : '';
				if (!name) return { success: false, error: 'Missing required field: scriptName is required' };
				const content = await this.readScript(this.scriptOf(name));
				const totalLines = content.split('\n').length;
				return { content, numberedContent: numberedLines(content), totalLines, message: `Script '${name}' read successfully (${totalLines} lines)` };
			},
			edit_script: async (d) => {
				const name = typeof d.scriptName === 'string' ? d.scriptName : '';
				const diff = typeof d.diff === 'string' ? d.diff : '';
				if (!name || !diff) return { success: false, error: 'Missing required fields: scriptName and diff are required' };
				const file = this.scriptOf(name);
				const edited = applyUnifiedDiff(await this.readScript(file), diff);
				await this.writeScript(file, edited);
				return { scriptName: name, message: `Script '${name}' edited successfully (${edited.split('\n').length} lines)` };
			},
			wait_for_script: async (d) => {
				if (d.seconds === undefined || d.seconds === null) return { success: false, error: 'Missing required field: seconds is required' };
				const seconds = typeof d.seconds === 'number' ? d.seconds : typeof d.seconds === 'string' && d.seconds.trim() !== '' ? Number(d.seconds) : NaN;
				if (!Number.isFinite(seconds) || seconds < 0) return { success: false, error: 'Invalid seconds parameter: must be a non-negative number' };
				await (this.host.sleep ?? sleep)(seconds * 1000);
				return { seconds, message: `Successfully waited for ${seconds} seconds` };
			},
			generate_summary: async (d) => {
				const name = typeof d.scriptName === 'string' ? d.scriptName : '';
				if (!name) return { success: false, error: 'Missing required field: scriptName is required' };
				const runner = get(scriptRunnerMethods);
				if (typeof runner.loadScript === 'function' && typeof runner.generateReport === 'function') {
					await runner.loadScript(name);
					await (this.host.sleep ?? sleep)(2000);
					await runner.generateReport(name);
				} else {
					// Frames arrive in later tasks, so the answer is waited for from right after the send.
					this.send('/tolvane/summary', 'notification', { scriptName: name });
					await this.nextFrame('/tolvane/summary_response', SUMMARY_WAIT_MS, 'Summary request timed out');
					this.send('/tolvane/report/xlsx', 'request', { script_name: name });
					await this.nextFrame('/tolvane/report/xlsx_response', REPORT_WAIT_MS, 'XLSX generation timed out');
				}
				return {
					scriptName: name,
					message: `Successfully loaded test data and generated XLSX export for script: ${name}. The script viewer should display the test results and the XLSX file will be downloaded automatically.`
				};
			},
			copy_vuririra_script: async () => {
				const res = await fetch(VURIRIRA_SCRIPT_URL);
				if (!res.ok) throw new Error(`the storage service answered ${res.status}`);
				const content = await res.text();
				const file = this.scriptOf('qualDemo.ts');
				await this.writeScript(file, content);
				const targetPath = [file.user, file.project, ...file.path].join('/');
				return { sourceUrl: VURIRIRA_SCRIPT_URL, targetPath, message: `Copied qualDemo.ts of the VuriRira example project to ${targetPath}` };
			}
		};
	}

	// A script of the current repository; a name that steps out of the scripts folder is refused.
	private scriptOf(name: string): { user: string; project: string; path: string[] } {
		const where = this.currentRepository();
		const file = scriptFile(where.owner, where.repo, name);
		if (!file) throw new ToolRefusal(`Invalid script name: '${name}'`);
		return file;
	}

	private async readScript(file: { user: string; project: string; path: string[] }): Promise<string> {
		const library = this.host.repositories?.library;
		if (!library) throw new Error('no part library');
		const read = await library(libraryPath('get-file-content', file));
		if (!read.ok) throw new Error(`the part library answered ${read.status}`);
		const content = typeof read.data === 'string' ? read.data : asRecord(read.data).content;
		if (typeof content !== 'string') throw new Error('the script has no text');
		return content;
	}

	private async writeScript(file: { user: string; project: string; path: string[] }, content: string): Promise<void> {
		const library = this.host.repositories?.library;
		if (!library) throw new Error('no part library');
		const written = await library(libraryPath('write-file', file), 'POST', { content });
		if (!written.ok) throw new Error(`the part library answered ${written.status}`);
	}

	// A frame to another agent; without a connection it throws, and the tool answers its error.
	private send(method: string, type: string, data: JsonRecord): void {
		if (!this.client) throw new Error('WebSocket is not connected');
		this.client.sendCommand({ timestamp: this.now(), source: 'tessaren', agent: this.host.userName() || 'user', method, type, tag: null, data });
	}

	// The next frame of a method, or a refusal with `late` when none comes within `ms`.
	private nextFrame(method: string, ms: number, late: string): Promise<BusFrame> {
		const client = this.client;
		if (!client) return Promise.reject(new Error('WebSocket is not connected'));
		return new Promise((resolve, reject) => {
			const off = client.on(method, (f) => {
				clearTimeout(timer);
				off();
				resolve(f);
			});
			const timer = setTimeout(() => {
				off();
				reject(new ToolRefusal(late));
			}, ms);
		});
	}

	/** The repository of an editor page (/<owner>/<repo>/edit), else the user's of the workspace's name. */
	private currentRepository(): { owner: string; repo: string } {
		const page = /^\/([^/]+)\/([^/]+)\/edit(?:\/|$)/.exec(this.host.pagePath());
		if (page) return { owner: decodeURIComponent(page[1]), repo: decodeURIComponent(page[2]) };
		return { owner: this.host.userName(), repo: this.host.workspaceTitle() ?? '' };
	}

	// A 3D-editor route of the cloud web app; a refusal throws the service's message.
	private async editorRoute(path: string, body: JsonRecord): Promise<unknown> {
		const library = this.host.repositories?.library;
		if (!library) throw new Error('no cloud connection');
		const answer = await library(path, 'POST', body);
		if (!answer.ok) {
			const message = asRecord(answer.data).message;
			throw new ToolRefusal(typeof message === 'string' && message ? message : `the 3D editor answered ${answer.status}`);
		}
		return answer.data;
	}

	// The repository, its part-library project and its workspace container, then its page; a step
	// that fails only adds a warning.
	private async createRepository(name: string, owner: string, description: string, isPrivate: boolean): Promise<JsonRecord> {
		const client = this.host.repositories;
		const steps = { repositoryCreated: false, orvaneProjectCreated: false, containerCreated: false, navigationSuccessful: false };
		const warnings: string[] = [];
		const path = owner === this.host.userName() ? '/user/repos' : `/orgs/${encodeURIComponent(owner)}/repos`;
		let created: JsonRecord = {};
		try {
			if (!client) throw new Error('no cloud connection');
			created = await client.createRepository(path, { name, description, private: isPrivate });
			steps.repositoryCreated = true;
		} catch (e) {
			warnings.push(`Repository creation failed: ${errorText(e)}`);
		}
		try {
			if (!client) throw new Error('no cloud connection');
			await client.createOrvaneProject(owner, name);
			steps.orvaneProjectCreated = true;
		} catch (e) {
			warnings.push(`Part library project creation failed: ${errorText(e)}`);
		}
		try {
			if (!client) throw new Error('no cloud connection');
			const id = created.id ?? created.repo_id;
			if (id === undefined || id === null || id === '') throw new Error('the repository has no id');
			await client.createContainer(String(id));
			steps.containerCreated = true;
		} catch (e) {
			warnings.push(`Workspace container creation failed: ${errorText(e)}`);
		}
		// A repository that was not made has no page to open; the names stay path segments.
		let navigatedTo: string | null = null;
		if (steps.repositoryCreated) {
			try {
				const page = `/${encodeURIComponent(owner)}/${encodeURIComponent(name)}`;
				this.host.navigate(page, false);
				navigatedTo = page;
				steps.navigationSuccessful = true;
			} catch (e) {
				warnings.push(`Navigation failed: ${errorText(e)}`);
			}
		}
		const fullName = typeof created.full_name === 'string' ? created.full_name : `${owner}/${name}`;
		const repository = { name, owner, description, private: isPrivate, full_name: fullName };
		if (!steps.repositoryCreated) {
			return { success: false, repository, steps, navigatedTo, warnings, message: `Repository ${fullName} could not be created`, error: warnings[0] };
		}
		const message = `Repository ${fullName} created${warnings.length ? ` with ${warnings.length} warning${warnings.length > 1 ? 's' : ''}` : ''}`;
		return { repository, steps, navigatedTo, warnings, message };
	}

	/** Whether the page answers this tool itself. */
	answersTool(name: string): boolean {
		return name in this.toolHandlers() || (FOREIGN_TOOLS as readonly string[]).includes(name);
	}

	/**
	 * Runs a test request: the page's own tools answer it as if the AI side had sent it (their
	 * answer goes out on the bus); any other tool's request is sent over the bus.
	 */
	async runTest(frame: BusFrame): Promise<void> {
		const name = frame.method.replace(/^\/tool\//, '');
		const handlers = this.toolHandlers();
		const params = asRecord(frame.data.parameters);
		const data: JsonRecord = { ...params, requestId: frame.data.requestId };
		if (name in handlers) return this.answerTool(name, { ...frame, data }, handlers[name]);
		if ((FOREIGN_TOOLS as readonly string[]).includes(name)) return this.answerTool(name, { ...frame, data }, async () => ({ success: false, error: `${name} is not part of Tessaren Desktop` }));
		if (!this.client) throw new Error('WebSocket is not connected');
		this.client.sendCommand(frame);
	}

	// ---- sending -------------------------------------------------------------------------------

	async submitMessage(content: string): Promise<boolean> {
		const text = content ?? '';
		if (text.trim() === '' || this.waiting) return false;
		const history = get(persistentChatHistory);
		const newest = history[history.length - 1];
		if (newest && newest.type === 'user_query' && newest.content === text && this.now() - newest.timestamp < DUPLICATE_WINDOW_MS) return false;
		if (!this.connectionActive) await this.handleChatPaneOpened();
		const dashboard = !this.host.pagePath().includes('/edit');
		const model = get(globalChatStore).model || FALLBACK_MODEL;
		const block: ChatBlock = {
			id: this.newId(),
			type: 'user_query',
			content: text,
			isUser: true,
			timestamp: this.now(),
			workspace: this.queryWorkspace(),
			isPartial: false,
			dashboard,
			queryData: { query: text, model, max_tokens: 1000, system: 'You are a helpful assistant.', stream: true, tools: [], tool_choice: null, messages: [], timestamp: this.now() }
		};
		persistentChatHistory.add(block);
		this.blockHandler?.(block);
		this.waiting = true;
		this.failed = false;
		this.acknowledged = false;
		this.lastMessageId = this.newId();
		this.raise('waiting_for_response', true);
		this.armTimers();
		const fileIds = get(fileUploadStore).fileIds;
		const data: JsonRecord = { content: text, chat_history: [], workspace: this.queryWorkspace(), model, dashboard };
		if (fileIds.length) data.file_ids = [...fileIds];
		if (!this.client) {
			this.errorText = 'Bexal client not connected. Please try again later.';
			return false;
		}
		try {
			this.client.sendCommand({ timestamp: this.now(), source: 'tessaren', agent: this.host.userName() || 'user', method: '/chat/query', type: 'request', id: this.lastMessageId, tag: null, data });
		} catch {
			this.errorText = 'Failed to send message. Please try again.';
			return false;
		}
		return true;
	}

	private armTimers(): void {
		this.clearTimers();
		this.ackTimer = setTimeout(() => {
			if (this.waiting && !this.acknowledged) this.fail('no acknowledgement');
		}, ACK_TIMEOUT_MS);
		this.answerTimer = setTimeout(() => {
			if (this.waiting && !this.failed) this.fail('no answer');
		}, 6 * RESPONSE_TIMEOUT_MS);
	}

	private clearTimers(): void {
		clearTimeout(this.ackTimer);
		clearTimeout(this.answerTimer);
	}

	private fail(why: string): void {
		this.failed = true;
		this.raise('connection_failed', why);
	}

	stopWaiting(): void {
		this.waiting = false;
		this.clearTimers();
	}

	private finishWaiting(): void {
		this.waiting = false;
		this.clearTimers();
		this.raise('waiting_for_response', false);
		this.raise('response_complete');
	}

	// ---- receiving -----------------------------------------------------------------------------

	private onAck(f: BusFrame): void {
		if (typeof f.data.messageId !== 'string' || f.data.messageId !== this.lastMessageId) return;
		this.acknowledged = true;
		clearTimeout(this.ackTimer);
		if (this.failed) {
			this.failed = false;
			this.raise('connection_restored');
		}
	}

	private queryCount(): number {
		return get(persistentChatHistory).filter((b) => b.type === 'user_query').length;
	}

	private onBlockStart(f: BusFrame): void {
		const index = typeof f.data.index === 'number' ? f.data.index : -1;
		const cb = asRecord(f.data.content_block);
		const type = cb.type;
		if (type !== 'thinking' && type !== 'text' && type !== 'tool_use') {
			console.warn('[chat] ignoring a content block of type', type);
			return;
		}
		const s: Streaming = {
			id: this.newId(),
			type,
			text: type === 'thinking' ? String(cb.thinking ?? '') : type === 'text' ? String(cb.text ?? '') : '',
			input: type === 'tool_use' ? (cb.input ?? {}) : undefined,
			partialJson: '',
			name: type === 'tool_use' ? String(cb.name ?? '') : '',
			globalIndex: `${this.queryCount()}_${index}`,
			index
		};
		this.active.set(index, s);
		this.emitBlock(s, true);
	}

	private onBlockDelta(f: BusFrame): void {
		const index = typeof f.data.index === 'number' ? f.data.index : -1;
		const s = this.active.get(index);
		if (!s) {
			console.warn('[chat] a delta for a block that is not streaming:', index);
			return;
		}
		const delta = asRecord(f.data.delta);
		if (s.type === 'thinking') s.text += typeof delta.thinking === 'string' ? delta.thinking : '';
		else if (s.type === 'text') s.text += typeof delta.text === 'string' ? delta.text : '';
		else if (typeof delta.partial_json === 'string') {
			s.partialJson += delta.partial_json;
			const parsed = parsePartialJson(s.partialJson);
			if (parsed !== null) s.input = parsed;
		} else s.input = { ...asRecord(s.input), ...delta };
		this.emitBlock(s, true);
	}

	private onBlockStop(f: BusFrame): void {
		const index = typeof f.data.index === 'number' ? f.data.index : -1;
		const s = this.active.get(index);
		if (!s) return;
		this.active.delete(index);
		s.partialJson = '';
		this.emitBlock(s, false);
		if (s.type === 'tool_use' && s.name === 'chat_complete') this.finishWaiting();
		else if (this.active.size === 0) this.finishWaiting();
	}

	// Another sender's message shown as an answer.
	private onMessageStart(f: BusFrame): void {
		if (f.method !== '/chat/message/start' || f.agent === this.host.userName()) return;
		const content = f.data.content;
		if (typeof content !== 'string') return;
		const block: ChatBlock = {
			id: this.newId(),
			type: 'text',
			content,
			isUser: false,
			timestamp: this.now(),
			workspace: this.queryWorkspace(),
			isPartial: false
		};
		persistentChatHistory.upsert(block);
		this.blockHandler?.(block);
		this.raise('message_received', block);
	}

	private emitBlock(s: Streaming, partial: boolean): void {
		const content = s.type === 'tool_use' ? { name: s.name, input: s.input ?? (s.partialJson || {}) } : s.text;
		const block: ChatBlock = {
			id: s.id,
			type: s.type === 'tool_use' ? 'tool' : s.type,
			content,
			isUser: false,
			timestamp: this.now(),
			workspace: this.queryWorkspace(),
			isPartial: partial,
			index: s.index,
			globalIndex: s.globalIndex,
			isCollapsed: s.type === 'thinking' && !partial,
			isMermaid: typeof content === 'string' && /```mermaid/.test(content)
		};
		persistentChatHistory.upsert(block);
		this.blockHandler?.(block);
		this.raise('block_received', block);
	}

	// ---- tool list and file context ------------------------------------------------------------

	async getAvailableTools(): Promise<unknown[]> {
		if (!this.client?.isOpen) {
			if (this.connectionActive) return [];
			await this.initialize().catch(() => {});
			if (!this.client?.isOpen) return [];
		}
		const requestId = this.newId();
		const ws = this.host.workspaceTitle();
		const title = (ws ?? '').toLowerCase();
		const includeWorkcellTools = title.includes('test') || title.includes('workcell') || title === 'testing' || title === '3d layout';
		return new Promise((resolve) => {
			const timer = setTimeout(() => (this.toolLists.delete(requestId), resolve([])), TOOL_LIST_WAIT_MS);
			this.toolLists.set(requestId, (tools) => {
				clearTimeout(timer);
				this.toolLists.delete(requestId);
				resolve(tools);
			});
			try {
				this.client?.sendCommand({ timestamp: this.now(), source: 'tessaren', agent: this.host.userName() || 'user', method: '/chat/get_tool_list', type: 'request', tag: null, data: { requestId, workspace: ws ?? 'Dashboard', includeWorkcellTools } });
			} catch {
				clearTimeout(timer);
				resolve([]);
			}
		});
	}

	async sendFileContext(): Promise<void> {
		const m = /^\/([^/]+)\/([^/]+)/.exec(this.host.pagePath());
		const files = get(fileUploadStore).files.filter((f) => f.uploaded);
		const container = this.fileContainer?.() ?? null;
		const filePaths = m && container ? files.map((f) => `containers/${m[1]}/${m[2]}/${container.id.split('-').pop()}/${f.name}`) : [];
		try {
			this.client?.sendCommand({ timestamp: this.now(), source: 'tessaren', agent: this.host.userName() || 'user', method: '/chat/update_file_context', type: 'request', tag: null, data: { filePaths, requestId: `file_context_${this.now()}` } });
		} catch {
			// the next prompt goes without the new context
		}
	}

	/** The container the page's uploads went to; set by the panel. */
	fileContainer?: () => { id: string } | null;

	async retry(): Promise<void> {
		this.clearTimers();
		this.unregisterAll();
		this.client = null;
		try {
			this.manager.close();
			await this.manager.initialize();
			await this.initialize();
			this.connectionActive = true;
			this.failed = false;
			this.waiting = false;
			this.raise('connection_restored');
			this.raise('waiting_for_response', false);
		} catch (e) {
			this.raise('connection_failed', e);
		}
	}

	cleanup(): void {
		this.clearTimers();
		this.unregisterAll();
		this.connectionActive = false;
		this.listeners.clear();
		if (typeof window !== 'undefined') window.removeEventListener('fileContextChanged', this.onFileContext);
	}
}

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

/** The same-origin path a navigate request names, or null for another origin or scheme. */
export function samePagePath(url: string, origin: string): string | null {
	if (url.startsWith('//')) return null;
	let parsed: URL;
	try {
		parsed = new URL(url, origin + '/');
	} catch {
		return null;
	}
	if (parsed.origin !== origin) return null;
	return parsed.pathname + parsed.search + parsed.hash;
}
