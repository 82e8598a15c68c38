// What the Doctor's answers mean for its dialog: the rows, the summary line and the advice. Kept
// apart from the dialog so that every answer shape the Doctor has used reads the same way.
import { asRecord } from '$lib/bridge/payload';

export interface DoctorCheck {
	check?: string;
	name?: string;
	ok?: boolean;
	pending?: boolean;
	message?: string;
	error?: string;
	fix?: string;
	action?: { ui?: string; label?: string };
}

/** Label and hover text of each check the Doctor knows by id. */
export const CHECK_INFO: Record<string, [label: string, description: string]> = {
	'wsl-plane': ['Workspace helper responds', 'A fresh, time-limited probe through the workspace helper, the program that starts and enters the systemd-nspawn workspace machine. Red means the helper (or machinectl) is not answering.'],
	workspace: ['Workspace runtime', 'Confirms your Linux workspace is the systemd-nspawn “Velk-Workspace” machine Tessaren manages. This is the container everything else runs inside, VS Code, Claude, the tools. If this is wrong, nothing else can work.'],
	'api-key': ['Velk API key', 'Checks that your workspace holds a valid Velk API key, the credential that lets tools inside the container reach Velk’s cloud (wiki, parts search, publishing). It lives at /var/run/velk/api-key and is installed when you sign in.'],
	'env-vars': ['Environment variables', 'Verifies the handful of environment variables the container needs (which control/proxy URLs to talk to, who you are) are all set. AI shells you open are non-login shells, so if these aren’t exported, commands silently talk to the wrong place.'],
	'velk-cli': ['velk-cli', 'Confirms the velk-cli command-line tool is installed and configured in the workspace. It’s the main way the AI and you drive Velk from inside the container, containers, repos, workspace layout, publishing all go through it.'],
	'velk-cli-api': ['Cloud reachable (velk-cli)', 'Actually calls Velk’s cloud (Ferrin) through velk-cli to prove the workspace can reach the internet and authenticate, not just that the tool is installed. This is the end-to-end “can I talk to Velk’s servers right now” check.'],
	sse: ['Live link (SSE)', 'Checks the live event channel between the VS Code editor and Tessaren (a Server-Sent-Events stream). This is how the app pushes updates into the editor and knows the browser is connected; if it’s down, the workspace looks frozen even when the backend is fine.'],
	webview: ['Workspace layout API', 'Verifies the workspace-layout API that tracks your open tabs and panels is reachable and holds a real layout. Without it, “open this file/tab” actions can’t find where to put things and quietly fail.'],
	'code-server': ['code-server (VS Code)', 'The big one after sleep: confirms code-server: the VS Code backend that runs inside the workspace, is actually serving. VS Code AND Claude chat both run inside it, so if this is down, both go dark while the app window stays up. Fixing this is what the wake-heal restarts.'],
	extensions: ['Editor extensions', 'Checks that the required VS Code extensions (the Velk extension and Claude Code) are installed in code-server. These provide the Velk side-panel and the Claude chat experience inside the editor.'],
	'claude-installed': ['Claude Code CLI', 'Confirms the Claude Code command-line tool is installed in the workspace at a working version. This is the engine behind the Claude chat panel and any AI commands you run.'],
	'claude-auth': ['Claude sign-in', 'Verifies Claude Code is signed in and its credentials are present and unexpired. If this fails you’ll be prompted to sign in to Claude again; it’s separate from your Velk login.'],
	skills: ['Skills deployed', 'Counts the Velk “skills” installed in the workspace, the packaged know-how the AI loads to do specific jobs (KiCad, footprints, publishing, etc.). A healthy setup has the full set copied in during install.'],
	relay: ['Relay (in container)', 'Checks the relay server that runs inside the workspace and lets Velk Bridge and the CLI talk to each other. It listens on ports 8765/8766 in the container; if it’s down, Velk Bridge shows red and the “direct connect” gate fails.'],
	ports: ['Workspace ports', 'Confirms the workspace’s service ports (code-server and friends) are reachable from this computer. This is the plumbing that lets the app window reach the servers running inside the workspace machine.'],
	identity: ['Identity', 'Confirms who you’re signed in as for Velk. Identity is established by your API key and session token (both checked above); the old velk-identity.json file is no longer used, so its absence is normal and not a problem.'],
	'velk-bridge-cli': ['Bridge relay path', "Checks the relay channel between the workspace and Velk Bridge (the in-container relay reached through code-server's proxy, with a round-trip ping). This is the path cloud AIs and the workspace CLI use to reach your desktop; red here usually means the relay inside the container is down."],
	'velk-bridge-direct': ['Velk Bridge (direct)', "Checks that Tessaren can reach Velk Bridge's own local API: the channel Tessaren's tray buttons, supervisor, and setup steps use to drive your desktop. It runs the full discovery ladder (vb's discovery file, then the stable port 24680) and verifies the answering service really is Velk Bridge. Red here means vb is not running or not reachable."],
	clock: ['Clock', 'Compares this computer’s clock with Velk’s servers. When it is more than a couple of minutes off, joining the Velk Mesh, signing in and some secure connections fail without saying why. A clock with network time (NTP) turned off drifts and nothing corrects it. Fix turns on network time and syncs the clock.'],
	'port-integrity': ['Port integrity', 'A post-sleep sanity check: is code-server actually serving, and did Tessaren’s control API stay on its normal port (47084) or move to a temporary one? Code-server not serving is a real problem to fix; a moved control port is harmless because the app always reads the live port from ports.json.']
};

