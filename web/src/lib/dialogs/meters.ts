// The title bar's resource meters: the figures behind the CPU and RAM bars, the memory risk, the
// sustained low-memory gate and the statistics poll that also feeds the disk alarm, the
// workspace state and the workspace update offer.
import { get, writable } from 'svelte/store';
import { invoke } from '$lib/bridge';
import { asRecord, type JsonRecord } from '$lib/bridge/payload';
import { containerState } from '$lib/main/stores';
import { formatFreeGb, hostDisk, type HostDisk } from '$lib/main/disk';
import { LIFECYCLE_EVENT } from '$lib/nav/lifecycle';

const n = (v: unknown): number | null => (typeof v === 'number' && Number.isFinite(v) ? v : null);

/** Width of a bar segment: small loads still show, a trace shows nothing. */
export const segW = (v: number) => (v > 0.05 ? Math.max(v, 4) : 0);
export const pctOf = (v: number, total: number) => (total > 0 ? Math.min(100, Math.max(0, (100 * v) / total)) : 0);

export type MemoryRisk = 'ok' | 'warn' | 'danger';

export interface Figures {
	appCpu: number;
	wsCpu: number;
	cpuTotal: number;
	otherCpu: number | null;
	cores: number | null;
	machineMb: number;
	machineKnown: boolean;
	availMb: number | null;
	appMb: number;
	appRamPct: number;
	wsMb: number;
	wsRamPct: number;
	ramTotal: number;
	otherMb: number | null;
	limitMb: number | null;
	risk: MemoryRisk;
	processes: number | null;
	/** What the workspace takes on the host disk. */
	diskMb: number;
}

export function memoryRisk(availMb: number | null, machineMb: number, headroomMb: number): MemoryRisk {
	if (availMb === null) return 'ok';
	if (availMb < 1024 || (machineMb > 0 && availMb < machineMb * 0.05)) return 'danger';
	if (availMb < headroomMb) return 'warn';
	return 'ok';
}

export function figuresOf(stats: unknown): Figures {
	const s = asRecord(stats);
	const app = asRecord(s.app);
	const appCpu = n(app.cpu_percent) ?? 0;
	const wsCpu = Math.round((n(s.cpu_percent) ?? 0) * 10) / 10;
	const machineCpu = n(s.machine_cpu_percent);
	const machineMb = n(s.machine_mem_total_mb) ?? 0;
	const machineKnown = machineMb > 0;
	const availRaw = n(s.machine_mem_avail_mb);
	const availMb = availRaw !== null && availRaw > 0 ? availRaw : null;
	const appMb = n(app.mem_usage_mb) ?? 0;
	const wsMb = n(s.workspace_host_mem_mb) ?? n(s.mem_usage_mb) ?? 0;
	const appRamPct = machineKnown ? (appMb / machineMb) * 100 : 0;
	const wsRamPct = machineKnown ? (wsMb / machineMb) * 100 : (n(s.mem_percent) ?? 0);
	const limitMb = n(s.mem_limit_mb);
	return {
		appCpu,
		wsCpu,
		cpuTotal: Math.min(100, appCpu + wsCpu),
		otherCpu: machineCpu === null ? null : Math.max(0, machineCpu - appCpu - wsCpu),
		cores: n(s.cpu_cores),
		machineMb,
		machineKnown,
		availMb,
		appMb,
		appRamPct,
		wsMb,
		wsRamPct,
		ramTotal: Math.min(100, appRamPct + wsRamPct),
		otherMb: availMb !== null && machineKnown ? Math.max(0, machineMb - availMb - appMb - wsMb) : null,
		limitMb,
		risk: memoryRisk(availMb, machineMb, Math.max(0, (limitMb ?? 0) - wsMb)),
		processes: n(app.processes),
		diskMb: n(s.disk_usage_mb) ?? n(s.disk_total_mb) ?? 0
	};
}

export const ZERO_FIGURES: Figures = figuresOf({});

/** Megabytes as the meters write them. */
export const humanSize = (mb: number) => `${(mb / 1024).toFixed(1)} GB`;

/** One part of a popover bar and its legend entry: `width` is its share of the bar in percent. */
export interface LegendItem {
	key: 'app' | 'ws' | 'other' | 'free';
	label: string;
	value: string;
	width: number;
}

/** Lays the parts side by side: each takes its share, but never more than the bar has left. */
function laidOut(parts: Array<Omit<LegendItem, 'width'> & { pct: number }>): LegendItem[] {
	let room = 100;
	return parts.map(({ pct, ...rest }) => {
		const width = Math.max(0, Math.min(room, pct));
		room -= width;
		return { ...rest, width };
	});
}

