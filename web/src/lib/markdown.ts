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

/** Escapes text for HTML. */
function escapeText(text: string): string {
	return text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;').replace(/'/g, '&#39;');
}

/**
 * Chat answers: GitHub-flavoured Markdown with line breaks kept, sanitised. Raw markup in the
 * text is shown as text, not rendered. When rendering fails the text is escaped before its line
 * breaks become <br>.
 */
export function renderChatMarkdown(source: string): string {
	const text = source ?? '';
	try {
		const tokens = marked.lexer(text, { gfm: true, breaks: true });
		// Markup the answer carries is text to show, not HTML to build.
		marked.walkTokens(tokens, (t) => {
			if (t.type === 'html') {
				const tok = t as unknown as { type: string; text: string; raw: string };
				tok.type = 'text';
				tok.text = escapeText(tok.raw);
			}
		});
		return sanitizeHtml(marked.parser(tokens, { gfm: true, breaks: true }));
	} catch {
		return escapeText(text).replace(/\n/g, '<br>');
	}
}
