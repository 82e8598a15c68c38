// The lines of an edit_script tool's diff as the chat shows them.
export type DiffLineKind = 'hunk' | 'add' | 'del' | 'context';

export function diffLines(diff: unknown): { kind: DiffLineKind; text: string }[] {
	if (typeof diff !== 'string') return [];
	const out: { kind: DiffLineKind; text: string }[] = [];
	for (const line of diff.split('\n')) {
		if (line.trim() === '') continue;
		if (line.startsWith('@@')) out.push({ kind: 'hunk', text: line });
		else if (line.startsWith('+')) out.push({ kind: 'add', text: line.slice(1) });
		else if (line.startsWith('-')) out.push({ kind: 'del', text: line.slice(1) });
		else if (line.startsWith(' ')) out.push({ kind: 'context', text: line.slice(1) });
		else out.push({ kind: 'context', text: line });
	}
	return out;
}

interface Hunk {
	oldStart: number;
	oldCount: number;
	lines: { kind: 'context' | 'del' | 'add'; text: string }[];
}

const HUNK_HEADER = /^@@ -(\d+)(?:,(\d+))? \+(\d+)(?:,(\d+))? @@/;

/** The hunks of a unified diff: file headers skipped, a header that does not match skipped. */
export function parseHunks(diff: string): Hunk[] {
	const hunks: Hunk[] = [];
	let hunk: Hunk | null = null;
	const lines = diff.split(/\r?\n/);
	if (lines.length > 0 && lines[lines.length - 1] === '') lines.pop();
	for (const line of lines) {
		if (line.startsWith('---') || line.startsWith('+++') || line.startsWith('diff')) continue;
		if (line.startsWith('@@')) {
			const m = HUNK_HEADER.exec(line);
			if (!m) continue;
			hunk = { oldStart: Number(m[1]), oldCount: m[2] === undefined ? 1 : Number(m[2]), lines: [] };
			hunks.push(hunk);
			continue;
		}
		if (!hunk) continue;
		if (line === '' || line.trim() === '') hunk.lines.push({ kind: 'context', text: '' });
		else if (line.startsWith(' ')) hunk.lines.push({ kind: 'context', text: line.slice(1) });
		else if (line.startsWith('-')) hunk.lines.push({ kind: 'del', text: line.slice(1) });
		else if (line.startsWith('+')) hunk.lines.push({ kind: 'add', text: line.slice(1) });
	}
	return hunks;
}

/**
 * The text with a unified diff applied, hunk by hunk from the last to the first, by line numbers
 * only: context keeps the file's line, a deletion removes the file's line at its number (one that
 * reads otherwise is only logged), an addition goes in at its place among them.
 */
export function applyUnifiedDiff(content: string, diff: string, log: (message: string) => void = console.warn): string {
	const file = content.split('\n');
	const hunks = parseHunks(diff).sort((a, b) => b.oldStart - a.oldStart);
	for (const hunk of hunks) {
		// A hunk of no old lines names the line it follows; any other starts at its first old line.
		const start = Math.min(file.length, Math.max(0, hunk.oldCount === 0 ? hunk.oldStart : hunk.oldStart - 1));
		let at = start;
		const replaced: string[] = [];
		for (const line of hunk.lines) {
			if (line.kind === 'add') {
				replaced.push(line.text);
				continue;
			}
			if (at >= file.length) continue;
			if (line.kind === 'context') replaced.push(file[at]);
			else if (file[at].trim() !== line.text.trim()) log(`[edit_script] line ${at + 1} reads "${file[at]}", the diff deletes "${line.text}"`);
			at += 1;
		}
		file.splice(start, at - start, ...replaced);
	}
	return file.join('\n');
}
