import { get } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { getApiBase } from '$lib/apiBase';
import { API_BASE_URL, del, get as cloudGet, patch, post, translateErrorCode } from '$lib/api/cloud';
import { controlPost } from '$lib/api/control';
import { isLinuxHost } from '$lib/runtimeLabels';
import {
	DEFAULT_PORTS,
	appPageOrigin,
	codeServerUrl,
	controlUrl,
	initPorts,
	portStore,
	proxyUrl,
	resetPortsForTest
} from '$lib/stores/portStore';
import { installMockBridge, type MockBridge } from '$lib/testing/mockBridge';
import { mockHttp } from '$lib/testing/mockHttp';

let bridge: MockBridge | undefined;
beforeEach(() => resetPortsForTest());
afterEach(() => {
	bridge?.uninstall();
	bridge = undefined;
	vi.unstubAllGlobals();
});

const NATIVE_PORTS = { code_server: 8380, proxy: 9083, control: 9084, cdp: 9085, hostname: 'box.localhost' };

describe('port set', () => {
	it('outside the shell is the default set, with no native call', async () => {
		expect(await initPorts()).toEqual(DEFAULT_PORTS);
		expect(getApiBase()).toBe('');
		expect(controlUrl()).toBe('http://127.0.0.1:47084');
	});

	it('inside the shell comes from get_ports once', async () => {
		bridge = installMockBridge().reply('get_ports', NATIVE_PORTS);
		const [a, b] = await Promise.all([initPorts(), initPorts()]);
		expect(a).toEqual(NATIVE_PORTS);
		expect(b).toEqual(NATIVE_PORTS);
		expect(await initPorts()).toEqual(NATIVE_PORTS);
		expect(bridge.callsTo('get_ports')).toHaveLength(1);
		expect(get(portStore)).toEqual(NATIVE_PORTS);
		expect(getApiBase()).toBe('http://127.0.0.1:9083');
		expect([controlUrl(), proxyUrl(), codeServerUrl()]).toEqual([
			'http://127.0.0.1:9084',
			'http://127.0.0.1:9083',
			'http://localhost:8380'
		]);
	});

	it('falls back to the defaults once when get_ports fails, and never asks again', async () => {
		bridge = installMockBridge().refuse('get_ports');
		const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
		expect(await initPorts()).toEqual(DEFAULT_PORTS);
		expect(await initPorts()).toEqual(DEFAULT_PORTS);
		expect(bridge.callsTo('get_ports')).toHaveLength(1);
		expect(warn).toHaveBeenCalledOnce();
		expect(warn.mock.calls[0][0]).toBe('[portStore] Failed to load ports from backend, using defaults:');
	});

	it('keeps the default of any port the native answer lacks or garbles', async () => {
		bridge = installMockBridge().reply('get_ports', { control: 5000, proxy: 'x', cdp: 70000 });
		expect(await initPorts()).toEqual({ ...DEFAULT_PORTS, control: 5000 });
	});

	it.each([
		['http://127.0.0.1:9084', 'http://127.0.0.1:9084'],
		['HTTPS://example.test', 'HTTPS://example.test'],
		['tessaren-app://localhost', 'http://127.0.0.1:47084'],
		['null', 'http://127.0.0.1:47084']
	])('the app page origin of a page served from %s is %s', (origin, expected) => {
		expect(appPageOrigin(DEFAULT_PORTS, origin)).toBe(expected);
	});
});

describe('IS_LINUX_HOST', () => {
	it.each([
		['Linux x86_64', 'Mozilla/5.0 (X11; Linux x86_64)', true],
		['', 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit', true],
		['Linux armv8l', 'Mozilla/5.0 (Linux; Android 14)', false],
		['Win32', 'Mozilla/5.0 (Windows NT 10.0; Win64; x64)', false],
		['Win32', 'Mozilla/5.0 (X11; Linux x86_64)', false]
	])('platform %j with user agent %j: %s', (platform, ua, expected) => {
		expect(isLinuxHost(platform, ua)).toBe(expected);
	});
});

describe('cloud client', () => {
	it('sends cookies and JSON and resolves to the parsed body', async () => {
		const http = mockHttp().on('PATCH', '/user/tessaren/settings', (req) => ({ echoed: req.body }));
		vi.stubGlobal('fetch', http.fetch);
		await expect(patch(`${API_BASE_URL}/user/tessaren/settings`, { a: 1 })).resolves.toEqual({ echoed: { a: 1 } });
		expect(http.requests[0]).toMatchObject({
			method: 'PATCH',
			url: 'https://cloud.test/user/tessaren/settings',
			credentials: 'include',
			headers: { 'content-type': 'application/json' }
		});
	});

	it.each([
		['a network failure', (h: ReturnType<typeof mockHttp>) => h.fail('*', /./), 'NETWORK'],
		['an error word', (h: ReturnType<typeof mockHttp>) => h.on('*', /./, { status: 401, json: { error: 'COULD_NOT_LOGIN' } }), 'COULD_NOT_LOGIN'],
		['an error body without a word', (h: ReturnType<typeof mockHttp>) => h.on('*', /./, { status: 500, json: { message: 'x' } }), 'UNKNOWN'],
		['a body that is not JSON', (h: ReturnType<typeof mockHttp>) => h.on('*', /./, { status: 502, text: '<html>' }), 'UNKNOWN']
	])('rejects with one word on %s', async (_, route, word) => {
		const http = mockHttp();
		route(http);
		vi.stubGlobal('fetch', http.fetch);
		for (const call of [() => cloudGet(`${API_BASE_URL}/x`), () => post(`${API_BASE_URL}/x`, {}), () => del(`${API_BASE_URL}/x`)]) {
			await expect(call()).rejects.toBe(word);
		}
	});

	it.each([
		['NETWORK', 'A network error occurred. Please try again!'],
		['COULD_NOT_LOGIN', 'Incorrect email address or password.'],
		['USERNAME_ALREADY_EXISTS', 'An account with this username already exists!'],
		['EMAIL_ALREADY_EXISTS', 'An account with this email already exists!'],
		['NO_TOKEN', 'Invalid reset token. Please make sure you have the correct link.'],
		['PASSWORD_RESET_REQUEST_NOT_FOUND', 'Invalid reset token. Please make sure you have the correct link.'],
		['PASSWORD_RESET_REQUEST_EXPIRED', 'Reset link has expired. Please request a new one.'],
		['PASSWORD_RESET_REQUEST_INVALIDATED', 'Reset link has expired. Please request a new one.'],
		['PASSWORD_RESET_REQUEST_CONSUMED', 'Reset link has already been used. Please request a new one.'],
		['UNKNOWN', 'An unknown error occurred. Please try again!'],
		['constructor', 'An unknown error occurred. Please try again!'],
		[undefined, 'An unknown error occurred. Please try again!']
	])('translates %s', (word, message) => {
		expect(translateErrorCode(word)).toBe(message);
	});
});

describe('control API posts', () => {
	it('post JSON to the control port and swallow failures', async () => {
		const http = mockHttp().fail('POST', '/ui/_result');
		vi.stubGlobal('fetch', http.fetch);
		await expect(controlPost('/ui/_result', { ok: true })).resolves.toBeUndefined();
		await expect(controlPost('/ui/_bus-pong')).resolves.toBeUndefined();
		expect(http.requests.map((r) => [r.url, r.body])).toEqual([
			['http://127.0.0.1:47084/ui/_result', { ok: true }],
			['http://127.0.0.1:47084/ui/_bus-pong', undefined]
		]);
	});
});
