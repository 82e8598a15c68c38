// Public settings as the page shell would load them, for tests (the build reads .env).
export const env: Record<string, string> = {
	PUBLIC_EXTERNAL_API_BASE_URL: 'https://cloud.test',
	PUBLIC_EXTERNAL_WSS_BASE_URL: 'wss://cloud.test',
	PUBLIC_WIKI_BASE_URL: 'https://wiki.test',
	PUBLIC_FORUM_BASE_URL: 'https://forum.test'
};
