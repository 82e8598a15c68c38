// The root layout's reading of the `td-toast` and `td-toast-ack` page events. Payloads come
// from every native subsystem and from agents (POST /ui/toast): any field may be missing or of
// another type, and nothing here may throw.
import { asRecord, optStr, str } from '$lib/bridge/payload';
import { ackToast, identityOf, toastStore, TOAST_TYPES, type MachineIdentity, type ToastType } from '$lib/stores/toastStore';

export interface ToastRequest {
	message: string;
	type: ToastType;
	duration: number;
	detail?: string;
	source?: string;
	origin?: string;
	vbId?: string;
	identity?: MachineIdentity;
}

export type SettingReader = (key: string) => unknown;

const BRIDGE = 'Velk Bridge';
const MACHINE_LINE = /^([A-Za-z0-9_.-]+)\s+[-\u2013\u2014]\s+([\s\S]+)$/;
const FROM_MACHINE = /\bfrom\s+([A-Za-z0-9_.-]+)(?:\s*\(via[^)]*\))?\s*$/i;

export function sourceOfGroup(groupId: string): string | undefined {
	if (groupId.startsWith('vb:')) {
		const rest = groupId.slice(3);
		return rest && rest !== 'desktop' ? `${BRIDGE} (${rest})` : BRIDGE;
	}
	return groupId || undefined;
}

/** What a `td-toast` payload asks for, or null when it shows no toast. */
export function readToastPayload(payload: unknown, setting: SettingReader = () => true): ToastRequest | null {
	const p = asRecord(payload);
	if (p.sample_done === true) return null;
	const rawType = str(p, 'type');
	const type: ToastType = (TOAST_TYPES as readonly string[]).includes(rawType) ? (rawType as ToastType) : 'info';
	const duration = typeof p.duration === 'number' && Number.isFinite(p.duration) ? p.duration : 5000;
	const detail = optStr(p, 'detail');
	const groupId = str(p, 'groupId');
	const source = sourceOfGroup(groupId);
	let message = str(p, 'message');

	let origin: string | undefined;
	const m = MACHINE_LINE.exec(message);
	if (m) {
		const name = m[1];
		const fromDetail = detail ? FROM_MACHINE.exec(detail) : null;
		if (groupId.startsWith('vb:mirror') || (fromDetail && fromDetail[1].toLowerCase() === name.toLowerCase())) {
			origin = name;
			message = m[2];
		}
	}

	const fromBridge = source?.startsWith(BRIDGE) === true && groupId.startsWith('vb:');
	if (fromBridge && /^permission request on/i.test(message)) return null;
	if (fromBridge && setting('tessaren.notify.vb_toasts') === false) return null;
	if (origin && setting('tessaren.notify.remote_toasts') === false) return null;
	if (!message.trim()) return null;

	const req: ToastRequest = { message, type, duration };
	if (detail !== undefined) req.detail = detail;
	if (source) req.source = source;
	if (origin) req.origin = origin;
	const vbId = optStr(p, 'vbId');
	if (vbId) req.vbId = vbId;
	const identity = identityOf(p.originIdentity);
	if (identity) req.identity = identity;
	return req;
}

/** Shows the toast a `td-toast` payload asks for; returns its id or null. */
export function showToastEvent(payload: unknown, setting?: SettingReader): number | null {
	try {
		const r = readToastPayload(payload, setting);
		if (!r) return null;
		return toastStore.add(r.message, r.type, r.duration, r.detail, r.source, r.origin, r.vbId, r.identity);
	} catch (err) {
		console.warn('[toast] payload ignored:', err);
		return null;
	}
}

/** `td-toast-ack`: the bridge app says the toast was answered somewhere. */
export function ackToastEvent(payload: unknown): void {
	const p = asRecord(payload);
	const id = str(p, 'id');
	if (!id) return;
	toastStore.removeByVbId(id);
	ackToast(id, str(p, 'ack') || 'clicked', str(p, 'ackedOn'));
}
