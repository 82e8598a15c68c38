// A scriptable stand-in for fetch, for page tests that talk to the control API, the proxy or
// the cloud service. Requests are recorded with their parsed JSON bodies; each answer comes from
// the first route whose method and URL match, else 404. Install it with vi.stubGlobal:
//
//   const http = mockHttp();
//   vi.stubGlobal('fetch', http.fetch);
//   http.on('POST', 'http://127.0.0.1:47084/ui/_result', () => ({ ok: true }));
//   http.fail('GET', /cloud/);                       // network failure
//   expect(http.requestsTo('/ui/_bus-pong')).toHaveLength(1);

export interface RecordedRequest {
	method: string;
	url: string;
	headers: Record<string, string>;
	body: unknown;
	credentials?: RequestCredentials;
}

/** A plain value is sent as JSON with status 200; {status, json | text} sets both. */
export type Answer =
	| { status?: number; json?: unknown; text?: string }
	| Record<string, unknown>
	| unknown[]
	| string
	| number
	| boolean
	| null;
type RouteFn = (req: RecordedRequest) => Answer | Promise<Answer>;
interface Route {
	method: string;
	url: string | RegExp;
	fn: RouteFn | 'network-error';
}

function matches(route: Route, method: string, url: string): boolean {
	if (route.method !== '*' && route.method !== method) return false;
	return typeof route.url === 'string' ? url === route.url || url.endsWith(route.url) : route.url.test(url);
}

function isAnswer(a: unknown): a is { status?: number; json?: unknown; text?: string } {
	return a !== null && typeof a === 'object' && ('status' in a || 'json' in a || 'text' in a);
}

export function mockHttp() {
	const routes: Route[] = [];
	const requests: RecordedRequest[] = [];

	const fetchMock = async (input: RequestInfo | URL, init: RequestInit = {}): Promise<Response> => {
		const url = typeof input === 'string' ? input : input instanceof URL ? input.href : input.url;
		const method = (init.method ?? 'GET').toUpperCase();
		const headers: Record<string, string> = {};
		new Headers(init.headers).forEach((v, k) => (headers[k] = v));
		let body: unknown = init.body ?? undefined;
		if (typeof body === 'string') {
			try {
				body = JSON.parse(body);
			} catch {
				// keep the text
			}
		}
		const req: RecordedRequest = { method, url, headers, body, credentials: init.credentials };
		requests.push(req);
		const route = routes.find((r) => matches(r, method, url));
		if (!route) return new Response('not found', { status: 404 });
		if (route.fn === 'network-error') throw new TypeError('Failed to fetch');
		const answer = await route.fn(req);
		if (isAnswer(answer)) {
			const text = answer.text ?? (answer.json === undefined ? '' : JSON.stringify(answer.json));
			return new Response(text, { status: answer.status ?? 200 });
		}
		return new Response(JSON.stringify(answer ?? null), { status: 200 });
	};

	const api = {
		fetch: fetchMock,
		requests,
		/** Requests whose URL ends with the text (or matches the pattern). */
		requestsTo(url: string | RegExp): RecordedRequest[] {
			return requests.filter((r) => matches({ method: '*', url, fn: 'network-error' }, r.method, r.url));
		},
		/** Answers a route: a plain value is sent as JSON with status 200; {status, json|text} sets both. */
		on(method: string, url: string | RegExp, fn: RouteFn | Answer) {
			routes.unshift({ method, url, fn: typeof fn === 'function' ? (fn as RouteFn) : () => fn });
			return api;
		},
		/** Makes a route fail as an unreachable server does. */
		fail(method: string, url: string | RegExp) {
			routes.unshift({ method, url, fn: 'network-error' });
			return api;
		}
	};
	return api;
}
