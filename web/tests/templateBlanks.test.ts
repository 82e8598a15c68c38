// The page compiler drops the blank at the start and the end of a block's content, so
// "12 GB{#if known} of 32 GB{/if}" shows "12 GBof 32 GB". A blank that must show goes inside an
// expression ({` of ${total}`}); this keeps the pages free of the other form.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';
import { describe, expect, it } from 'vitest';
import { compile } from 'svelte/compiler';

const root = join(__dirname, '..', 'src');
function pages(dir: string): string[] {
	return readdirSync(dir).flatMap((name) => {
		const path = join(dir, name);
		return statSync(path).isDirectory() ? pages(path) : name.endsWith('.svelte') ? [path] : [];
	});
}
const LOST_BLANK = [/\{(?:#if|:else)[^}]*\} [^\s{<]/, /[^\s>}] \{(?:\/if|:else)/];

describe('blanks at the edges of optional text', () => {
	it('the compiler drops them, so a source of that form would show words run together', () => {
		const out = compile('<p>A{#if x} of b{/if}</p>', { generate: 'client' }).js.code;
		expect(out).toContain("'of b'");
		expect(out).not.toContain("' of b'");
	});

	it('no page leaves one at the edge of a block', () => {
		const found = pages(root).flatMap((path) =>
			readFileSync(path, 'utf8')
				.split('\n')
				.flatMap((line, i) => (LOST_BLANK.some((re) => re.test(line)) ? [`${relative(root, path)}:${i + 1}: ${line.trim()}`] : []))
		);
		expect(found).toEqual([]);
	});
});
