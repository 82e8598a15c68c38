// The profile button's picture and the profile menu's header: initials, retries, organization
// pills, the admin badge, and an avatar picked from this computer.
import { flushSync, mount, unmount } from 'svelte';
import { get } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { avatarRetryUrl, avatarUploadToast, fileBase64, initialsOf, orgPills, orgsOf, safeAvatarUrl } from '$lib/nav/avatar';
import EditorNav from '$lib/nav/EditorNav.svelte';
import { resetPortsForTest } from '$lib/stores/portStore';
import { toastStore, user } from '$lib/stores/toastStore';
import { resetUiActionsForTest } from '$lib/ui/uiActions';
import { installMockBridge, type MockBridge } from '$lib/testing/mockBridge';
import { mockHttp } from '$lib/testing/mockHttp';

describe('avatar rules', () => {
	it.each([
		['Ada Lovelace', 'AL'],
		['ada.lovelace-king', 'AL'],
		['grace_hopper', 'GH'],
		['  linus  ', 'L'],
		['', '?'],
		['...', '?']
	])('%j has the initials %s', (name, initials) => expect(initialsOf(name)).toBe(initials));

	it.each([
		['https://cdn.example/a.png', 0, 'https://cdn.example/a.png'],
		['https://cdn.example/a.png', 1, 'https://cdn.example/a.png?r=1'],
		['https://cdn.example/a.png?s=64', 2, 'https://cdn.example/a.png?s=64&r=2'],
		['https://cdn.example/a.png#x', 3, 'https://cdn.example/a.png?r=3#x']
	])('%s on retry %i is %s', (url, attempt, want) => expect(avatarRetryUrl(url, attempt)).toBe(want));

	it('only web and inline pictures count as a picture', () => {
		expect(safeAvatarUrl('https://a/b.png')).toBe('https://a/b.png');
		expect(safeAvatarUrl('data:image/png;base64,AA==')).toBe('data:image/png;base64,AA==');
		expect(safeAvatarUrl('javascript:alert(1)')).toBe('');
		expect(safeAvatarUrl('data:text/html,x')).toBe('');
		expect(safeAvatarUrl(7)).toBe('');
	});

	it('shows two organizations and counts the rest, by display name else name', () => {
		const orgs = orgsOf({ orgs: [{ name: 'velk', display_name: 'Velk', is_verified: true }, { name: 'acme' }, { name: 'b', display_name: 'Bee' }, { name: 'c' }] });
		expect(orgPills(orgs)).toEqual({
			shown: [
				{ name: 'Velk', verified: true, title: 'Organization you belong to: Velk' },
				{ name: 'acme', verified: false, title: 'Organization you belong to: acme' }
			],
			more: { count: 2, title: 'Also in: Bee, c' }
		});
		expect(orgPills(orgsOf([{ name: 'solo' }])).more).toBeNull();
		expect(orgsOf('nope')).toEqual([]);
	});

	it.each([
		[{ ok: true, status: 200 }, 'success', 'Avatar updated.'],
		[{ ok: false, status: 413, error: 'too large' }, 'error', 'Avatar upload failed (413). too large'],
		[{ ok: false, status: 0, error: 'not signed in to Velk (no session token)' }, 'error', 'Avatar upload failed. not signed in to Velk (no session token)'],
		[{ ok: false, status: 500 }, 'error', 'Avatar upload failed (500).']
	])('an upload answered %j tells %s "%s"', (answer, type, text) => expect(avatarUploadToast(answer)).toEqual({ type, text }));

	it('encodes a file as base64', async () => {
		expect(await fileBase64(new Blob([new Uint8Array([0, 1, 254, 255])]))).toBe('AAH+/w==');
	});
});

