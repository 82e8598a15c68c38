// Defensive readers for event payloads and command results: a missing payload is an empty
// record, and a field of another JSON type than expected gives the default.

export type JsonRecord = Record<string, unknown>;

export function asRecord(value: unknown): JsonRecord {
	return value !== null && typeof value === 'object' && !Array.isArray(value) ? (value as JsonRecord) : {};
}

export function str(rec: JsonRecord, key: string, fallback = ''): string {
	const v = rec[key];
	return typeof v === 'string' ? v : fallback;
}

export function optStr(rec: JsonRecord, key: string): string | undefined {
	const v = rec[key];
	return typeof v === 'string' ? v : undefined;
}

export function num(rec: JsonRecord, key: string, fallback = 0): number {
	const v = rec[key];
	return typeof v === 'number' && Number.isFinite(v) ? v : fallback;
}

export function bool(rec: JsonRecord, key: string, fallback = false): boolean {
	const v = rec[key];
	return typeof v === 'boolean' ? v : fallback;
}

export function optBool(rec: JsonRecord, key: string): boolean | undefined {
	const v = rec[key];
	return typeof v === 'boolean' ? v : undefined;
}

export function strList(rec: JsonRecord, key: string, fallback: string[] = []): string[] {
	const v = rec[key];
	return Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : fallback;
}
