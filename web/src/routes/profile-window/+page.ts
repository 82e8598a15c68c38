// This window loads its own page shell.
export const prerender = true;