export const NO_DESCRIPTION = 'No description available for this check.';
export const NO_CHECKS = 'The Doctor returned no checks.';

const idOf = (c: DoctorCheck) => (typeof c.check === 'string' && c.check) || (typeof c.name === 'string' && c.name) || '';
export const resultText = (c: DoctorCheck) => (typeof c.message === 'string' && c.message) || (typeof c.error === 'string' && c.error) || '';

export function rowName(c: DoctorCheck): string {
	const id = idOf(c);
	if (id) return CHECK_INFO[id]?.[0] ?? id;
	return (resultText(c) || 'check').split(':')[0].slice(0, 28);
}

export function rowDescription(c: DoctorCheck): string {
	return CHECK_INFO[idOf(c)]?.[1] ?? NO_DESCRIPTION;
}

export interface DoctorReading {
	/** The rows to show; null keeps the rows shown before. */
	checks: DoctorCheck[] | null;
	actions: string[];
	recommendRestart: boolean;
	stillFailing: number;
	summary: string;
}

/**
 * Reads a Doctor answer. A refusal ({ok: false, error}: the route is not built, or the Doctor
 * failed) names itself in the summary and leaves the rows as they were; an answer without rows
 * says so rather than claiming that all of none pass.
 */
export function readDoctorAnswer(answer: unknown, previous: DoctorCheck[]): DoctorReading {
	const j = asRecord(answer);
	if (j.ok === false && typeof j.error === 'string' && j.error) {
		const failing = previous.filter((c) => c.ok === false).length;
		return { checks: null, actions: [], recommendRestart: false, stillFailing: failing, summary: j.error };
	}
	const after = asRecord(j.after);
	const source = j.after && 'checks' in after ? after : j.before !== undefined && j.before !== null ? asRecord(j.before) : j;
	const raw = source.checks;
	const checks = (Array.isArray(raw) ? raw : raw && typeof raw === 'object' ? Object.values(raw) : []).map((c) => asRecord(c) as DoctorCheck);
	const actions = Array.isArray(j.actions) ? j.actions.map((a) => String(a)) : [];
	const failed = checks.filter((c) => c.ok === false).length;
	const stillFailing = typeof j.still_failing === 'number' ? j.still_failing : failed;
	const summary =
		checks.length === 0 ? NO_CHECKS : failed === 0 ? `All ${checks.length} checks pass: your workspace is healthy.` : `${failed} of ${checks.length} checks failing.`;
	return { checks, actions, recommendRestart: Boolean(j.recommend_workspace_restart), stillFailing, summary };
}