describe('the profile menu header', () => {
	let bridge: MockBridge;
	let http: ReturnType<typeof mockHttp>;
	let nav: ReturnType<typeof mount> | undefined;
	beforeEach(() => {
		vi.spyOn(console, 'error').mockImplementation(() => {});
		vi.spyOn(console, 'warn').mockImplementation(() => {});
		resetPortsForTest();
		resetUiActionsForTest();
		http = mockHttp().on('GET', /./, { ok: true }).on('POST', /./, { ok: true }).on('POST', /\/user\/avatar$/, { json: { ok: true, status: 200, field: 'avatar' } });
		vi.stubGlobal('fetch', http.fetch);
		bridge = installMockBridge({ windowLabel: 'td' })
			.reply('get_ports', { code_server: 7380, proxy: 47083, control: 47084, cdp: 1, hostname: 'h' })
			.handle('auth_proxy', (args) =>
				args.path === '/user/orgs'
					? { ok: true, status: 200, data: [{ name: 'velk', display_name: 'Velk', is_verified: true }, { name: 'acme' }, { name: 'zed' }] }
					: { ok: true, status: 200, data: { name: 'ada', display_name: 'Ada Lovelace', is_admin: true, avatar_url: 'https://cdn.example/ada.png' } }
			);
		user.set({ name: 'ada' });
	});
	afterEach(() => {
		if (nav) unmount(nav);
		nav = undefined;
		bridge.uninstall();
		vi.unstubAllGlobals();
		vi.useRealTimers();
		document.body.innerHTML = '';
	});

	it('opening it reads the user and organizations; an image is uploaded and the user read again', async () => {
		const target = document.body.appendChild(document.createElement('div'));
		nav = mount(EditorNav, { target, props: {} });
		flushSync();
		(target.querySelector('button[title=Profile]') as HTMLButtonElement).click();
		await vi.waitFor(() => expect(target.querySelector('.td-org-pills')?.textContent).toContain('+1'));
		const head = target.querySelector('.td-profile-head')!;
		expect(head.querySelector('.td-admin-badge')?.textContent).toBe('admin');
		expect([...head.querySelectorAll('.td-org-pill')].map((p) => p.getAttribute('title'))).toEqual([
			'Organization you belong to: Velk',
			'Organization you belong to: acme',
			'Also in: zed'
		]);
		expect(head.querySelector<HTMLImageElement>('img')?.getAttribute('src')).toBe('https://cdn.example/ada.png');

		const input = head.querySelector<HTMLInputElement>('input[type=file]')!;
		const pick = (file: File) => {
			Object.defineProperty(input, 'files', { value: [file], configurable: true });
			input.dispatchEvent(new Event('change', { bubbles: true }));
		};
		pick(new File(['hello'], 'notes.txt', { type: 'text/plain' }));
		await vi.waitFor(() => expect(get(toastStore).map((t) => t.message)).toContain('Pick an image file for your avatar.'));
		expect(http.requestsTo('/user/avatar')).toHaveLength(0);

		const reads = bridge.callsTo('auth_proxy').length;
		pick(new File([new Uint8Array([1, 2, 3])], 'me.png', { type: 'image/png' }));
		await vi.waitFor(() => expect(get(toastStore).map((t) => t.message)).toContain('Avatar updated.'));
		expect(http.requestsTo('/user/avatar').map((r) => r.body)).toEqual([{ filename: 'me.png', data: 'AQID' }]);
		expect(bridge.callsTo('auth_proxy').length).toBeGreaterThan(reads);
	});

	it('a picture that fails shows the initials and is tried again after 5, 20 and 60 s, then no more', async () => {
		vi.useFakeTimers();
		user.set({ name: 'ada', display_name: 'Ada Lovelace', avatar_url: 'https://cdn.example/ada.png' });
		const target = document.body.appendChild(document.createElement('div'));
		nav = mount(EditorNav, { target, props: {} });
		flushSync();
		const button = target.querySelector('button[title=Profile]')!;
		const fail = () => {
			button.querySelector('img')!.dispatchEvent(new Event('error'));
			flushSync();
		};
		const tries: string[] = [];
		for (const wait of [5000, 20_000, 60_000]) {
			fail();
			expect(button.querySelector('.td-initials')?.textContent).toBe('AL');
			vi.advanceTimersByTime(wait - 1);
			flushSync();
			expect(button.querySelector('img')).toBeNull();
			vi.advanceTimersByTime(1);
			flushSync();
			tries.push(button.querySelector('img')!.getAttribute('src')!);
		}
		expect(tries).toEqual(['https://cdn.example/ada.png?r=1', 'https://cdn.example/ada.png?r=2', 'https://cdn.example/ada.png?r=3']);
		fail();
		vi.advanceTimersByTime(600_000);
		flushSync();
		expect(button.querySelector('img')).toBeNull();
		expect(button.querySelector('.td-initials')?.textContent).toBe('AL');
	});
});
