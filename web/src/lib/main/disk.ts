// The host disk alarm: why it rings, when an acknowledgement stops it and when it is spent.
import { writable } from 'svelte/store';

export interface HostDisk {
	free_mb: number;
	total_mb?: number;
	drive?: string;
	/** Minutes until the disk is full at the current rate, when known. */
	eta_min?: number | null;
	/** The program whose install is taking the space, while one runs. */
	installing?: string | null;
	/** The biggest folders of the project, as one line. */
	big?: string | null;
}

export interface DiskAck {
	free_mb: number;
	/** Free space was critical when acknowledged. */
	low: boolean;
	/** `eta_min` was under 15 when acknowledged. */
	urgent: boolean;
	at: number;
}

export const DISK_CRITICAL_MB = 5 * 1024;
export const DISK_LOW_MB = 15 * 1024;
export const DISK_ACK_KEY = 'tessaren.diskAlert.ack';

/** Free space in GB: whole from 10 GB up, one decimal below. */
export function formatFreeGb(freeMb: number): string {
	const gb = freeMb / 1024;
	return gb >= 10 ? `${Math.round(gb)} GB` : `${gb.toFixed(1)} GB`;
}

const knownEta = (d: HostDisk) => typeof d.eta_min === 'number' && Number.isFinite(d.eta_min);

export function diskAlarmReason(d: HostDisk | null | undefined): 'low' | 'filling' | null {
	if (!d || typeof d.free_mb !== 'number') return null;
	if (d.free_mb < DISK_CRITICAL_MB) return 'low';
	if (knownEta(d) && (d.eta_min as number) < 60) return 'filling';
	return null;
}

/** How far free space must fall below (or rise above) an acknowledgement made at `ackFreeMb`. */
export const reAlertDropMb = (ackFreeMb: number) => Math.max(1024, Math.min(10240, Math.round(ackFreeMb * 0.1)));

export function makeDiskAck(d: HostDisk, now = Date.now()): DiskAck {
	return {
		free_mb: d.free_mb,
		low: d.free_mb < DISK_CRITICAL_MB,
		urgent: knownEta(d) && (d.eta_min as number) < 15,
		at: now
	};
}

export function diskAlarmActive(d: HostDisk | null | undefined, ack: DiskAck | null): boolean {
	const reason = diskAlarmReason(d);
	if (!reason || !d) return false;
	if (!ack) return true;
	if (d.free_mb <= ack.free_mb - reAlertDropMb(ack.free_mb)) return true;
	if (reason === 'low' && !ack.low) return true;
	if (knownEta(d) && (d.eta_min as number) < 15 && !ack.urgent) return true;
	return false;
}

export function diskAckSpent(d: HostDisk | null | undefined, ack: DiskAck | null): boolean {
	if (!ack || !d) return false;
	return diskAlarmReason(d) === null && d.free_mb >= DISK_LOW_MB && d.free_mb >= ack.free_mb + reAlertDropMb(ack.free_mb);
}

function loadAck(): DiskAck | null {
	try {
		const v = JSON.parse(localStorage.getItem(DISK_ACK_KEY) ?? 'null');
		return v && typeof v === 'object' && typeof v.free_mb === 'number' ? (v as DiskAck) : null;
	} catch {
		return null;
	}
}

/** Filled by the title bar's statistics poll. */
export const hostDisk = writable<HostDisk | null>(null);

function createDiskAck() {
	const store = writable<DiskAck | null>(loadAck());
	return {
		subscribe: store.subscribe,
		set(ack: DiskAck | null): void {
			store.set(ack);
			try {
				if (ack) localStorage.setItem(DISK_ACK_KEY, JSON.stringify(ack));
				else localStorage.removeItem(DISK_ACK_KEY);
			} catch {
				// storage is best effort
			}
		}
	};
}
export const diskAck = createDiskAck();
