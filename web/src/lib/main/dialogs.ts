// Which of the main page's dialogs are open. The title bar's menus and UI actions set them; the
// dialogs, mounted once by the page root, clear them when they close.
import { writable } from 'svelte/store';

export const doctorOpen = writable(false);
export const orgsOpen = writable(false);
export const kvOpen = writable(false);
