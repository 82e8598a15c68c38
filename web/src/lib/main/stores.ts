// Stores the main page shares between its root, the set-up panel and the navigation bar.
import { writable } from 'svelte/store';

/** The set-up panel is mounted. Starts false at every page load. */
export const showSetupPanel = writable(false);
/** A request from elsewhere to open the wipe menu; the panel opens it and sets this back to false. */
export const requestVirginMenu = writable(false);
/** The set-up panel's latched "the cascade is under way" flag; false while no panel is mounted. */
export const setupCascadeRunning = writable(false);
