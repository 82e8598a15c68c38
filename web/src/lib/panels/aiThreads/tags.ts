// Tag editing of a thread row: the editor holds the tags as "a, b" text; a commit sends only the
// words that were added or removed, and nothing when both lists are empty.
import type { Thread } from './census';

/** The words of an edited tag text: split on commas, trimmed, empties and repeats dropped. */
export function parseTags(text: string): string[] {
	const out: string[] = [];
	for (const part of String(text ?? '').split(',')) {
		const w = part.trim();
		if (w && !out.includes(w)) out.push(w);
	}
	return out;
}

export const tagText = (tags: readonly string[] | undefined) => (tags ?? []).join(', ');

export interface TagEdit {
	tags: string[];
	add: string[];
	remove: string[];
}

/** What a commit of `text` changes against the row's `current` tags; null when nothing. */
export function tagEdit(current: readonly string[] | undefined, text: string): TagEdit | null {
	const before = current ?? [];
	const tags = parseTags(text);
	const add = tags.filter((t) => !before.includes(t));
	const remove = before.filter((t) => !tags.includes(t));
	return add.length || remove.length ? { tags, add, remove } : null;
}

/** The line after a row's label: "· #a #b", then "· <AI title>" when both names are known. */
export function rowTagLine(t: Thread): string {
	const parts: string[] = [];
	const tags = Array.isArray(t.tags) ? t.tags.map(String).filter(Boolean) : [];
	if (tags.length) parts.push('· ' + tags.map((x) => `#${x}`).join(' '));
	if (t.custom_name && typeof t.ai_title === 'string' && t.ai_title) parts.push(`· ${t.ai_title}`);
	return parts.join(' ');
}

export function tagToast(label: string, tags: readonly string[]): string {
	return tags.length ? `Tagged "${label}": ${tags.join(', ')}` : `Tags removed from "${label}"`;
}
