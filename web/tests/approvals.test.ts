import { flushSync, mount, unmount } from 'svelte';
import { get } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import ApprovalStack from '$lib/approvals/ApprovalStack.svelte';
import { callerLine, cardHeader, choicesOf, commandText, metaLine } from '$lib/approvals/cards';
import { EXPIRED_TOAST, RELAY_FAILED, createApprovalStack, viewOf } from '$lib/approvals/stack';
import { pendingApprovals } from '$lib/main/stores';
import { toastHistory, toastStore } from '$lib/stores/toastStore';
import { installMockBridge, type MockBridge } from '$lib/testing/mockBridge';

const utf16b64 = (text: string) => {
	const bytes = new Uint8Array(text.length * 2);
	for (let i = 0; i < text.length; i++) {
		bytes[2 * i] = text.charCodeAt(i) & 0xff;
		bytes[2 * i + 1] = text.charCodeAt(i) >> 8;
	}
	return btoa(String.fromCharCode(...bytes));
};

describe('card headers', () => {
	it.each([
		[{ type: 'input-approval' }, 'Grant request', 'Desktop input needs a grant'],
		[{ type: 'web-consent', origin: 'https://a.test' }, 'Web page', 'A page wants to control your desktop', 'The page at https://a.test is asking.'],
		[{ type: 'web-consent' }, 'Web page', 'A page wants to control your desktop', 'A web page is asking.'],
		[{ type: 'credential-import' }, 'Credentials', 'Credential import needs your OK'],
		[{ type: 'notify-decision', callerThread: 'codex-main' }, 'Question', 'Codex is asking', ''],
		[{ type: 'notify-decision', server: 'grok-box' }, 'Question', 'Grok is asking', ''],
		[{ type: 'notify-decision' }, 'Question', 'Your AI is asking', ''],
		[{ type: 'notify-decision', delegate: 'puppeteer' }, 'Vrix', 'Vrix needs your decision', 'Vrix is waiting on your answer. Nothing runs until you choose.'],
		[{ type: 'notify-decision', delegatedBy: 'x', title: 'Pick a board' }, 'Decision', 'Pick a board', 'A bridge is waiting on your answer. Nothing runs until you choose.'],
		[{ type: 'mesh-join', meshJoin: { machine: 'box2' } }, 'Velk Mesh', 'box2 wants to join your Velk Mesh'],
		[{ type: 'mesh-join' }, 'Velk Mesh', 'A machine wants to join your Velk Mesh'],
		[{ type: 'firewall', remote: { machine: 'win1' } }, 'Firewall', 'Windows firewall prompt on win1'],
		[{ type: 'firewall' }, 'Firewall', 'Windows firewall prompt on another box'],
		[{ cwd: '~/project' }, 'Shell command', 'Command needs approval', 'A command wants to run in ~/project.'],
		[{ title: 'Run tests' }, 'Shell command', 'Run tests', 'A command wants to run.'],
		[{ preview: true }, 'EXAMPLE: nothing will run', 'Command needs approval']
	])('%j', (req, chip, title, sub?: string) => {
		const h = cardHeader(req);
		expect([h.chip, h.title]).toEqual([chip, title]);
		if (sub !== undefined) expect(h.sub).toBe(sub);
	});

	it('a card without choices of its own gets its type\'s, else the shell command\'s', () => {
		expect(choicesOf({}).map((c) => c.id)).toEqual(['allow_once', 'allow_1h', 'allow_24h', 'bypass_while_running', 'deny']);
		expect(choicesOf({ type: 'web-consent' }).map((c) => c.label)).toEqual(['Once', '1 hour', 'Deny']);
		expect(choicesOf({ type: 'credential-import' }).map((c) => c.label)).toEqual(['Continue', 'Cancel']);
		expect(choicesOf({ type: 'mesh-join' }).map((c) => c.id)).toContain('bypass_while_running');
		expect(choicesOf({ choices: [{ id: 'trust', label: 'Trust' }, { id: 'no', label: 'No', kind: 'deny' }, { label: 'no id' }] })).toEqual([
			{ id: 'trust', label: 'Trust' },
			{ id: 'no', label: 'No', kind: 'deny' }
		]);
	});
});

describe('encoded commands', () => {
	const random = btoa(String.fromCharCode(0x9f, 0x12, 0xd8, 0x3d, 0x41, 0xdc, 0x07, 0x00, 0xff, 0xfe, 0x10, 0x01, 0x00, 0xd8, 0x33, 0x61, 0x42, 0xe0));
	it.each([
		['powershell -enc ' + utf16b64('Get-ChildItem C:\\ | Out-Host'), 'Get-ChildItem C:\\ | Out-Host', true],
		['pwsh -EncodedCommand ' + utf16b64('  Write-Output "héllo"\r\n'), 'Write-Output "héllo"', true],
		['pwsh -E ' + utf16b64('Start-Process notepad'), 'Start-Process notepad', true],
		['pwsh -enc ' + random, 'pwsh -enc ' + random, false],
		['pwsh -enc ' + utf16b64('abc\u0007defghijkl'), 'pwsh -enc ' + utf16b64('abc\u0007defghijkl'), false],
		['pwsh -enc ' + utf16b64('          '), 'pwsh -enc ' + utf16b64('          '), false],
		['pwsh -enc QUJD', 'pwsh -enc QUJD', false],
		['ls -e', 'ls -e', false]
	])('%s', (command, text, decoded) => {
		expect(commandText(command)).toEqual({ text, decoded });
	});
});

