// The text of the page sources under a folder, for tests that check the pages' own texts.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';

export function pageSources(dir: string): string {
	let all = '';
	for (const name of readdirSync(dir)) {
		const path = join(dir, name);
		if (statSync(path).isDirectory()) all += pageSources(path);
		else if (/\.(ts|svelte|js|py)$/.test(name)) all += readFileSync(path, 'utf8') + '\n';
	}
	return all;
}

/** The parts of a text that do not change at run time ("Close <n> tabs?": "Close ", " tabs?"). */
export const fixedParts = (t: string) => t.split(/<[^>]+>/).filter((p) => p.trim());