/** The whole computer's memory: Tessaren's two halves, the other programs and what is free. */
export function memoryLegend(f: Figures): LegendItem[] {
	if (!f.machineKnown) return [];
	const part = (key: LegendItem['key'], label: string, mb: number) => ({ key, label, value: humanSize(mb), pct: pctOf(mb, f.machineMb) });
	return laidOut([
		part('app', 'Tessaren app', f.appMb),
		part('ws', 'Tessaren workspace', f.wsMb),
		...(f.otherMb !== null ? [part('other', 'Other apps', f.otherMb)] : []),
		...(f.availMb !== null ? [part('free', 'Free', f.availMb)] : [])
	]);
}

/** The processor: its bar holds Tessaren's two halves; the legend adds the other programs when known. */
export function cpuLegend(f: Figures): LegendItem[] {
	const bar = laidOut([
		{ key: 'app', label: 'Tessaren app', value: `${Math.round(f.appCpu)}%`, pct: segW(f.appCpu) },
		{ key: 'ws', label: 'Tessaren workspace', value: `${Math.round(f.wsCpu)}%`, pct: segW(f.wsCpu) }
	]);
	return f.otherCpu === null ? bar : [...bar, { key: 'other', label: 'Other apps', value: `${Math.round(f.otherCpu)}%`, width: 0 }];
}

/** The host disk: the workspace's files, everything else on the drive, and what is free. */
export function diskLegend(d: HostDisk, wsDiskMb: number): LegendItem[] {
	const total = typeof d.total_mb === 'number' && d.total_mb > 0 ? d.total_mb : 0;
	const part = (key: LegendItem['key'], label: string, mb: number) => ({ key, label, value: formatFreeGb(mb), pct: pctOf(mb, total) });
	return laidOut([
		part('ws', 'Tessaren workspace', wsDiskMb),
		...(total ? [part('other', 'Other files', Math.max(0, total - d.free_mb - wsDiskMb))] : []),
		part('free', 'Free', d.free_mb)
	]);
}

/** The popover's disk line after "Disk": the workspace's share, then the drive's use. */
export function diskUseLine(d: HostDisk, wsDiskMb: number): string {
	const total = typeof d.total_mb === 'number' && d.total_mb > 0 ? d.total_mb : 0;
	const use = total ? `${formatFreeGb(Math.max(0, total - d.free_mb))} of ${formatFreeGb(total)} used` : `${formatFreeGb(d.free_mb)} free`;
	return `Tessaren ${formatFreeGb(wsDiskMb)} · ${d.drive ?? 'the disk'} ${use}`;
}

/** Why the disk is going down, how soon it fills, and what takes the most room, as far as known. */
export function diskNotes(d: HostDisk): string[] {
	const eta = typeof d.eta_min === 'number' && Number.isFinite(d.eta_min) ? d.eta_min : null;
	const text = (v: unknown) => (typeof v === 'string' && v.trim() ? v.trim() : '');
	return [
		text(d.installing) ? `Space is going down while ${text(d.installing)} installs something. That is a one-time download, not a disk filling up.` : '',
		eta !== null && eta < 60 ? `${d.drive ?? 'The disk'} is filling fast: full in about ${eta} minutes at the current rate. When it fills, the workspace stops.` : '',
		text(d.big) ? `Biggest folders in ~/project: ${text(d.big)}` : ''
	].filter(Boolean);
}

/** The graphics adapters the poll names, each with its load in whole percent. */
export function gpuRows(stats: JsonRecord): Array<{ name: string; percent: number }> {
	if (!Array.isArray(stats.gpu_adapters)) return [];
	return stats.gpu_adapters.flatMap((g) => {
		const a = asRecord(g);
		const name = typeof a.name === 'string' ? a.name.trim() : '';
		return name ? [{ name, percent: Math.round(n(a.percent) ?? 0) }] : [];
	});
}

/** When the workspace machine was made, in this computer's local date and time; '' when unknown.
 * A number counts as seconds since the epoch (milliseconds when it is that large). */
export function createdText(v: unknown): string {
	const ms = typeof v === 'number' && Number.isFinite(v) && v > 0 ? (v < 1e11 ? v * 1000 : v) : typeof v === 'string' && v.trim() ? Date.parse(v.trim()) : NaN;
	return Number.isFinite(ms) ? new Date(ms).toLocaleString() : '';
}

/** A condition that must hold (or fail) for a while before the gate follows it. */
export function createSustained(onMs: number, offMs: number) {
	let on = false;
	let since: number | null = null;
	return {
		update(cond: boolean, now: number): boolean {
			if (cond === on) since = null;
			else {
				since ??= now;
				if (now - since >= (cond ? onMs : offMs)) {
					on = cond;
					since = null;
				}
			}
			return on;
		},
		get on() {
			return on;
		}
	};
}

export const OOM_NOTE_MS = 10 * 60_000;
export function oomNote(s: JsonRecord): string {
	const victim = typeof s.oom_victim === 'string' ? s.oom_victim : '';
	const rss = n(s.oom_victim_rss_kb);
	const what = victim && rss !== null ? `${victim} (${Math.round(rss / 1024)} MB)` : victim || 'a process';
	return `Linux ended ${what} to free workspace memory.`;
}

