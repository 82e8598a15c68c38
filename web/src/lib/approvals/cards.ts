// What one approval card says: its header, its choices, the command as it will run and the line
// about who asked. Pure functions of the request record; the stack (stack.ts) holds the queue.
import { asRecord, str, type JsonRecord } from '$lib/bridge/payload';

export interface Choice {
	id: string;
	label: string;
	kind?: string;
	tooltip?: string;
	confirm?: string;
}

/** A request as the page event carries it; every member but `id` may be missing. */
export type ApprovalRequest = JsonRecord & { id: string };

export const PROSE_KINDS = new Set(['mesh-join', 'firewall']);
export const INFORMATIONAL_KINDS = new Set(['firewall']);

export const typeOf = (r: JsonRecord) => str(r, 'type') || 'shell-approval';
export const identityOf = (r: JsonRecord) => str(r, 'key') || str(r, 'id');
export const isPreview = (r: JsonRecord) => r.preview === true;
export const isProse = (r: JsonRecord) => PROSE_KINDS.has(typeOf(r));
export const isInformational = (r: JsonRecord) => INFORMATIONAL_KINDS.has(typeOf(r));
export const isQuestion = (r: JsonRecord) => typeOf(r) === 'notify-decision' && !str(r, 'delegate') && !str(r, 'delegatedBy');

const remoteOf = (r: JsonRecord) => asRecord(r.remote);
const meshOf = (r: JsonRecord) => asRecord(r.meshJoin);

/** The box a card is about: the machine, else the remote's, else the mesh join's. */
export const boxOf = (r: JsonRecord) => str(r, 'machine') || str(remoteOf(r), 'machine') || str(meshOf(r), 'machine');

const DELEGATES: Record<string, string> = {
	puppeteer: 'Vrix',
	vrix: 'Vrix',
	nbrowser: 'Native Browser',
	'native-browser': 'Native Browser',
	kicad: 'KiCad',
	fusion: 'Fusion'
};

export function delegateName(value: string): string {
	return DELEGATES[value.toLowerCase()] ?? value;
}

const ASKERS: [RegExp, string][] = [
	[/claude/i, 'Claude'],
	[/codex|chatgpt|openai/i, 'Codex'],
	[/kimi/i, 'Kimi'],
	[/antigravity|gemini/i, 'Antigravity'],
	[/grok/i, 'Grok']
];

export function askerName(r: JsonRecord): string {
	const text = `${str(r, 'callerThread')} ${str(r, 'server')}`;
	return ASKERS.find(([re]) => re.test(text))?.[1] ?? 'Your AI';
}

export interface CardHeader {
	chip: string;
	title: string;
	sub: string;
}

export function cardHeader(r: JsonRecord): CardHeader {
	const who = str(r, 'delegate') ? delegateName(str(r, 'delegate')) : 'A bridge';
	const header = ((): CardHeader => {
		switch (typeOf(r)) {
			case 'input-approval':
				return {
					chip: 'Grant request',
					title: 'Desktop input needs a grant',
					sub: 'The agent is waiting on a grant to send clicks and keys. Nothing runs on approval by itself.'
				};
			case 'web-consent':
				return {
					chip: 'Web page',
					title: 'A page wants to control your desktop',
					sub: str(r, 'origin') ? `The page at ${str(r, 'origin')} is asking.` : 'A web page is asking.'
				};
			case 'credential-import':
				return {
					chip: 'Credentials',
					title: 'Credential import needs your OK',
					sub: 'Windows asks for elevation after this. That prompt is the final gate.'
				};
			case 'notify-decision':
				if (isQuestion(r)) return { chip: 'Question', title: `${askerName(r)} is asking`, sub: '' };
				return {
					chip: str(r, 'delegate') ? delegateName(str(r, 'delegate')) : 'Decision',
					title: str(r, 'title') || `${who} needs your decision`,
					sub: `${who} is waiting on your answer. Nothing runs until you choose.`
				};
			case 'mesh-join': {
				const m = meshOf(r);
				return {
					chip: 'Velk Mesh',
					title: `${str(m, 'name') || str(m, 'machine') || 'A machine'} wants to join your Velk Mesh`,
					sub: 'Only trust a machine you set up yourself. Trusting it lets your boxes reach each other directly; nothing runs on approval by itself.'
				};
			}
			case 'firewall':
				return {
					chip: 'Firewall',
					title: `Windows firewall prompt on ${str(remoteOf(r), 'machine') || str(r, 'machine') || 'another box'}`,
					sub: 'Nothing to decide here. Go to that box, click Allow on the Windows prompt, and tick both Private and Public.'
				};
			default:
				return {
					chip: 'Shell command',
					title: str(r, 'title') || 'Command needs approval',
					sub: str(r, 'cwd') ? `A command wants to run in ${str(r, 'cwd')}.` : 'A command wants to run.'
				};
		}
	})();
	if (isPreview(r)) header.chip = 'EXAMPLE: nothing will run';
	return header;
}

