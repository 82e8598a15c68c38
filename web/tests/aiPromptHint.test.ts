import { flushSync, mount, unmount } from 'svelte';
import { get } from 'svelte/store';
import { afterEach, describe, expect, it, vi } from 'vitest';
import AiPromptHint from '$lib/tools/AiPromptHint.svelte';
import { HOVER_DELAY_MS } from '$lib/ui/tooltip';
import { reloadToastStateForTest, toastStore } from '$lib/stores/toastStore';

let apps: ReturnType<typeof mount>[] = [];
afterEach(() => {
	for (const a of apps.splice(0)) unmount(a);
	document.body.replaceChildren();
	reloadToastStateForTest();
	vi.useRealTimers();
	vi.unstubAllGlobals();
});

function hint(props: { prompt: string; title?: string }): HTMLButtonElement {
	const target = document.createElement('div');
	document.body.append(target);
	apps.push(mount(AiPromptHint, { target, props }));
	flushSync();
	return target.querySelector<HTMLButtonElement>('[data-part="ai-prompt-hint"]')!;
}

describe('AI prompt hint', () => {
	it('its rich tip shows the title, the heading "Prompt", the prompt as code and the copy line, escaped', () => {
		vi.useFakeTimers();
		const b = hint({ prompt: 'my bio is "<what you do>"' });
		expect(b.getAttribute('aria-label')).toBe('Show the AI prompt for this');
		b.dispatchEvent(new MouseEvent('mouseenter'));
		vi.advanceTimersByTime(HOVER_DELAY_MS);
		const tip = document.querySelector('.td-tooltip-rich')!;
		expect(tip.querySelector('strong')?.textContent).toBe('Ask your AI instead');
		expect(tip.querySelector('b')?.textContent).toBe('Prompt');
		expect(tip.querySelector('code')?.textContent).toBe('my bio is "<what you do>"');
		expect(tip.textContent).toContain('Click to copy, then paste it to your AI.');
	});

	it('a click copies the prompt, shows the check for 1.6 s and toasts; a refused copy toasts the failure', async () => {
		const writeText = vi.fn().mockResolvedValue(undefined);
		vi.stubGlobal('navigator', { ...navigator, clipboard: { writeText } });
		const b = hint({ prompt: 'generate a new avatar for me', title: 'Or change your picture by asking' });
		vi.useFakeTimers();
		b.click();
		await vi.waitFor(() => expect(b.getAttribute('aria-label')).toBe('Prompt copied to the clipboard'));
		expect(writeText).toHaveBeenCalledWith('generate a new avatar for me');
		expect(b.textContent).toBe('✓');
		expect(get(toastStore).some((t) => t.message === 'Prompt copied: paste it to your AI.')).toBe(true);
		vi.advanceTimersByTime(1600);
		flushSync();
		expect(b.textContent).toBe('i');
		vi.useRealTimers();

		writeText.mockRejectedValue(new Error('denied'));
		document.execCommand = vi.fn().mockReturnValue(false);
		b.click();
		await vi.waitFor(() => expect(get(toastStore).some((t) => t.message === "Couldn't copy the prompt.")).toBe(true));
		expect(document.querySelector('textarea')).toBeNull();
	});
});

describe('profile dialog prompt hints', () => {
	it('the header and the picture each carry a hint with their own title', async () => {
		const { default: ProfileDialog } = await import('$lib/tools/ProfileDialog.svelte');
		vi.useFakeTimers();
		const target = document.createElement('div');
		document.body.append(target);
		apps.push(mount(ProfileDialog, { target, props: {} }));
		flushSync();
		const hints = [...target.querySelectorAll<HTMLElement>('[data-part="ai-prompt-hint"]')];
		expect(hints).toHaveLength(2);
		const titles = hints.map((h) => {
			h.dispatchEvent(new MouseEvent('mouseenter'));
			vi.advanceTimersByTime(HOVER_DELAY_MS);
			return [document.querySelector('.td-tooltip-rich strong')?.textContent, document.querySelector('.td-tooltip-rich code')?.textContent];
		});
		expect(titles).toEqual([
			['You can just ask your AI to change any of this', 'update my velk profile: my bio is "<what you do>"'],
			['Or change your picture by asking', 'generate a new avatar for me']
		]);
	});
});
