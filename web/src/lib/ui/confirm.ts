// The one confirmation dialog of a page: callers await showConfirm, the dialog component renders
// the request held in confirmDialogStore.
import { writable } from 'svelte/store';

export interface ConfirmRequest {
	title: string;
	/** Shown as allowlisted rich text (b, strong, i, em, code, br). */
	message: string;
	confirmText: string;
	cancelText: string;
	checkboxLabel?: string;
	checkboxDefaultValue?: boolean;
	onConfirm: (checkboxValue: boolean) => void;
	onCancel: () => void;
}

export type ConfirmAnswer = { confirmed: true; checkboxValue: boolean } | { confirmed: false };

export const confirmDialogStore = writable<ConfirmRequest | null>(null);

export function showConfirm(
	message: string,
	title = 'Confirm Action',
	confirmText = 'Confirm',
	cancelText = 'Cancel',
	checkboxLabel?: string,
	checkboxDefaultValue = false
): Promise<ConfirmAnswer> {
	return new Promise((resolve) => {
		confirmDialogStore.set({
			title,
			message,
			confirmText,
			cancelText,
			checkboxLabel,
			checkboxDefaultValue,
			// The dialog is gone before the caller hears the answer.
			onConfirm: (checkboxValue) => {
				confirmDialogStore.set(null);
				resolve({ confirmed: true, checkboxValue });
			},
			onCancel: () => {
				confirmDialogStore.set(null);
				resolve({ confirmed: false });
			}
		});
	});
}

const WORKSPACE_CONFIRMS = {
	restart: {
		title: 'Restart the workspace?',
		message: 'The editor, AI threads and anything running in the workspace stop for about a minute. Your files are safe.',
		confirmText: 'Restart'
	},
	stop: {
		title: 'Stop the workspace?',
		message: 'The editor, AI threads and anything running in the workspace stop until you start it again from the Velk menu. Your files are safe.',
		confirmText: 'Stop'
	}
} as const;

export async function confirmWorkspaceAction(kind: 'restart' | 'stop'): Promise<boolean> {
	const c = WORKSPACE_CONFIRMS[kind];
	return (await showConfirm(c.message, c.title, c.confirmText, 'Cancel')).confirmed;
}