export function usageLine(f: Figures): string {
	const used = f.appMb + f.wsMb;
	if (used === 0) return '';
	return `Tessaren is using ${humanSize(used)}${f.otherMb !== null ? `; other programs are using ${humanSize(f.otherMb)}` : ''}.`;
}

export interface Migration {
	pending: JsonRecord | null;
	nag: JsonRecord;
	audit: JsonRecord;
}
export const migration = writable<Migration>({ pending: null, nag: {}, audit: {} });
export const restartNeeded = writable(false);

export interface MeterState {
	figures: Figures;
	lowRam: boolean;
	lowNote: string;
	stats: JsonRecord;
}

export interface PollTiming {
	runningMs: number;
	otherMs: number;
	gateMs: number;
}
export const DEFAULT_POLL_TIMING: PollTiming = { runningMs: 2000, otherMs: 5000, gateMs: 120_000 };

/** The statistics poll: one round after another while the page is visible. */
export function createStatsPoll(win: Window = window, timing: PollTiming = DEFAULT_POLL_TIMING, now: () => number = Date.now) {
	const state = writable<MeterState>({ figures: ZERO_FIGURES, lowRam: false, lowNote: '', stats: {} });
	const gate = createSustained(timing.gateMs, timing.gateMs);
	let lastOom: number | null = null;
	let oom: { note: string; at: number } | null = null;
	let timer: ReturnType<typeof setTimeout> | undefined;
	let paused = false;
	let stopped = false;
	const lifecycle = (s: string) => win.dispatchEvent(new CustomEvent(LIFECYCLE_EVENT, { detail: { action: 'state-change', state: s } }));

	function lowNoteOf(f: Figures, t: number): string {
		if (f.risk === 'danger' && f.availMb !== null) {
			return `Your PC is almost out of memory: ${humanSize(f.availMb)} free of ${humanSize(f.machineMb)}. ${usageLine(f)} Closing other programs makes room.`.replace(/ {2}/g, ' ');
		}
		if (oom && t - oom.at < OOM_NOTE_MS) return `${oom.note} ${usageLine(f)}`.trim();
		return '';
	}

	async function round(): Promise<void> {
		const s = asRecord(await invoke('get_container_stats'));
		const disk = asRecord(s.host_disk);
		hostDisk.set(typeof disk.free_mb === 'number' ? (disk as unknown as HostDisk) : null);
		migration.set({ pending: s.migration_pending ? asRecord(s.migration_pending) : null, nag: asRecord(s.migration_nag), audit: asRecord(s.migration_audit) });
		const cs = get(containerState);
		if (s.ok === true && s.stats_unknown === true) {
			restartNeeded.set(false);
			if (cs !== 'restarting') containerState.set('running');
			return;
		}
		if (s.ok === true) {
			const t = now();
			const f = figuresOf(s);
			const kills = n(s.oom_kills);
			if (kills !== null) {
				if (lastOom !== null && kills > lastOom) oom = { note: oomNote(s), at: t };
				lastOom = kills;
			}
			const lowRam = gate.update(f.risk === 'danger' || (oom !== null && t - oom.at < OOM_NOTE_MS), t);
			state.set({ figures: f, lowRam, lowNote: lowRam ? lowNoteOf(f, t) : '', stats: s });
			restartNeeded.set(false);
			if (cs !== 'restarting') containerState.set('running');
			if (cs !== 'restarting' && cs !== 'running') lifecycle('running');
			return;
		}
		if (s.unknown === true) return;
		if ((s.needs_restart === true || s.error) && cs !== 'restarting' && cs !== 'starting') {
			try {
				const st = asRecord(await invoke('get_container_status'));
				if (st.container_running === true) restartNeeded.set(true);
				else {
					containerState.set('stopped');
					state.update((m) => ({ ...m, figures: { ...m.figures, wsCpu: 0, cpuTotal: Math.min(100, m.figures.appCpu), wsMb: 0, wsRamPct: 0, ramTotal: Math.min(100, m.figures.appRamPct) } }));
					restartNeeded.set(false);
					if (cs === 'running' || cs === 'unknown') lifecycle('stopped');
				}
			} catch {
				restartNeeded.set(true);
			}
		}
	}

	async function loop(): Promise<void> {
		timer = undefined;
		if (stopped) return;
		if (win.document.visibilityState === 'hidden') {
			paused = true;
			return;
		}
		try {
			await round();
		} catch {
			// the next round tries again
		}
		if (stopped) return;
		timer = setTimeout(() => void loop(), get(containerState) === 'running' ? timing.runningMs : timing.otherMs);
	}

	const onVisible = () => {
		if (paused && win.document.visibilityState !== 'hidden') {
			paused = false;
			void loop();
		}
	};

	return {
		state,
		start(): void {
			win.document.addEventListener('visibilitychange', onVisible);
			void loop();
		},
		stop(): void {
			stopped = true;
			clearTimeout(timer);
			win.document.removeEventListener('visibilitychange', onVisible);
		}
	};
}
