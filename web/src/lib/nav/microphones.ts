// The microphones the title bar's menu offers: every audio input the web engine lists, a device
// without a name (no permission asked yet) numbered in the order it is listed.
export interface MicChoice {
	deviceId: string;
	label: string;
}

type Device = Pick<MediaDeviceInfo, 'kind' | 'deviceId' | 'label'>;

export function micChoices(devices: readonly Device[]): MicChoice[] {
	return devices
		.filter((d) => d.kind === 'audioinput' && d.deviceId && d.deviceId !== 'default')
		.map((d, i) => ({ deviceId: d.deviceId, label: d.label.trim() || `Microphone ${i + 1}` }));
}

/** The audio inputs; none when the engine cannot list devices. */
export async function listMicrophones(): Promise<MicChoice[]> {
	const media = (globalThis.navigator as Navigator | undefined)?.mediaDevices;
	if (!media?.enumerateDevices) return [];
	try {
		return micChoices(await media.enumerateDevices());
	} catch {
		return [];
	}
}
