// What every tool window page (settings, ports, profile, API explorer) does the same way: find the
// control port, close itself, and reach a command either through the shell or its HTTP twin.
import { invoke, isInsideShell, windowOperation } from '$lib/bridge';
import { asRecord } from '$lib/bridge/payload';
import { controlFetch } from '$lib/api/control';
import { initPorts, portStore, type Ports } from '$lib/stores/portStore';
import { get } from 'svelte/store';

/**
 * A page served over HTTP by the control API asks its own origin for the port set; under the
 * app scheme that request answers with a page, so the shell's port set is used instead.
 */
export async function loadWindowPorts(fetcher: typeof fetch = fetch): Promise<Ports> {
	try {
		const res = await fetcher('/ports');
		const type = res.headers.get('content-type') ?? '';
		if (res.ok && type.includes('json')) {
			const body = asRecord(await res.json());
			if (typeof body.control === 'number') {
				const ports = { ...get(portStore), ...body } as Ports;
				portStore.set(ports);
				return ports;
			}
		}
	} catch {
		// not served over HTTP: the shell knows the ports
	}
	return initPorts();
}

/** The shell's command when the page is inside it; else (or when it fails) the HTTP twin. */
export async function invokeOrPost<T>(
	command: string,
	args: Record<string, unknown>,
	twin: () => Promise<T>
): Promise<T> {
	if (isInsideShell()) {
		try {
			return (await invoke(command, args)) as T;
		} catch {
			// the twin below answers the same question
		}
	}
	return twin();
}

/** Closes this window: the shell's window operation, else POST /window/close with its label. */
export async function closeToolWindow(label: string): Promise<void> {
	if (isInsideShell()) {
		try {
			await windowOperation('close');
			return;
		} catch {
			// fall through to the control API
		}
	}
	try {
		await controlFetch('/window/close', { label });
	} catch {
		// nothing else can close it
	}
}
