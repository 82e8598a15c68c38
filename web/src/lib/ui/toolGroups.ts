// The remembered tool of each toolbar section, and which section's tool list is open.
import { writable } from 'svelte/store';

export const TOOL_DEFAULTS_KEY = 'velk-tool-group-defaults';

function load(): Record<string, string> {
	try {
		const v = JSON.parse(localStorage.getItem(TOOL_DEFAULTS_KEY) ?? '{}');
		return v && typeof v === 'object' && !Array.isArray(v) ? v : {};
	} catch {
		return {};
	}
}

export const toolGroupDefaults = writable<Record<string, string>>(load());
toolGroupDefaults.subscribe((map) => {
	try {
		localStorage.setItem(TOOL_DEFAULTS_KEY, JSON.stringify(map));
	} catch {
		// unwritable storage: remembered for this page only
	}
});
export const openDropdown = writable<string | null>(null);

const isSaveSection = (section: string) => section === 'file' || section === 'Save/Load';

/** The tool a section shows: a save tool in the file sections, else the remembered one, else the first. */
export function getDefaultToolFromMap(defaults: Record<string, string>, section: string, tools: { id: string }[]): string | undefined {
	if (isSaveSection(section)) {
		const save = tools.find((t) => t.id.includes('save'));
		if (save) return save.id;
	}
	const remembered = defaults[section];
	if (remembered && tools.some((t) => t.id === remembered)) return remembered;
	return tools[0]?.id;
}

export function setDefaultToolForSection(section: string, tool: string, tools: { id: string }[] = []): void {
	if (isSaveSection(section) && tools.some((t) => t.id.includes('save'))) return;
	toolGroupDefaults.update((m) => ({ ...m, [section]: tool }));
}

export const toggleToolDropdown = (title: string) => openDropdown.update((open) => (open === title ? null : title));
export const closeToolDropdown = () => openDropdown.set(null);

/** Methods a script-runner component offers to others. */
export const scriptRunnerMethods = writable<Record<string, (...args: unknown[]) => unknown>>({});
