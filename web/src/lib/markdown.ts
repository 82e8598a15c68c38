// Markdown from outside (cloud pages, AI answers, release notes) becomes HTML only through
// the sanitiser: scripts, event handlers and javascript: links never reach the page.
import DOMPurify from 'dompurify';
import { marked } from 'marked';

/** Renders Markdown to sanitised HTML, safe for {@html}. */
export function renderMarkdown(source: string): string {
	const html = marked.parse(source ?? '', { async: false, gfm: true, breaks: false }) as string;
	return sanitizeHtml(html);
}

/** Sanitises HTML (or an SVG icon) from outside before it is put into the page. */
export function sanitizeHtml(html: string): string {
	return DOMPurify.sanitize(html, { USE_PROFILES: { html: true, svg: true } });
}
