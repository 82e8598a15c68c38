// Public settings of the build, loaded by every page shell from /_app/env.js before the app starts.
import { env as publicEnv } from '$env/dynamic/public';

function setting(name: string): string {
	const value = (publicEnv as Record<string, string | undefined>)[name];
	return typeof value === 'string' ? value.replace(/\/+$/, '') : '';
}

export const env = {
	get PUBLIC_EXTERNAL_API_BASE_URL() {
		return setting('PUBLIC_EXTERNAL_API_BASE_URL');
	},
	get PUBLIC_EXTERNAL_WSS_BASE_URL() {
		return setting('PUBLIC_EXTERNAL_WSS_BASE_URL');
	}
};
