// The colour scheme of every page: kept in local storage, applied as data-scheme on <html>.

export const COLOR_SCHEMES = ['studio', 'studio-bright', 'studio-dark', 'kickstand', 'slate'] as const;
export type ColorScheme = (typeof COLOR_SCHEMES)[number];
export const DEFAULT_SCHEME: ColorScheme = 'studio';

export const SCHEME_KEY = 'td-color-scheme2';
export const OLD_SCHEME_KEY = 'td-color-scheme';

const OLD_NAMES: Record<string, string> = {
	studio: 'studio-dark',
	'studio-bright-inverse': 'studio',
	inverse: 'studio',
	blueprint: 'slate',
	contrast: 'studio-bright',
	graphite: 'slate'
};

export function isColorScheme(value: unknown): value is ColorScheme {
	return typeof value === 'string' && (COLOR_SCHEMES as readonly string[]).includes(value);
}

/** Reads the saved scheme, migrating the old key once; writes the result back. */
export function loadColorScheme(storage: Storage): ColorScheme {
	let saved = storage.getItem(SCHEME_KEY);
	if (saved === null) {
		const old = storage.getItem(OLD_SCHEME_KEY);
		if (old !== null) {
			saved = Object.hasOwn(OLD_NAMES, old) ? OLD_NAMES[old] : old;
			storage.removeItem(OLD_SCHEME_KEY);
		}
	}
	const scheme = isColorScheme(saved) ? saved : DEFAULT_SCHEME;
	storage.setItem(SCHEME_KEY, scheme);
	return scheme;
}

/** Applies the saved scheme to the document; a storage failure leaves the document as it is. */
export function applySavedColorScheme(doc: Document, storage: () => Storage): ColorScheme | null {
	try {
		const scheme = loadColorScheme(storage());
		doc.documentElement.setAttribute('data-scheme', scheme);
		return scheme;
	} catch {
		return null;
	}
}
