// Host platform as the web engine reports it; chooses the Linux wording of texts that exist
// in a Windows and a Linux form.

export function isLinuxHost(platform: string, userAgent: string): boolean {
	const text = platform || userAgent;
	return text.includes('Linux') && !userAgent.includes('Android');
}

export const IS_LINUX_HOST: boolean =
	typeof navigator !== 'undefined' && isLinuxHost(navigator.platform ?? '', navigator.userAgent ?? '');
