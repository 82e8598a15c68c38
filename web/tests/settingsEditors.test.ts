import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flushSync, mount, tick, unmount, type Component } from 'svelte';
import { mockHttp } from '$lib/testing/mockHttp';
import WithQueryClient from '$lib/testing/WithQueryClient.svelte';
import BooleanSettingsProperty from '$lib/settings/BooleanSettingsProperty.svelte';
import NumberSettingsProperty from '$lib/settings/NumberSettingsProperty.svelte';
import StringEnumSettingsProperty from '$lib/settings/StringEnumSettingsProperty.svelte';
import StringSettingsProperty from '$lib/settings/StringSettingsProperty.svelte';
import SettingsProperty from '$lib/settings/SettingsProperty.svelte';
import { getSettingsProperty, getUserSettingOrDefault, type SettingsProperty as Property } from '$lib/stores/settings';
import { user } from '$lib/stores/toastStore';

const PROPERTIES: Record<string, Property> = {
	boolean: { type: 'boolean', default: false, description: 'Flag' },
	number: { type: 'number', default: 5, minimum: 1, maximum: 9, step: 1, description: 'Count' },
	choice: { type: 'string', default: 'a', options: ['a', 'b'], description: 'Pick' },
	text: { type: 'string', default: '', description: 'Name' },
	action: { type: 'action', buttonLabel: 'Run', description: 'Do' }
};

// eslint-disable-next-line @typescript-eslint/no-explicit-any
type AnyComponent = Component<any>;
let app: ReturnType<typeof mount> | null = null;
afterEach(() => {
	if (app) unmount(app);
	app = null;
	user.set(null);
});

async function mountEditor(editor: AnyComponent, property: Property): Promise<void> {
	const props = { key: 'x.y', property, value: property.default, description: property.description ?? '', pending: false, onPropertyChange: () => undefined, persist: () => undefined };
	app = mount(editor, { target: document.body, props });
	await tick();
}

describe('each editor edits its own type only', () => {
	// The choice and text editors share the type "string"; the row tells them apart by options.
	const EDITORS: [string, AnyComponent, string, string][] = [
		['BooleanSettingsProperty', BooleanSettingsProperty, 'boolean', 'input[type=checkbox]'],
		['NumberSettingsProperty', NumberSettingsProperty, 'number', 'input[type=number]'],
		['StringEnumSettingsProperty', StringEnumSettingsProperty, 'string', 'select'],
		['StringSettingsProperty', StringSettingsProperty, 'string', 'input[type=text]']
	];
	const cases = EDITORS.flatMap(([name, editor, type, selector]) =>
		Object.entries(PROPERTIES).map(([property, p]) => ({ name, editor, selector, property, fits: p.type === type }))
	);
	it.each(cases)('$name given $property: editor shown $fits', async ({ name, editor, selector, property, fits }) => {
		const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
		await mountEditor(editor, PROPERTIES[property]);
		if (fits) {
			expect(document.body.querySelector(selector)).not.toBeNull();
			expect(document.body.textContent).toContain(PROPERTIES[property].description);
			expect(error).not.toHaveBeenCalled();
		} else {
			expect(document.body.querySelector('input, select, button, p, label')).toBeNull();
			expect(document.body.textContent?.trim()).toBe('');
			expect(error).toHaveBeenCalledWith(expect.stringContaining(`[settings] ${name} edits`));
		}
	});
});

describe('the row picks its editor', () => {
	beforeEach(() => user.set({ name: 'u', tessaren_preferences: { settings: {} } }));

	async function mountRow(key: string, property: Property): Promise<HTMLElement> {
		app = mount(WithQueryClient, { target: document.body, props: { component: SettingsProperty, props: { parentKey: 'x', key, property } } });
		await tick();
		return document.body.querySelector<HTMLElement>(`[data-setting="${key}"]`)!;
	}

	it.each([
		['read-only comes first', { ...PROPERTIES.boolean, readOnly: true, default: true }, '.readonly', 'On'],
		['boolean', PROPERTIES.boolean, 'input[type=checkbox]', 'Flag'],
		['number', PROPERTIES.number, 'input[type=number]', 'Count'],
		['string with options', PROPERTIES.choice, 'select', 'Pick'],
		['string with no options', { ...PROPERTIES.choice, options: [] }, 'input[type=text]', 'Pick'],
		['other string', PROPERTIES.text, 'input[type=text]', 'Name'],
		['action', PROPERTIES.action, 'button', 'Run'],
		['unknown type', { type: 'colour', default: 'red' } as unknown as Property, null, 'Default: red']
	] as [string, Property, string | null, string][])('%s', async (_n, property, selector, text) => {
		const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
		const row = await mountRow('x.y', property);
		const editors = row.querySelectorAll('input, select, button, .readonly');
		if (selector) {
			expect(editors).toHaveLength(selector === 'input[type=number]' ? 3 : 1);
			expect(row.querySelector(selector)).not.toBeNull();
		} else expect(editors).toHaveLength(0);
		expect(row.textContent).toContain(text);
		expect(error).not.toHaveBeenCalled();
	});

	it('a previewed choice is tried, reverted, then applied and saved once', async () => {
		const http = mockHttp();
		vi.stubGlobal('fetch', http.fetch);
		http.on('PATCH', /user\/tessaren\/settings/, () => ({ ok: true }));
		const onChanged = vi.fn();
		const property = { ...getSettingsProperty('tessaren.color_scheme')!, onChanged };
		const row = await mountRow('tessaren.color_scheme', property);
		const select = row.querySelector('select')!;
		const buttons = () => [...row.querySelectorAll('button')].map((b) => [b.textContent, b.disabled]);
		const choose = (v: string) => {
			select.value = v;
			select.dispatchEvent(new Event('change', { bubbles: true }));
			flushSync();
		};

		expect(buttons()).toEqual([['Applied', true]]);
		choose('kickstand');
		expect(onChanged).toHaveBeenLastCalledWith('kickstand');
		expect(row.querySelector('.note')?.textContent).toBe('Previewing kickstand. Apply to keep it, or Revert to go back to studio.');
		expect(buttons()).toEqual([['Apply', false], ['Revert', false]]);

		row.querySelectorAll('button')[1].click();
		flushSync();
		expect(onChanged).toHaveBeenLastCalledWith('studio');
		expect(select.value).toBe('studio');
		expect(row.querySelector('.note')).toBeNull();
		expect(getUserSettingOrDefault('tessaren.color_scheme')).toBe('studio');

		choose('slate');
		row.querySelectorAll('button')[0].click();
		await vi.waitFor(() => expect(getUserSettingOrDefault('tessaren.color_scheme')).toBe('slate'));
		await tick();
		expect(buttons()).toEqual([['Applied', true]]);
		expect(select.value).toBe('slate');
		// Apply stores the choice the preview already showed: the change handler does not run again.
		expect(onChanged).toHaveBeenCalledTimes(3);
	});

	it('the compact title bar row is named as such and follows a change made in the main window', async () => {
		const row = await mountRow('tessaren.nav_minimized', getSettingsProperty('tessaren.nav_minimized')!);
		expect(row.textContent).toContain('Compact Title Bar');
		const box = row.querySelector<HTMLInputElement>('input[type=checkbox]')!;
		expect(box.checked).toBe(false);
		user.set({ name: 'u', tessaren_preferences: { settings: { 'tessaren.nav_minimized': true } } });
		flushSync();
		await vi.waitFor(() => expect(box.checked).toBe(true));
	});
});
