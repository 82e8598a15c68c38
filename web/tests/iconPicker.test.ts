import { flushSync, mount, unmount } from 'svelte';
import { get } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import IconPicker from '$lib/panels/IconPicker.svelte';
import Icon from '$lib/ui/Icon.svelte';
import { iconPictures, POPULAR_ICONS, resetIconSearchForTest } from '$lib/ui/iconSearch';
import { iconShapes } from '$lib/ui/icons';
import { installMockBridge, type MockBridge } from '$lib/testing/mockBridge';
import { mockHttp, type Answer } from '$lib/testing/mockHttp';

const SERVICE = 'https://icons.test';
const BODY = '<path fill="currentColor" d="M2 2h20v20H2z"/>';
let bridge: MockBridge;
let http: ReturnType<typeof mockHttp>;
let picker: ReturnType<typeof mount> | undefined;
let target: HTMLElement;
let chosen: string[];

/** The service's search answers, by query. */
let found: Record<string, Answer | Promise<Answer>> = {};

beforeEach(() => {
	vi.useFakeTimers();
	localStorage.clear();
	bridge = installMockBridge({ windowLabel: 'td' }).reply('get_icon_search_base', SERVICE);
	found = {};
	http = mockHttp()
		.on('GET', /^https:\/\/icons\.test\/search\?/, (req) => {
			const q = new URL(req.url).searchParams.get('query') ?? '';
			return q in found ? found[q] : { icons: [] };
		})
		.on('GET', /^https:\/\/icons\.test\/mdi\.json\?/, (req) => {
			const names = (new URL(req.url).searchParams.get('icons') ?? '').split(',');
			return { prefix: 'mdi', icons: Object.fromEntries(names.map((n) => [n, { body: BODY }])), width: 24, height: 24 };
		});
	vi.stubGlobal('fetch', http.fetch);
	resetIconSearchForTest();
	chosen = [];
	target = document.body.appendChild(document.createElement('div'));
});

afterEach(() => {
	if (picker) unmount(picker);
	picker = undefined;
	target.remove();
	bridge.uninstall();
	vi.useRealTimers();
	vi.unstubAllGlobals();
});

async function open(): Promise<HTMLInputElement> {
	picker = mount(IconPicker, { target, props: { onselect: (n: string) => chosen.push(n), oncancel: () => {} } });
	flushSync();
	await vi.advanceTimersByTimeAsync(0);
	return target.querySelector<HTMLInputElement>('input[placeholder="Search MDI icons..."]')!;
}
function type(input: HTMLInputElement, text: string): void {
	input.value = text;
	input.dispatchEvent(new Event('input', { bubbles: true }));
	flushSync();
}
const names = () => [...target.querySelectorAll<HTMLButtonElement>('.td-icon-grid button')].map((b) => b.title);
const status = () => target.querySelector('.td-picker-empty')?.textContent ?? '';
const searches = () => http.requestsTo(/\/search\?/).map((r) => Object.fromEntries(new URL(r.url).searchParams));

