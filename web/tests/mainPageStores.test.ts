import { get } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
	DISK_ACK_KEY,
	diskAck,
	diskAckSpent,
	diskAlarmActive,
	diskAlarmReason,
	formatFreeGb,
	makeDiskAck,
	reAlertDropMb,
	type DiskAck
} from '$lib/main/disk';
import { dataUrlToBlob } from '$lib/main/stores';
import { captionMs, captionStore, hideCaption, showCaption } from '$lib/ui/caption';
import { isOutside, withDismissed } from '$lib/panels/editor/editorPanel';
import { EXTWV_URL_ERROR, openExternalWebview } from '$lib/nav/navActions';
import { webUrl } from '$lib/panels/webUrl';
import { PanelRegistry } from '$lib/panels/registry';
import { registerDefaultPanels } from '$lib/panels/defaultPanels';
import { createWorkspaceLayoutStore } from '$lib/panels/workspaceLayout';
import { defaultDesktopLayout } from '$lib/panels/startLayout';
import { leavesOf } from '$lib/panels/layoutTree';
import { safeIconUrl } from '$lib/ui/iconSanitize';
import { stepZoom } from '$lib/nav/windowControls';

describe('disk alarm', () => {
	const ack = (free_mb: number, low = false, urgent = false): DiskAck => ({ free_mb, low, urgent, at: 0 });
	it.each([
		[null, null],
		[{ free_mb: 4000 }, 'low'],
		[{ free_mb: 50000, eta_min: 45 }, 'filling'],
		[{ free_mb: 50000, eta_min: 90 }, null],
		[{ free_mb: 50000 }, null]
	])('reason of %j is %s', (d, reason) => expect(diskAlarmReason(d)).toBe(reason));

	it.each([
		[4000, 1024],
		[50000, 5000],
		[200000, 10240]
	])('an acknowledgement at %s MB re-alerts after a drop of %s MB', (free, drop) => expect(reAlertDropMb(free)).toBe(drop));

	it.each([
		['no acknowledgement', { free_mb: 4000 }, null, true],
		['acknowledged low, a little lower', { free_mb: 3500 }, ack(4000, true), false],
		['acknowledged low, 1024 MB lower', { free_mb: 2976 }, ack(4000, true), true],
		['low now, acknowledged while not critical', { free_mb: 4000 }, ack(6000), true],
		['filling, acknowledged not urgent, now urgent', { free_mb: 50000, eta_min: 10 }, ack(50000), true],
		['filling, acknowledged urgent', { free_mb: 50000, eta_min: 10 }, ack(50000, false, true), false],
		['no reason', { free_mb: 90000 }, null, false]
	])('%s', (_, d, a, active) => expect(diskAlarmActive(d, a)).toBe(active));

	it('an acknowledgement is spent with room again, and kept in storage', () => {
		expect(diskAckSpent({ free_mb: 15360 }, ack(4000, true))).toBe(true);
		expect(diskAckSpent({ free_mb: 15000 }, ack(4000, true))).toBe(false);
		expect(makeDiskAck({ free_mb: 4000, eta_min: 10 }, 5)).toEqual({ free_mb: 4000, low: true, urgent: true, at: 5 });
		diskAck.set(ack(4000, true));
		expect(JSON.parse(localStorage.getItem(DISK_ACK_KEY)!)).toMatchObject({ free_mb: 4000 });
		diskAck.set(null);
		expect(localStorage.getItem(DISK_ACK_KEY)).toBeNull();
		expect(get(diskAck)).toBeNull();
	});

	it.each([
		[20480, '20 GB'],
		[10240, '10 GB'],
		[4000, '3.9 GB']
	])('%s MB free is written %s', (mb, text) => expect(formatFreeGb(mb)).toBe(text));
});

describe('caption', () => {
	afterEach(() => {
		vi.useRealTimers();
		hideCaption();
	});
	it.each([
		[undefined, 30000],
		[0, 30000],
		[Number.NaN, 30000],
		[-1, null],
		[5000, 5000],
		[600000, 300000]
	])('a duration of %s ms shows it for %s', (d, ms) => expect(captionMs(d)).toBe(ms));

	it('a caption of 600 s hides after 300 s', () => {
		vi.useFakeTimers();
		showCaption('Narration', 600000, '', '');
		expect(get(captionStore)).toEqual({ text: 'Narration', visible: true, position: 'center', size: 'medium' });
		vi.advanceTimersByTime(299999);
		expect(get(captionStore).visible).toBe(true);
		vi.advanceTimersByTime(1);
		expect(get(captionStore).visible).toBe(false);
	});
});

