// The host this page build runs on (the only host this program is built for).
export const IS_LINUX_HOST = true;
