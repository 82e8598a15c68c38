// The URL-routing preferences of the browser picker, in local storage, as the page global
// __tdUrlRoutingPrefs offers them to native scripts: every member answers JSON text, never throws.
export const ROUTING_PREFS_KEY = 'td-url-routing-prefs';
export const ROUTING_PREFS_EVENT = 'td-url-routing-prefs-changed';

type Prefs = { domains?: Record<string, { destination: string; label: string }> } & Record<string, unknown>;

export function createRoutingPrefs(win: Window) {
	const read = (): Prefs => {
		const text = win.localStorage.getItem(ROUTING_PREFS_KEY);
		return text ? (JSON.parse(text) as Prefs) : {};
	};
	const store = (prefs: Prefs) => {
		win.localStorage.setItem(ROUTING_PREFS_KEY, JSON.stringify(prefs));
		win.dispatchEvent(new Event(ROUTING_PREFS_EVENT));
	};
	const failure = (e: unknown) => JSON.stringify({ ok: false, error: e instanceof Error ? e.message : String(e) });
	return {
		get(): string {
			try {
				return win.localStorage.getItem(ROUTING_PREFS_KEY) ?? '{"domains":{}}';
			} catch {
				return '{"domains":{}}';
			}
		},
		set(domain: string, destination: string, label: string): string {
			try {
				const prefs = read();
				prefs.domains ??= {};
				prefs.domains[domain] = { destination, label: label || destination };
				store(prefs);
				return JSON.stringify({ ok: true, domain, destination });
			} catch (e) {
				return failure(e);
			}
		},
		remove(domain: string): string {
			try {
				const prefs = read();
				if (prefs.domains) delete prefs.domains[domain];
				store(prefs);
				return JSON.stringify({ ok: true, domain });
			} catch (e) {
				return failure(e);
			}
		},
		clear(): string {
			try {
				store({ domains: {} });
				return JSON.stringify({ ok: true });
			} catch (e) {
				return failure(e);
			}
		}
	};
}
