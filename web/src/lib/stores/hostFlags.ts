// The host this page runs on, as the web engine reports it.
export { IS_LINUX_HOST } from '$lib/runtimeLabels';
