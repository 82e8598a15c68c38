// See https://svelte.dev/docs/kit/types#app.d.ts
declare global {
	namespace App {}
	const __TD_BUILD_TAG__: string;
}

export {};