describe('caller and meta lines', () => {
	it.each([
		[{}, 'Requester not identified'],
		[{ callerThread: 't1', callerContainer: 'box', verifiedContainer: 'box' }, 'Requested by t1 · box · verified'],
		[{ server: 's', callerContainer: 'a', verifiedContainer: 'b', delegatedBy: 'vb' }, 'Requested by s · a · verified: b · via vb'],
		[{ callerThread: 't', delegatedBy: 't' }, 'Requested by t'],
		[{ type: 'web-consent', origin: 'https://x.test', callerThread: 'c' }, 'Requested by a page in your browser: https://x.test · AI thread: c'],
		[{ type: 'web-consent' }, 'Requested by a page in your browser']
	])('%j', (req, line) => expect(callerLine(req)).toBe(line));

	it('joins the parts that are set', () => {
		expect(metaLine({ callerThread: 't', machine: 'm1', verb: 'exec', risk: 'high' })).toBe('Requested by t  ·  runs on m1  ·  exec  ·  risk: high');
		expect(metaLine({ type: 'mesh-join', who: 'vb', meshJoin: { machine: 'b' }, remote: { via: 'relay' } })).toBe('From vb  ·  trust decision for b  ·  via relay');
		expect(metaLine({ type: 'firewall', machine: 'w' })).toBe('about w');
	});
});

