// The ports editor's rules: the four configured ports, their checks and the labels they show.
import { IS_LINUX_HOST } from '$lib/stores/settings';
import type { Ports } from '$lib/stores/portStore';

export type PortKey = 'control' | 'proxy' | 'cdp' | 'code_server';
export type PortStatus = 'unknown' | 'ok' | 'self' | 'conflict';

export interface PortEntry {
	key: PortKey;
	label: string;
	description: string;
	default: number;
}

export const PORT_ENTRIES: PortEntry[] = IS_LINUX_HOST
	? [
			{ key: 'control', label: 'Control API', description: 'Tessaren’s local control server (host).', default: 47084 },
			{ key: 'proxy', label: 'Workspace Proxy', description: 'Reverse proxy for Ferrin API + SSE (host).', default: 47083 },
			{
				key: 'cdp',
				label: 'DevTools port (not used on Linux)',
				description: 'Reserved for a DevTools protocol port. WebKitGTK has none, so nothing listens here on Linux.',
				default: 47085
			},
			{ key: 'code_server', label: 'Code Editor', description: 'Port code-server binds inside the workspace machine.', default: 7380 }
		]
	: [
			{ key: 'control', label: 'Control API', description: 'Tessaren’s local control server (host).', default: 47084 },
			{ key: 'proxy', label: 'Workspace Proxy', description: 'Reverse proxy for Ferrin API + SSE (host).', default: 47083 },
			{ key: 'cdp', label: 'WebView2 CDP', description: 'Chrome DevTools Protocol for Tessaren’s webview (host).', default: 47085 },
			{ key: 'code_server', label: 'Code Editor', description: 'Port code-server binds inside the distro.', default: 7380 }
		];

export const DEFAULT_HOSTNAME = '127.0.0.1';
export const MIN_PORT = 1024;
export const MAX_PORT = 65535;

export type EditPorts = Record<PortKey, number>;
export type Statuses = Record<PortKey, PortStatus>;

const outOfRange = (n: number) => !Number.isInteger(n) || n < MIN_PORT || n > MAX_PORT;
const twinOf = (ports: EditPorts, key: PortKey) => PORT_ENTRIES.find((e) => e.key !== key && ports[e.key] === ports[key]);

export function checkInternalConflicts(ports: EditPorts, statuses: Statuses): Statuses {
	const next = { ...statuses };
	for (const { key } of PORT_ENTRIES) {
		if (twinOf(ports, key) || outOfRange(ports[key])) next[key] = 'conflict';
		else next[key] = statuses[key] === 'ok' || statuses[key] === 'self' ? statuses[key] : 'unknown';
	}
	return next;
}

export function editStatusLabel(key: PortKey, ports: EditPorts, statuses: Statuses): string {
	switch (statuses[key]) {
		case 'ok':
			return 'Available';
		case 'self':
			return 'Active (current)';
		case 'conflict': {
			const twin = twinOf(ports, key);
			if (twin) return `Conflicts with ${twin.label}`;
			if (ports[key] < MIN_PORT) return 'Must be ≥ 1024';
			if (ports[key] > MAX_PORT) return 'Must be ≤ 65535';
			return 'May conflict';
		}
		default:
			return '';
	}
}

export const hasConflicts = (statuses: Statuses) => Object.values(statuses).includes('conflict');
export const unknownStatuses = (): Statuses => ({ control: 'unknown', proxy: 'unknown', cdp: 'unknown', code_server: 'unknown' });
export const editFrom = (p: Ports): EditPorts => ({ control: p.control, proxy: p.proxy, cdp: p.cdp, code_server: p.code_server });
export const defaultPorts = (): EditPorts =>
	Object.fromEntries(PORT_ENTRIES.map((e) => [e.key, e.default])) as EditPorts;

/**
 * Checks every port not already in conflict. A number equal to that key's live port is the
 * program's own and counts "self" without asking: the check binds the port, which the program
 * itself holds, so asking would always answer "taken".
 */
export async function scanForConflicts(
	ports: EditPorts,
	statuses: Statuses,
	live: Ports,
	available: (port: number) => Promise<boolean | null>
): Promise<Statuses> {
	let next = checkInternalConflicts(ports, statuses);
	for (const { key } of PORT_ENTRIES) {
		if (next[key] === 'conflict') continue;
		if (ports[key] === live[key]) {
			next = { ...next, [key]: 'self' };
			continue;
		}
		const answer = await available(ports[key]);
		next = { ...next, [key]: answer === true ? 'ok' : answer === false ? 'conflict' : 'unknown' };
	}
	return next;
}

export interface BackendRow {
	service: string;
	port: number;
	status: string;
	description: string;
	direct_url?: string;
	proxied_url?: string;
}

/** Where a backend service is reached: the direct address with the proxied one as fallback. */
export function backendReach(row: BackendRow): { lead: string; strong?: string; rest: string } | null {
	if (row.direct_url) return { lead: 'at ', strong: row.direct_url, rest: ` (direct, shared localhost) · fallback ${row.proxied_url ?? ''}` };
	if (row.proxied_url) return { lead: 'via ', rest: row.proxied_url };
	return null;
}
