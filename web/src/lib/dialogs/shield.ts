// When the recovery shield shows and how it looks, from the recovery cascade's wake record.
import { asRecord, type JsonRecord } from '$lib/bridge/payload';
import { getUserSettingOrDefault } from '$lib/stores/settings';

export type AiLevel = 'bad' | 'warn' | null;

export function setting(key: string): unknown {
	try {
		return getUserSettingOrDefault(key);
	} catch {
		return undefined;
	}
}

/** Seconds the shield stays after a recovery: 60 unless a finite number, never below 0. */
export function lingerSeconds(value: unknown): number {
	if (typeof value !== 'number' || !Number.isFinite(value)) return 60;
	return Math.max(0, value);
}

export function aiLevel(rec: JsonRecord): AiLevel {
	const ai = asRecord(rec.ai);
	const levels = [asRecord(ai.claude).level, asRecord(ai.codex).level];
	return levels.includes('bad') ? 'bad' : levels.includes('warn') ? 'warn' : null;
}
export const aiPinned = (rec: JsonRecord) => {
	const ai = asRecord(rec.ai);
	return !!asRecord(ai.claude).pin || !!asRecord(ai.codex).pin;
};

export function reasonWord(rec: JsonRecord): string {
	return rec.wake_kind === 'boot' ? 'restart' : rec.wake_kind === 'reload' ? 'editor reload' : rec.wake_kind === 'simulated' ? 'manual check' : 'wake';
}

export interface ShieldInput {
	record: JsonRecord | null;
	previewActive: boolean;
	pinned: boolean;
	indicatorOn: boolean;
	linger: number;
	/** Whole seconds since the epoch. */
	now: number;
}

export function shieldVisible(i: ShieldInput): boolean {
	if (i.previewActive) return true;
	const r = i.record;
	if (!r || r.preview === true) return false;
	const level = aiLevel(r);
	const at = Math.max(Number(r.activity_at) || 0, Number(r.last_wake_at) || 0);
	const recent = at > 0 && i.now - at < i.linger;
	const plainBoot = r.wake_kind === 'boot' && r.healing !== true && r.phase !== 'failed' && level !== 'bad';
	return r.healing === true || i.pinned || aiPinned(r) || (i.indicatorOn && recent && !plainBoot);
}

export function shieldIcon(r: JsonRecord): string {
	if (r.phase === 'failed' || aiLevel(r) === 'bad') return 'mdi:shield-alert-outline';
	if (r.healing === true) return 'mdi:shield-sync-outline';
	return 'mdi:shield-check-outline';
}

/** The packages and services a re-imaging does not keep, as the update banner names them. */
export function auditText(audit: JsonRecord): { packages: string; services: string } | null {
	const apt = Array.isArray(audit.apt) ? audit.apt.map(String) : [];
	const units = Array.isArray(audit.units) ? audit.units.length : 0;
	if (apt.length === 0 && units === 0) return null;
	const packages = apt.slice(0, 6).join(', ') + (apt.length > 6 ? ` +${apt.length - 6} more` : '');
	return { packages, services: units > 0 ? `and ${units} custom service${units === 1 ? '' : 's'}` : '' };
}

export const wakeConfig = () => ({
	heal_enabled: setting('tessaren.wake_heal'),
	restart_enabled: setting('tessaren.wake_heal_restart'),
	features: {
		recovery: setting('tessaren.recovery') !== false,
		internet_watch: setting('tessaren.watch_internet') !== false,
		codex_care: setting('tessaren.codex_care') !== false,
		codex_warmup: setting('tessaren.wake_feat_codex_warmup') === true,
		pane: setting('tessaren.wake_feat_pane') !== false,
		error_pages: setting('tessaren.wake_feat_error_pages') !== false,
		wsl_probe: setting('tessaren.wake_feat_wsl_probe') !== false,
		codex: setting('tessaren.wake_feat_codex') !== false,
		ai_backends: setting('tessaren.wake_feat_ai_backends') !== false,
		tab_keep: setting('tessaren.wake_feat_tab_keep') !== false
	}
});