describe('the stack', () => {
	let bridge: MockBridge;
	beforeEach(() => {
		bridge = installMockBridge().reply('permission_taskbar', true);
		toastHistory.set([]);
	});
	afterEach(() => {
		bridge.uninstall();
		vi.useRealTimers();
	});

	const four = () => ['a1', 'a2', 'a3', 'a4'].map((id) => ({ id, cwd: '~/project', command: `echo ${id}` }));

	it('shows the newest three, counts the rest and keeps the taskbar in step', async () => {
		const s = createApprovalStack({ readSetting: () => true });
		for (const r of four()) s.arrive(r);
		const v = viewOf(get(s.state));
		expect(v.visible.map((r) => r.id)).toEqual(['a4', 'a3', 'a2']);
		expect(v.hiddenCount).toBe(1);
		expect(get(pendingApprovals)).toBe(4);
		await vi.waitFor(() => expect(bridge.callsTo('permission_taskbar').at(-1)).toEqual({ pending: 4 }));
		expect(get(toastHistory).filter((r) => r.outcome?.state === 'waiting')).toHaveLength(4);
	});

	it.each([
		['the same key twice', [{ id: 'x1', key: 'k' }, { id: 'x2', key: 'k' }], ['x1']],
		['the same id twice', [{ id: 'x1' }, { id: 'x1' }], ['x1']],
		['no id', [{ key: 'k' }, { id: 7 }], []],
		['a firewall notice', [{ id: 'f', type: 'firewall' }], ['f']]
	])('%s', (_name, payloads, ids) => {
		const s = createApprovalStack({ readSetting: () => true });
		for (const p of payloads) s.arrive(p);
		expect(get(s.state).queue.map((r) => r.id)).toEqual(ids);
	});

	it('ignores requests while prompts are off, and remote ones while remote prompts are off', () => {
		const off = createApprovalStack({ readSetting: (k) => k !== 'tessaren.show_approval_prompts' });
		off.arrive({ id: 'a' });
		expect(get(off.state).queue).toHaveLength(0);
		expect(get(toastHistory)).toHaveLength(0);
		const noRemote = createApprovalStack({ readSetting: (k) => k !== 'tessaren.notify.remote_prompts' });
		noRemote.arrive({ id: 'r', remote: { machine: 'b' } });
		noRemote.arrive({ id: 'l' });
		expect(get(noRemote.state).queue.map((r) => r.id)).toEqual(['l']);
		const broken = createApprovalStack({ readSetting: () => { throw new Error('no settings'); } });
		broken.arrive({ id: 'b' });
		expect(get(broken.state).queue).toHaveLength(1);
	});

	it('a confirmed grant asks first; Cancel sends nothing', async () => {
		const resolve = vi.fn(async () => true);
		const s = createApprovalStack({ readSetting: () => true, resolve });
		s.arrive({ id: 'a1' });
		const auto = choicesOf({}).find((c) => c.id === 'bypass_while_running')!;
		s.choose('a1', auto);
		expect(s.card('a1').confirming?.id).toBe('bypass_while_running');
		s.cancelConfirm('a1');
		expect(resolve).not.toHaveBeenCalled();
		s.choose('a1', auto);
		s.confirm('a1');
		await vi.waitFor(() => expect(get(s.state).queue).toHaveLength(0));
		expect(resolve).toHaveBeenCalledWith('a1', 'bypass_while_running');
		expect(get(toastHistory)[0].outcome?.state).toBe('decided');
	});

	it('an answer that does not reach Velk Bridge keeps the card with the error', async () => {
		for (const resolve of [async () => false, async () => { throw new Error('down'); }]) {
			const s = createApprovalStack({ readSetting: () => true, resolve });
			s.arrive({ id: 'a1' });
			s.deny('a1');
			await vi.waitFor(() => expect(s.card('a1').error).toBe(RELAY_FAILED));
			expect(s.card('a1').busy).toBe(false);
			expect(get(s.state).queue).toHaveLength(1);
		}
	});

	it('a dismissal removes the card, marks its row and toasts an expiry; an unknown one does nothing', () => {
		const warn = vi.spyOn(toastStore, 'warning');
		const s = createApprovalStack({ readSetting: () => true });
		for (const r of four()) s.arrive(r);
		s.dismiss({ id: 'zz', decision: 'expired' });
		expect(warn).not.toHaveBeenCalled();
		s.dismiss({ id: 'a4', decision: 'expired' });
		expect(get(s.state).queue.map((r) => r.id)).toEqual(['a1', 'a2', 'a3']);
		expect(warn).toHaveBeenCalledWith(EXPIRED_TOAST, 8000);
		expect(get(toastHistory).find((r) => r.reqKey === 'a4')?.outcome?.state).toBe('expired');
	});

	it('a hidden card stays out until it is dismissed, then its row is settled', () => {
		const s = createApprovalStack({ readSetting: () => true });
		s.arrive({ id: 'h', key: 'hk' });
		s.hide('hk');
		s.arrive({ id: 'h', key: 'hk' });
		expect(get(s.state).queue).toHaveLength(0);
		expect(get(toastHistory)[0].outcome?.state).toBe('waiting');
		s.dismiss({ key: 'hk', decision: 'allow_once', decidedOn: 'phone' });
		expect(get(toastHistory)[0].outcome).toMatchObject({ state: 'decided', where: 'on phone' });
	});

	it('a firewall notice leaves by itself after five minutes and is never pending', () => {
		vi.useFakeTimers();
		const s = createApprovalStack({ readSetting: () => true });
		s.arrive({ id: 'f', type: 'firewall' });
		expect(viewOf(get(s.state)).pending).toBe(0);
		vi.advanceTimersByTime(299_999);
		expect(get(s.state).queue).toHaveLength(1);
		vi.advanceTimersByTime(1);
		expect(get(s.state).queue).toHaveLength(0);
	});
});

describe('the stack on the page', () => {
	let bridge: MockBridge;
	const mounted: ReturnType<typeof mount>[] = [];
	beforeEach(() => {
		bridge = installMockBridge().reply('permission_taskbar', true);
		toastHistory.set([]);
	});
	afterEach(() => {
		for (const c of mounted.splice(0)) unmount(c);
		bridge.uninstall();
	});

	it('draws cards from the events as text, and focus never answers', async () => {
		const target = document.body.appendChild(document.createElement('div'));
		mounted.push(mount(ApprovalStack, { target, props: { stack: createApprovalStack({ readSetting: () => true }) } }));
		await vi.waitFor(() => expect(bridge.listenerCount('permission-request')).toBe(1));
		for (const id of ['a1', 'a2', 'a3', 'a4']) bridge.emit('permission-request', { id, cwd: '~/project', command: '<img src=x onerror=alert(1)>' });
		flushSync();
		expect(target.textContent).toContain('+1 older waiting. Answer these and they show.');
		const cards = [...target.querySelectorAll('article')];
		expect(cards.map((c) => c.getAttribute('data-card'))).toEqual(['a4', 'a3', 'a2']);
		expect(cards[0].querySelector('h3')?.textContent).toBe('Command needs approval');
		expect(cards[0].textContent).toContain('A command wants to run in ~/project.');
		expect(target.querySelector('img')).toBeNull();
		window.dispatchEvent(new Event('td-permission-focus'));
		await bridge.settle();
		expect(bridge.callsTo('resolve_permission')).toEqual([]);
		expect(document.activeElement?.textContent).toBe('Once');
		const auto = [...cards[0].querySelectorAll('button')].find((b) => b.textContent === 'Auto')!;
		auto.click();
		flushSync();
		expect(cards[0].textContent).toContain(
			'Auto mode turns off approval prompts for every command until you turn it off in Velk Bridge. Are you sure?'
		);
	});
});
