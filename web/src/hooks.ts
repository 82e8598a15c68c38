import type { Reroute } from '@sveltejs/kit';

// The main window opens the embedded shell by its file name; the router knows that page as "/".
export const reroute: Reroute = ({ url }) => (url.pathname === '/index.html' ? '/' : undefined);
