// Files attached to the chat's next prompts: uploaded into the current repository's container,
// listed under the input and announced to the chat side, which answers with its own file ids.
import { get, writable } from 'svelte/store';
import { getApiBase } from '$lib/apiBase';
import { toastStore } from '$lib/stores/toastStore';

export interface UploadedFile {
	id: string;
	name: string;
	size: number;
	type: string;
	lastModified: number;
	uploading: boolean;
	uploaded: boolean;
	fileId?: string;
}

export interface UploadState {
	files: UploadedFile[];
	isDragOver: boolean;
	fileIds: string[];
}

export interface UploadContainer {
	id: string;
	owner: string;
	repository: string;
}

export const UPLOAD_DESTINATION = '/home/velk/.tmp';

function createUploadStore() {
	const store = writable<UploadState>({ files: [], isDragOver: false, fileIds: [] });
	const { subscribe, update, set } = store;
	return {
		subscribe,
		addFile: (f: UploadedFile) => update((s) => ({ ...s, files: [...s.files, f] })),
		removeFile: (id: string) =>
			update((s) => {
				const gone = s.files.find((f) => f.id === id);
				return { ...s, files: s.files.filter((f) => f.id !== id), fileIds: gone?.fileId ? s.fileIds.filter((x) => x !== gone.fileId) : s.fileIds };
			}),
		updateFile: (id: string, changes: Partial<UploadedFile>) => update((s) => ({ ...s, files: s.files.map((f) => (f.id === id ? { ...f, ...changes } : f)) })),
		setFileIds: (ids: string[]) => update((s) => ({ ...s, fileIds: [...ids] })),
		addFileId: (id: string) => update((s) => (s.fileIds.includes(id) ? s : { ...s, fileIds: [...s.fileIds, id] })),
		removeFileId: (id: string) => update((s) => ({ ...s, fileIds: s.fileIds.filter((x) => x !== id) })),
		setDragOver: (over: boolean) => update((s) => ({ ...s, isDragOver: over })),
		clearFiles: () => update((s) => ({ ...s, files: [], fileIds: [] })),
		hasFile: (name: string, size: number, lastModified: number) => get(store).files.some((f) => f.name === name && f.size === size && f.lastModified === lastModified),
		reset: () => set({ files: [], isDragOver: false, fileIds: [] })
	};
}

export const fileUploadStore = createUploadStore();

/** 0 → "0 B"; else B, KB, MB or GB with at most one decimal, a trailing zero dropped. */
export function formatFileSize(bytes: number): string {
	if (!Number.isFinite(bytes) || bytes <= 0) return '0 B';
	const units = ['B', 'KB', 'MB', 'GB'];
	let value = bytes;
	let unit = 0;
	while (value >= 1024 && unit < units.length - 1) {
		value /= 1024;
		unit += 1;
	}
	return `${parseFloat(value.toFixed(1))} ${units[unit]}`;
}

function recordId(): string {
	let tail = '';
	while (tail.length < 9) tail += Math.random().toString(36).slice(2);
	return `file_${Date.now()}_${tail.slice(0, 9)}`;
}

/** The details of a refused upload: the answer's message, else error, else its JSON, else text. */
export async function failureDetails(res: Response): Promise<string> {
	let text = '';
	try {
		text = await res.text();
	} catch {
		// no body
	}
	try {
		const body = JSON.parse(text) as Record<string, unknown>;
		if (body && typeof body === 'object') {
			if (typeof body.message === 'string' && body.message) return body.message;
			if (typeof body.error === 'string' && body.error) return body.error;
		}
		return JSON.stringify(body);
	} catch {
		return text || `HTTP ${res.status}: ${res.statusText}`;
	}
}

export function announceFileContext(win: Window = window): void {
	win.dispatchEvent(new CustomEvent('fileContextChanged', { detail: { action: 'update', timestamp: Date.now() } }));
}

/** Uploads each new file in turn; files already listed (same name, size and time) are skipped. */
export async function processFileList(files: ArrayLike<File>, container: UploadContainer | null, isCurrent: boolean): Promise<void> {
	if (!container || !isCurrent) {
		toastStore.addToast('error', 'Container information is not available for file upload.', 7000);
		return;
	}
	for (const file of Array.from(files)) {
		if (fileUploadStore.hasFile(file.name, file.size, file.lastModified)) continue;
		const id = recordId();
		fileUploadStore.addFile({ id, name: file.name, size: file.size, type: file.type, lastModified: file.lastModified, uploading: true, uploaded: false });
		try {
			const form = new FormData();
			form.append('files', file, file.name);
			form.append('containerId', container.id);
			form.append('owner', container.owner);
			form.append('repo', container.repository);
			form.append('destinationPath', UPLOAD_DESTINATION);
			const res = await fetch(getApiBase() + '/api/containers/upload-files', { method: 'POST', body: form, credentials: 'include' });
			if (!res.ok) throw new Error('Failed to upload file. ' + (await failureDetails(res)));
			// The answer lists each file; one that was not written is a failure even on a 200.
			const answer = (await res.json().catch(() => ({}))) as { results?: { name?: string; success?: boolean; error?: string }[] };
			const mine = (answer.results ?? []).find((r) => r.success === false);
			if (mine) throw new Error('Failed to upload file. ' + (mine.error || 'not written'));
			fileUploadStore.updateFile(id, { uploading: false, uploaded: true });
			toastStore.addToast('success', `Successfully uploaded ${file.name} to container!`, 5000);
			announceFileContext();
		} catch (e) {
			toastStore.addToast('error', `Failed to upload ${file.name}: ${e instanceof Error ? e.message : String(e)}`, 7000);
			fileUploadStore.removeFile(id);
		}
	}
}

/** Drops a file from the list and, for the current repository's container, from the container. */
export async function removeFileFromChat(file: UploadedFile, container: UploadContainer | null, isCurrent: boolean): Promise<void> {
	fileUploadStore.removeFile(file.id);
	if (container && isCurrent) {
		try {
			const res = await fetch(getApiBase() + '/api/containers/delete-file', {
				method: 'DELETE',
				credentials: 'include',
				headers: { 'Content-Type': 'application/json' },
				body: JSON.stringify({ containerId: container.id, owner: container.owner, repo: container.repository, fileId: file.fileId ?? file.id, fileName: file.name, destinationPath: UPLOAD_DESTINATION })
			});
			if (!res.ok) console.warn('[upload] Failed to delete file. ' + (await failureDetails(res)));
		} catch (e) {
			console.warn('[upload] Failed to delete file.', e);
		}
	}
	announceFileContext();
}
