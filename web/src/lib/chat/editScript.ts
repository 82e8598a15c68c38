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
