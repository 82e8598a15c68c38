// The control port as the running program reports it, for the set-up views' control-API calls.
import { invoke } from '$lib/bridge';
import { asRecord } from '$lib/bridge/payload';

export const FALLBACK_CONTROL_PORT = 47084;

export async function runtimeControlPort(): Promise<number> {
	try {
		const port = asRecord(await invoke('get_runtime_ports')).control;
		return typeof port === 'number' && Number.isInteger(port) && port > 0 && port < 65536 ? port : FALLBACK_CONTROL_PORT;
	} catch {
		return FALLBACK_CONTROL_PORT;
	}
}

export const errorText = (err: unknown): string =>
	err instanceof Error ? err.message : typeof err === 'string' ? err : String(err);