describe('data URLs', () => {
	const bytes = (blob: Blob) =>
		new Promise<number[]>((resolve) => {
			const reader = new FileReader();
			reader.onload = () => resolve([...new Uint8Array(reader.result as ArrayBuffer)]);
			reader.readAsArrayBuffer(blob);
		});

	it('reads base64 and text bodies and refuses anything else', async () => {
		const png = dataUrlToBlob('data:image/png;base64,AAEC');
		expect(png.type).toBe('image/png');
		expect(await bytes(png)).toEqual([0, 1, 2]);
		expect(String.fromCharCode(...(await bytes(dataUrlToBlob('data:,a%20b'))))).toBe('a b');
		expect(dataUrlToBlob('data:,x').type).toBe('application/octet-stream');
		expect(() => dataUrlToBlob('https://x/')).toThrow('not a data: URL');
	});

	it('custom SVG icons lose scripts, images and outside references and come back as base64', () => {
		const svg = '<svg xmlns="http://www.w3.org/2000/svg"><style>@import url(https://x/a.css); a{fill:url(https://x/p)}</style><script>alert(1)</script><image href="https://x/i.png"/><circle r="4" onclick="alert(1)"/></svg>';
		const out = safeIconUrl(svg)!;
		expect(out.startsWith('data:image/svg+xml;base64,')).toBe(true);
		const text = atob(out.slice(out.indexOf(',') + 1));
		expect(text).toContain('<circle');
		for (const bad of ['script', 'image', 'onclick', '@import', 'https://x']) expect(text).not.toContain(bad);
		expect(safeIconUrl('data:image/png;base64,AAAA')).toBe('data:image/png;base64,AAAA');
		expect(safeIconUrl('javascript:alert(1)')).toBeNull();
		expect(safeIconUrl('data:text/html,<b>x</b>')).toBeNull();
	});
});

describe('URLs and commands', () => {
	it.each([
		['https://www.example.com/a', 'https://www.example.com/a'],
		['  docs.test/x  ', 'https://docs.test/x'],
		['', 'https://wiki.test/'],
		['javascript:alert(1)', 'about:blank'],
		['file:///etc/passwd', 'about:blank'],
		['http://127.0.0.1:47084/welcome.html?control=47084', 'http://127.0.0.1:47084/welcome.html?control=47084']
	])('a web view on %j shows %s', (input, shown) => expect(webUrl(input, 'https://wiki.test/')).toBe(shown));

	it.each([
		['ftp://x'],
		['javascript:alert(1)'],
		[''],
		['www.example.com'],
		['http://']
	])('extwv.open refuses %j', (url) => {
		const registry = new PanelRegistry();
		registerDefaultPanels(registry);
		const layout = createWorkspaceLayoutStore({ registry, notify: () => {} });
		layout.setLayout(defaultDesktopLayout('http://127.0.0.1:1', 'https://w/'));
		expect(() => openExternalWebview(layout, { url })).toThrow(EXTWV_URL_ERROR);
		expect(leavesOf(layout.get().root).flatMap((l) => l.tabs)).toHaveLength(3);
	});

	it('extwv.open trims the URL and names the tab by its host', () => {
		const registry = new PanelRegistry();
		registerDefaultPanels(registry);
		const layout = createWorkspaceLayoutStore({ registry, notify: () => {} });
		layout.setLayout(defaultDesktopLayout('http://127.0.0.1:1', 'https://w/'));
		const r = openExternalWebview(layout, { url: '  https://www.Shop.test/p  ' });
		expect(r).toMatchObject({ ok: true, paneId: 'desktop-pane-right', url: 'https://www.Shop.test/p' });
		expect(leavesOf(layout.get().root)[1].tabs.at(-1)?.panelState).toMatchObject({ displayName: 'shop.test', url: 'https://www.Shop.test/p' });
	});

	it('a folder one level inside the standard one is not outside; dismissals keep the newest 50', () => {
		expect(isOutside('/home/velk/project/sub', '/home/velk/project')).toBe(false);
		expect(isOutside('/home/velk/project/', '/home/velk/project')).toBe(false);
		expect(isOutside('/home/velk/projects', '/home/velk/project')).toBe(true);
		let list: string[] = [];
		for (let i = 0; i < 60; i++) list = withDismissed(list, `/f${i}`);
		expect(list).toHaveLength(50);
		expect(list[0]).toBe('/f10');
		list = withDismissed(list, '/f20');
		expect(list.at(-1)).toBe('/f20');
		expect(list).toHaveLength(50);
	});

	it.each([
		[0.5, -0.1, 0.5],
		[1.04, 0.1, 1.1],
		[3, 0.1, 3],
		[1.3, null, 1]
	])('zoom %s by %s gives %s', (from, delta, to) => {
		(window as unknown as { __tdZoom?: number }).__tdZoom = from;
		expect(stepZoom(delta)).toBe(to);
	});
});

beforeEach(() => {
	vi.spyOn(console, 'log').mockImplementation(() => {});
});
