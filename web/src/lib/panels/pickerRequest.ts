// The one panel picker of the page: a pane asks for it to add a tab or to split.
import { writable } from 'svelte/store';
import type { SplitDirection } from './types';

export interface PickerRequest {
	paneId: string;
	mode: 'split' | 'add-tab';
	direction: SplitDirection;
}

export const pickerRequest = writable<PickerRequest | null>(null);
