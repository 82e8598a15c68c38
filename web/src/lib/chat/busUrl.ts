// Where the chat bus listens: the native side reads it from the cloud settings.
import { controlRequest } from '$lib/api/control';
import { asRecord } from '$lib/bridge/payload';

export async function chatBusUrl(): Promise<string> {
	const a = asRecord(await controlRequest('/cloud/bus', undefined, 'GET'));
	if (a.ok !== true || typeof a.bus_url !== 'string' || !a.bus_url) throw new Error(typeof a.error === 'string' && a.error ? a.error : 'the chat bus address is not set');
	return a.bus_url;
}
