// The panel workspace's connection to the current container's workcell (lab hardware): opened at
// start and again whenever the connected workcell changes, closed with the workspace. Its
// message is what the workspace shows while it is not ready yet.
import { get, writable, type Readable } from 'svelte/store';
import {
	BexalClient,
	bexalClientStore,
	connectedWorkcell,
	fetchWorkcells,
	handleMessage,
	movingCameraStatus,
	workcellServiceUrl,
	workcellStore,
	type Workcell,
	type WorkcellMessage
} from '$lib/main/workcell';

export const NO_WORKCELL = 'No workcell connected to this container. Connect a workcell to enable hardware controls.';
export const WORKCELL_REMOVED = 'Not connected to a Workcell. Connect a Workcell to enable hardware controls.';

export interface WorkcellConnectionOptions {
	/** The workcell control service's WebSocket base, null when the deployment has none. */
	serviceUrl?: () => Promise<string | null>;
	workcell?: Readable<Workcell | null>;
	readList?: () => Promise<unknown>;
	listLoaded?: () => boolean;
	makeClient?: (url: string) => BexalClient;
	log?: (line: string) => void;
}

export function createWorkcellConnection(options: WorkcellConnectionOptions = {}) {
	const serviceUrl = options.serviceUrl ?? workcellServiceUrl;
	const workcell = options.workcell ?? connectedWorkcell;
	const readList = options.readList ?? (() => fetchWorkcells());
	const listLoaded = options.listLoaded ?? (() => get(workcellStore).lastFetched !== null);
	const makeClient = options.makeClient ?? ((url: string) => new BexalClient(url));
	const log = options.log ?? ((line: string) => console.log(line));
	const message = writable<string | null>(null);
	let base: string | null = null;
	let client: BexalClient | null = null;
	let connectedId: string | null = null;
	let attempt = 0;
	let connecting = false;
	let started = false;
	let gone = false;
	let stopWatch: (() => void) | null = null;

	function show(text: string | null): void {
		message.set(text);
		if (text) log(`[workcell] ${text}`);
	}

	function closeClient(): void {
		client?.close();
		client = null;
		bexalClientStore.set(null);
		movingCameraStatus.reset();
	}

	async function connect(target: Workcell | null): Promise<void> {
		const mine = ++attempt;
		const hadOne = connectedId !== null;
		closeClient();
		connectedId = null;
		if (!target || base === null) {
			show(hadOne ? WORKCELL_REMOVED : NO_WORKCELL);
			return;
		}
		connecting = true;
		const next = makeClient(`${base}/workcells/${encodeURIComponent(target.id)}/ws`);
		try {
			await next.open();
		} catch (e) {
			if (mine === attempt && !gone) show(`Failed to connect to workcell ${target.id}: ${(e instanceof Error && e.message) || 'Unknown error'}`);
			next.close();
			return;
		} finally {
			if (mine === attempt) connecting = false;
		}
		if (mine !== attempt || gone) {
			next.close();
			return;
		}
		// The container's workcell changed during the attempt: this connection is not its.
		const now = get(workcell);
		if ((now?.id ?? null) !== target.id) {
			next.close();
			void connect(now);
			return;
		}
		next.registerCallback('/camera/status', (m: WorkcellMessage) => movingCameraStatus.updateStatus(m.data ?? null));
		next.registerCallback('*', (m: WorkcellMessage) => {
			movingCameraStatus.handleMessage(m);
			handleMessage(m);
		});
		client = next;
		connectedId = target.id;
		bexalClientStore.set(next);
		show(null);
		log(`[workcell] connected to workcell ${target.id}`);
	}

	/** Reads the list when none is loaded and connects to the container's workcell. */
	async function start(): Promise<void> {
		if (started) return;
		started = true;
		base = await serviceUrl();
		// A deployment without the workcell service has no lab hardware to reach.
		if (base === null || gone) return;
		base = base.replace(/\/+$/, '');
		if (!listLoaded()) await readList().catch(() => {});
		if (gone) return;
		await connect(get(workcell));
		let first = true;
		stopWatch = workcell.subscribe((w) => {
			if (first) {
				first = false;
				return;
			}
			if ((w?.id ?? null) === connectedId || connecting) return;
			void connect(w);
		});
	}

	function destroy(): void {
		gone = true;
		attempt += 1;
		stopWatch?.();
		stopWatch = null;
		closeClient();
	}

	return { start, destroy, message: { subscribe: message.subscribe }, client: () => client };
}
