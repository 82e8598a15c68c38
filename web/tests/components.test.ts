import { flushSync, mount, unmount, type Component } from 'svelte';
import { afterEach, describe, expect, it } from 'vitest';
import ErrorPage from '$lib/components/ErrorPage.svelte';
import NotBuiltYet from '$lib/components/NotBuiltYet.svelte';
import RepoFiles from '$lib/components/RepoFiles.svelte';
import { renderMarkdown, sanitizeHtml } from '$lib/markdown';

const mounted: ReturnType<typeof mount>[] = [];
afterEach(() => {
	for (const c of mounted.splice(0)) unmount(c);
});

// eslint-disable-next-line @typescript-eslint/no-explicit-any
function render(component: Component<any>, props: Record<string, unknown>) {
	const target = document.body.appendChild(document.createElement('div'));
	mounted.push(mount(component, { target, props }));
	flushSync();
	return target;
}

describe('pages', () => {
	it('the error page shows its status and message as text', () => {
		const el = render(ErrorPage, { status: 404, message: '<img src=x onerror="alert(1)">Not found' });
		expect(el.querySelector('h1')?.textContent).toBe('404');
		expect(el.querySelector('p')?.textContent).toBe('<img src=x onerror="alert(1)">Not found');
		expect(el.querySelector('img')).toBeNull();
	});

	it('a page still to come says so and shows nothing else', () => {
		const el = render(NotBuiltYet, { page: 'settings window' });
		expect(el.textContent?.trim()).toBe('The settings window is not built yet.');
	});

	it('the repository file pages end in their error state without a request', async () => {
		const el = render(RepoFiles, {});
		expect(el.textContent).toContain('Loading');
		await new Promise((r) => requestAnimationFrame(() => r(null)));
		flushSync();
		expect(el.querySelector('[role=alert]')?.textContent).toContain('file service is not available');
	});
});

describe('markdown', () => {
	it('renders Markdown', () => {
		expect(renderMarkdown('# Title\n\n**bold** and `code`')).toBe(
			'<h1>Title</h1>\n<p><strong>bold</strong> and <code>code</code></p>\n'
		);
	});

	it.each([
		['<script>alert(1)</script>hi', 'hi'],
		['<img src="x" onerror="alert(1)">', '<img src="x">'],
		['[click](javascript:alert(1))', '<a>click</a>'],
		['<iframe src="https://evil.test"></iframe>', '']
	])('sanitises %s', (source, fragment) => {
		const html = renderMarkdown(source);
		expect(html).not.toMatch(/script|onerror|javascript:|iframe/i);
		if (fragment) expect(html).toContain(fragment);
	});

	it('cleans an SVG icon', () => {
		expect(sanitizeHtml('<svg onload="x()"><path d="M0 0"/></svg>')).toBe('<svg><path d="M0 0"></path></svg>');
	});
});