describe('the icon picker', () => {
	it('offers the 50 popular icons, the ones not drawn here with pictures from one request', async () => {
		await open();
		expect(names()).toEqual([...POPULAR_ICONS]);
		expect(names()).toHaveLength(50);
		await vi.waitFor(() => expect(target.querySelector('button[title="mdi:rocket-launch"] .td-icon-picture')).not.toBeNull());
		const pictureAsks = http.requestsTo(/\/mdi\.json\?/);
		expect(pictureAsks).toHaveLength(1);
		const undrawn = POPULAR_ICONS.filter((n) => !iconShapes(n)).map((n) => n.slice(4));
		expect(new URL(pictureAsks[0].url).searchParams.get('icons')).toBe(undrawn.join(','));
		expect(pictureAsks[0].credentials).toBe('omit');
		expect(target.querySelector('button[title="mdi:home"] svg')).not.toBeNull();
	});

	it('searches 300 ms after the last key, says so while it waits for the answer, and lists the names the service found', async () => {
		let answer: (v: Answer) => void = () => {};
		found.rocket = new Promise<Answer>((r) => (answer = r));
		const input = await open();
		type(input, 'r');
		await vi.advanceTimersByTimeAsync(200);
		type(input, 'rocket');
		await vi.advanceTimersByTimeAsync(299);
		expect(searches()).toEqual([]);
		await vi.advanceTimersByTimeAsync(1);
		expect(searches()).toEqual([{ query: 'rocket', limit: '60', prefix: 'mdi' }]);
		flushSync();
		expect(status()).toBe('Searching...');
		// Names of another form, repeats and a 61st name are left out.
		const many = Array.from({ length: 70 }, (_, i) => `mdi:rocket-${i}`);
		answer({ icons: ['mdi:rocket', 'mdi:rocket', 'rocket', 'mdi:Rocket', 'mdi:rocket"><img', ...many] });
		await vi.advanceTimersByTimeAsync(0);
		flushSync();
		expect(names()).toEqual(['mdi:rocket', ...many.slice(0, 59)]);
		// Clearing the field brings the popular icons back.
		type(input, '');
		expect(names()).toEqual([...POPULAR_ICONS]);
	});

	it.each([
		['fails', () => http.on('GET', /\/search\?/, { status: 503, json: { error: 'outage' } })],
		['is not reachable', () => http.fail('GET', /\/search\?/)],
		['answers no list', () => http.on('GET', /\/search\?/, { total: 0 })],
		['is not named by the program', () => bridge.refuse('get_icon_search_base')]
	])('when the service %s, the popular icons are filtered instead', async (_, breakIt) => {
		breakIt();
		const input = await open();
		type(input, 'CLOUD');
		await vi.advanceTimersByTimeAsync(300);
		flushSync();
		expect(names()).toEqual(['mdi:cloud']);
		type(input, 'zzz');
		await vi.advanceTimersByTimeAsync(300);
		flushSync();
		expect(status()).toBe('No icons found');
	});

	it('shows only the answer to the text typed last', async () => {
		let first: (v: Answer) => void = () => {};
		found.a = new Promise<Answer>((r) => (first = r));
		found.ab = { icons: ['mdi:abacus'] };
		const input = await open();
		type(input, 'a');
		await vi.advanceTimersByTimeAsync(300);
		type(input, 'ab');
		await vi.advanceTimersByTimeAsync(300);
		first({ icons: ['mdi:alpha'] });
		await vi.advanceTimersByTimeAsync(0);
		flushSync();
		expect(names()).toEqual(['mdi:abacus']);
	});

	it('gives the chosen name and keeps its sanitised picture for the tab after a reload', async () => {
		found.cat = { icons: ['mdi:cat'] };
		http.on('GET', /\/mdi\.json\?icons=cat$/, {
			prefix: 'mdi',
			icons: { cat: { body: '<path d="M1 1h9"/><script>alert(1)</script><image href="https://x.test/a.png"/>' } },
			width: 24,
			height: 24
		});
		const input = await open();
		type(input, 'cat');
		await vi.advanceTimersByTimeAsync(300);
		flushSync();
		target.querySelector<HTMLButtonElement>('button[title="mdi:cat"]')!.click();
		expect(chosen).toEqual(['mdi:cat']);
		const kept = JSON.parse(localStorage.getItem('td.iconPictures.v1') ?? '{}');
		expect(Object.keys(kept)).toEqual(['mdi:cat']);
		const svg = atob(kept['mdi:cat'].split(',')[1]);
		expect(svg).toContain('M1 1h9');
		expect(svg).not.toMatch(/script|image|x\.test/);

		// A fresh page knows it from storage alone: no request is made to draw it.
		unmount(picker!);
		picker = undefined;
		resetIconSearchForTest();
		const before = http.requests.length;
		expect(get(iconPictures)['mdi:cat']).toBe(kept['mdi:cat']);
		const icon = mount(Icon, { target, props: { name: 'mdi:cat', size: 16 } });
		flushSync();
		expect(target.querySelector<HTMLElement>('.td-icon-picture')?.style.getPropertyValue('--td-icon-picture')).toBe(`url('${kept['mdi:cat']}')`);
		expect(http.requests.length).toBe(before);
		unmount(icon);
	});
});