const FALLBACK_CHOICES: Record<string, Choice[]> = {
	'shell-approval': [
		{ id: 'allow_once', label: 'Once', tooltip: 'Allow this one command only. The next command asks again.' },
		{
			id: 'allow_1h',
			label: '1 hour',
			tooltip: 'Approve every command for the next hour, then prompts return. The window ends early if Velk Bridge restarts.'
		},
		{
			id: 'allow_24h',
			label: '24 hours',
			tooltip: 'Approve every command for the next 24 hours, then prompts return. The window ends early if Velk Bridge restarts.'
		},
		{
			id: 'bypass_while_running',
			label: 'Auto',
			tooltip:
				'Auto mode: turn off approval prompts entirely, for every command, until you turn it off in Velk Bridge. The heaviest option here, so it asks you to confirm.',
			confirm: 'Auto mode turns off approval prompts for every command until you turn it off in Velk Bridge.'
		},
		{ id: 'deny', label: 'Deny', kind: 'deny' }
	],
	'web-consent': [
		{ id: 'allow_once', label: 'Once', tooltip: 'Allow this one action on this page. The next one asks again.' },
		{
			id: 'allow_1h',
			label: '1 hour',
			tooltip: 'Allow this page for the next hour, then prompts return. One hour is the longest a web grant lasts.'
		},
		{ id: 'deny', label: 'Deny', kind: 'deny' }
	],
	'credential-import': [
		{
			id: 'allow_once',
			label: 'Continue',
			tooltip: 'Allow this one import. It mints no standing grant, and Windows still asks for elevation after this.',
			confirm: 'Continue goes to the Windows admin (UAC) prompt. The elevation is the final gate.'
		},
		{ id: 'deny', label: 'Cancel', kind: 'deny' }
	]
};

function readChoices(value: unknown): Choice[] {
	if (!Array.isArray(value)) return [];
	return value.flatMap((v) => {
		const c = asRecord(v);
		const id = str(c, 'id');
		if (!id) return [];
		const choice: Choice = { id, label: str(c, 'label') || id };
		for (const k of ['kind', 'tooltip', 'confirm'] as const) if (str(c, k)) choice[k] = str(c, k);
		return [choice];
	});
}

export function choicesOf(r: JsonRecord): Choice[] {
	const own = readChoices(r.choices);
	if (own.length) return own;
	return FALLBACK_CHOICES[typeOf(r)] ?? FALLBACK_CHOICES['shell-approval'];
}

export const grantsOf = (choices: Choice[]) => choices.filter((c) => c.kind !== 'deny');
export const denyOf = (choices: Choice[]) => choices.find((c) => c.kind === 'deny');
export const scopeLabel = (choices: Choice[]) => (grantsOf(choices).length > 1 ? 'Allow for' : 'Allow');

export const DECODED_NOTE = 'Decoded from an encoded PowerShell command. The script above is what runs.';
const ENCODED = /(?:^|\s)-(?:EncodedCommand|enc|ec|e)\s+([A-Za-z0-9+/]{16,}={0,2})/i;

export interface CommandText {
	text: string;
	decoded: boolean;
}

function base64Bytes(b64: string): Uint8Array | null {
	try {
		const bin = atob(b64);
		const out = new Uint8Array(bin.length);
		for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
		return out;
	} catch {
		return null;
	}
}

/**
 * The command as it will run: an encoded PowerShell command is shown decoded. Decoding that does
 * not give readable UTF-16 text (odd length, unpaired surrogates, control characters other than
 * tab and line ends, replacement or private-use characters) shows the command as received, so
 * that random bytes never pass for the script that runs.
 */
export function commandText(command: string): CommandText {
	const m = ENCODED.exec(command);
	if (!m) return { text: command, decoded: false };
	const bytes = base64Bytes(m[1]);
	if (!bytes || bytes.length % 2 !== 0) return { text: command, decoded: false };
	let decoded: string;
	try {
		decoded = new TextDecoder('utf-16le', { fatal: true }).decode(bytes);
	} catch {
		return { text: command, decoded: false };
	}
	// eslint-disable-next-line no-control-regex
	if (!decoded.trim() || /[\u0000-\u0008\u000b\u000c\u000e-\u001f\u007f-\u009f\ufffd\ue000-\uf8ff]/.test(decoded)) {
		return { text: command, decoded: false };
	}
	return { text: decoded.trim(), decoded: true };
}

const join = (parts: string[]) => parts.filter(Boolean).join('  ·  ');

export function callerLine(r: JsonRecord): string {
	if (typeOf(r) === 'web-consent') {
		const origin = str(r, 'origin');
		const thread = str(r, 'callerThread');
		return `Requested by a page in your browser${origin ? `: ${origin}` : ''}${thread ? ` · AI thread: ${thread}` : ''}`;
	}
	const requester = str(r, 'callerThread') || str(r, 'server');
	if (!requester) return 'Requester not identified';
	const parts = [`Requested by ${requester}`];
	const container = str(r, 'callerContainer');
	const verified = str(r, 'verifiedContainer');
	if (container) parts.push(container);
	if (verified) parts.push(verified === container ? 'verified' : `verified: ${verified}`);
	const by = str(r, 'delegatedBy');
	if (by && by !== requester) parts.push(`via ${by}`);
	return parts.join(' · ');
}

export function metaLine(r: JsonRecord): string {
	const via = str(remoteOf(r), 'via');
	const box = boxOf(r);
	const who = str(r, 'who');
	switch (typeOf(r)) {
		case 'mesh-join':
			return join([who && `From ${who}`, box && `trust decision for ${box}`, via && `via ${via}`]);
		case 'firewall':
			return join([who && `From ${who}`, box && `about ${box}`, via && `via ${via}`]);
		default:
			return join([
				callerLine(r),
				str(r, 'machine') && `runs on ${str(r, 'machine')}`,
				str(r, 'verb'),
				str(r, 'risk') && `risk: ${str(r, 'risk')}`
			]);
	}
}

/** The history row's detail. */
export function historyDetail(r: JsonRecord): string {
	const sub = cardHeader(r).sub;
	if (typeOf(r) === 'notify-decision') return str(r, 'command') || str(r, 'reason') || sub;
	return str(r, 'reason') || (isProse(r) ? str(r, 'command') : '') || sub;
}

export function requesterOf(r: JsonRecord): string {
	return str(r, 'callerThread') || str(r, 'server') || (str(r, 'delegate') ? delegateName(str(r, 'delegate')) : '') || str(r, 'who');
}
