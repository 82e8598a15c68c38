// The chat header's tool tester: lists the tools the AI side offers, asks for a tool's
// parameters one by one from its input schema, and builds the request a test sends. Requests
// for the page's own tools are answered by the page as if the AI side had sent them.
import { asRecord, type JsonRecord } from '$lib/bridge/payload';
import type { BusFrame } from './bus';

export interface ToolInfo {
	name: string;
	description: string;
	schema: JsonRecord;
}

/** Tool entries of a tool-list answer; entries without a name are dropped. */
export function toolInfos(list: unknown[]): ToolInfo[] {
	const out: ToolInfo[] = [];
	for (const raw of list) {
		const t = asRecord(raw);
		const name = typeof t.name === 'string' ? t.name : '';
		if (!name) continue;
		const schema = asRecord(t.input_schema ?? t.inputSchema ?? t.parameters);
		out.push({ name, description: typeof t.description === 'string' ? t.description : '', schema });
	}
	return out;
}

/** A schema key as words: split at capitals and "_", each word capitalised. */
export function displayName(key: string, required = false): string {
	const words = key
		.replace(/_/g, ' ')
		.replace(/([a-z0-9])([A-Z])/g, '$1 $2')
		.split(/\s+/)
		.filter(Boolean)
		.map((w) => w.charAt(0).toUpperCase() + w.slice(1));
	return words.join(' ') + (required ? ' (required)' : '');
}

export interface Asker {
	/** A yes/no question; true for yes. */
	confirm(question: string): Promise<boolean>;
	/** A text question with a default filled in; null when skipped. */
	prompt(question: string, defaultValue: string): Promise<string | null>;
}

export type Collected = { ok: true; parameters: JsonRecord } | { ok: false; error: string };

/** Asks for every property of a tool's input schema in turn. */
export async function collectParameters(schema: JsonRecord, ask: Asker): Promise<Collected> {
	const props = asRecord(schema.properties);
	const required = new Set(Array.isArray(schema.required) ? schema.required.filter((x): x is string => typeof x === 'string') : []);
	const parameters: JsonRecord = {};
	for (const [key, raw] of Object.entries(props)) {
		const p = asRecord(raw);
		const req = required.has(key);
		const name = displayName(key, req);
		const description = typeof p.description === 'string' ? p.description : '';
		if (p.type === 'boolean') {
			parameters[key] = await ask.confirm(`${name}: ${description}`);
			continue;
		}
		const fallback = p.default === undefined || p.default === null ? '' : String(p.default);
		const answer = await ask.prompt(`Enter ${name}:${description ? `\n${description}` : ''}`, fallback);
		if (answer === null || answer === '') {
			if (req) return { ok: false, error: `${name} is required.` };
			parameters[key] = p.default ?? '';
			continue;
		}
		if (p.type === 'number' || p.type === 'integer') {
			const n = Number(answer);
			if (answer.trim() === '' || !Number.isFinite(n)) return { ok: false, error: `${name} must be a number.` };
			if (typeof p.minimum === 'number' && n < p.minimum) return { ok: false, error: `${name} must be at least ${p.minimum}.` };
			parameters[key] = n;
			continue;
		}
		parameters[key] = answer;
	}
	return { ok: true, parameters };
}

/** Parameters the tester fills in itself for the tools that have them. */
export function cannedParameters(name: string, user: string, makerAccount: string, now: number): JsonRecord | null {
	switch (name) {
		case 'create_repository':
			return { name: `test-repo-${now}`, owner: user, description: 'Test repository created via chat tool', private: false };
		case 'list_molecules':
			return { user: makerAccount };
		case 'get_repositories':
			return { user };
		case 'navigate':
			return { url: `/users/${user}`, replace: false };
		case 'set_settings':
			return { settings: { theme: 'dark' } };
		case 'set_workspace':
			return { workspace: 'Code' };
	}
	return null;
}

/** The request frame a test of a tool sends. */
export function testRequest(name: string, parameters: JsonRecord, user: string, now: number): BusFrame {
	const data: JsonRecord = { requestId: `test_${now}`, parameters };
	return { timestamp: now, source: 'tessaren', agent: user || 'testuser', method: `/tool/${name}`, type: 'request', tag: null, data };
}
