import { flushSync, mount, unmount } from 'svelte';
import { afterEach, describe, expect, it } from 'vitest';
import ExamplePrompts from '$lib/chat/ExamplePrompts.svelte';

let apps: ReturnType<typeof mount>[] = [];
afterEach(() => {
	for (const a of apps.splice(0)) unmount(a);
	document.body.replaceChildren();
});

function open(): HTMLElement {
	const target = document.createElement('div');
	document.body.append(target);
	apps.push(mount(ExamplePrompts, { target, props: {} }));
	flushSync();
	target.querySelector<HTMLButtonElement>('[data-part="example-prompts-button"]')!.click();
	flushSync();
	return target;
}
const heads = (t: HTMLElement) => [...t.querySelectorAll<HTMLElement>('.td-ex-head')];
const head = (t: HTMLElement, name: string) => heads(t).find((h) => h.textContent?.trim() === name)!;
const items = (t: HTMLElement) => [...t.querySelectorAll<HTMLElement>('.td-ex-item')].map((i) => i.textContent?.trim());

describe('example prompts popup', () => {
	it('lists the six sections in order, one open at a time', () => {
		const t = open();
		expect(heads(t).map((h) => h.textContent?.trim())).toEqual(['Database Search', 'Schematic', '3D Layout', 'Settings', 'Firmware', 'Workcell Scripting']);
		head(t, 'Firmware').click();
		flushSync();
		head(t, 'Schematic').click();
		flushSync();
		expect(items(t)).toEqual(['Build a schematic for a welding mask', 'Design power management circuit']);
		head(t, 'Schematic').click();
		flushSync();
		expect(items(t)).toEqual([]);
		head(t, '3D Layout').dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
		flushSync();
		expect(items(t)).toEqual(['Design PCB layout with thermal considerations', 'Optimize component placement']);
	});

	it('choosing a workcell prompt fills the input through "selectPrompt" and closes the popup', () => {
		const t = open();
		const got: string[] = [];
		document.addEventListener('selectPrompt', (e) => got.push((e as CustomEvent<{ prompt: string }>).detail.prompt), { once: true });
		head(t, 'Workcell Scripting').click();
		flushSync();
		const item = [...t.querySelectorAll<HTMLElement>('.td-ex-item')].find((i) => i.textContent?.trim() === 'Create automated test sequence')!;
		item.click();
		flushSync();
		expect(got).toEqual(['Create an automated test sequence script for testing multiple ICs in parallel, including power-on self-test, functional verification, and parametric measurements.']);
		expect(t.querySelector('[data-part="example-prompts"]')).toBeNull();
	});

	it('a click outside closes it, a click on an example-prompts button does not count as outside', () => {
		const t = open();
		const other = document.createElement('button');
		other.dataset.part = 'example-prompts-button';
		document.body.append(other);
		other.click();
		flushSync();
		expect(t.querySelector('[data-part="example-prompts"]')).not.toBeNull();
		document.body.click();
		flushSync();
		expect(t.querySelector('[data-part="example-prompts"]')).toBeNull();
	});
});
