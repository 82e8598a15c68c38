// How a settings row names itself and its default, from its key and declaration.
import type { SettingsProperty } from '$lib/stores/settings';

const BRAND_WORDS: Record<string, string> = { Wsl: 'WSL', Td: 'TD', Vd: 'VB', Api: 'API' };

/** Capital case, then the product's own abbreviations. */
export function brandCase(segment: string): string {
	return segment
		.replace(/([a-z0-9])([A-Z])/g, '$1 $2')
		.split(/[^A-Za-z0-9]+/)
		.filter(Boolean)
		.map((w) => w[0].toUpperCase() + w.slice(1).toLowerCase())
		.map((w) => BRAND_WORDS[w] ?? w)
		.join(' ');
}

/** The key's segments after those it shares, from the front, with its parent's id. */
export function uniqueParts(parentKey: string, key: string): string[] {
	const parent = parentKey.split('.');
	const parts = key.split('.');
	let i = 0;
	while (i < parent.length && i < parts.length - 1 && parent[i] === parts[i]) i++;
	return parts.slice(i);
}

export interface RowHeading {
	superPrefixes: string[];
	prefix: string;
	title: string;
}

export function rowHeading(parentKey: string, key: string, p: SettingsProperty): RowHeading {
	if (p.title) return { superPrefixes: [], prefix: '', title: p.title };
	const parts = uniqueParts(parentKey, key);
	const title = brandCase(parts[parts.length - 1] ?? key);
	const prefix = parts.length >= 2 ? `${brandCase(parts[parts.length - 2])}:` : '';
	const superPrefixes = parts.slice(0, Math.max(0, parts.length - 2)).map((s) => `${brandCase(s)} >`);
	return { superPrefixes, prefix, title };
}

const resolve = <T>(v: T | (() => T)): T => (typeof v === 'function' ? (v as () => T)() : v);

function label(p: SettingsProperty, v: unknown): string | null {
	if (typeof v === 'boolean') return v ? 'On' : 'Off';
	if (v === null || v === undefined || v === '') return null;
	if (p.optionLabels && typeof v === 'string' && Object.hasOwn(p.optionLabels, v)) return p.optionLabels[v];
	return String(v);
}

/** "Default: <label>" material, or null when the row shows no default. */
export function formatDefault(p: SettingsProperty): string | null {
	if (p.type === 'action') return null;
	if (p.shownDefault === undefined && p.hideDefault) return null;
	const d = p.shownDefault !== undefined ? p.shownDefault : p.default === undefined ? null : resolve(p.default);
	return label(p, d);
}

/** The value a read-only row shows (for bridge rows the default is the bridge's live value). */
export function readOnlyValue(p: SettingsProperty): string {
	if (p.type === 'action') return '';
	const d = p.default === undefined ? null : resolve(p.default);
	return label(p, d) ?? 'not set';
}
