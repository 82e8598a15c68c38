// The workspace commands the dock and the widgets build from manifests. Every value that comes
// from a manifest, the wiki or the user goes in single-quoted; names that must be words are
// checked, and a value that fails names its field instead of reaching a shell.
import { shellQuote } from '$lib/layout/linkOpening';

export type Built = { ok: true; command: string } | { ok: false; error: string };

export const isRepoRef = (v: unknown): v is string => typeof v === 'string' && /^[\w.-]+\/[\w.-]+$/.test(v);
export const isEnvName = (v: string) => /^[A-Za-z_][A-Za-z0-9_]*$/.test(v);
export const isPort = (v: unknown): v is number => typeof v === 'number' && Number.isInteger(v) && v >= 1024 && v <= 65535;

export function isWebUrl(v: unknown): v is string {
	if (typeof v !== 'string') return false;
	try {
		const u = new URL(v);
		return u.protocol === 'http:' || u.protocol === 'https:';
	} catch {
		return false;
	}
}

/** A launch step's command with the app's environment in front. */
export function stepCommand(name: string, repo: string, env: Record<string, unknown> | undefined, run: string): Built {
	const parts = [`VELK_DOCK_WEBVIEW=${shellQuote(name)}`, `VELK_DOCK_APP=${shellQuote(repo)}`];
	for (const [key, value] of Object.entries(env ?? {})) {
		if (!isEnvName(key)) return { ok: false, error: `context.env: "${key}" is not a variable name` };
		parts.push(`${key}=${shellQuote(String(value ?? ''))}`);
	}
	return { ok: true, command: `${parts.join(' ')} ${run}` };
}

export const skipCommand = (test: string) => `${test} >/dev/null 2>&1 && echo SKIP || echo RUN`;

export function readinessCommand(url: string): Built {
	if (!isWebUrl(url)) return { ok: false, error: 'url: not an http(s) address' };
	return { ok: true, command: `curl -sf -o /dev/null --max-time 2 ${shellQuote(url)} && echo UP || echo DOWN` };
}

export function updateCommand(repo: string): Built {
	if (!isRepoRef(repo)) return { ok: false, error: 'wiki_repo: not owner/slug' };
	return { ok: true, command: `sh -c 'PATH="$HOME/.local/bin:$PATH"; velk-wiki pkg update ${repo} || velk-wiki pkg install ${repo}'` };
}

export function installedCheckCommand(repo: string): Built {
	if (!isRepoRef(repo)) return { ok: false, error: 'wiki_repo: not owner/slug' };
	return {
		ok: true,
		command: `sh -c 'PATH="$HOME/.local/bin:$PATH"; velk-wiki pkg list 2>/dev/null | grep -q -- ${repo} && echo INSTALLED || echo MISSING'`
	};
}

/** A web server's restart command from its origin record, detached, its output kept by port. */
export function recipeRestartCommand(port: unknown, restart: string, cwd?: string): Built {
	if (!isPort(port)) return { ok: false, error: 'port: not a port from 1024 to 65535' };
	const cd = cwd ? `cd ${shellQuote(cwd)} 2>/dev/null; ` : '';
	return {
		ok: true,
		command: `export PATH=$HOME/.local/bin:$PATH; mkdir -p ~/.velk/webview-restarts; ${cd}(setsid -f nohup bash -lc ${shellQuote(restart)} > ~/.velk/webview-restarts/${port}.log 2>&1 < /dev/null); echo started`
	};
}

export function serverUpCommand(port: unknown): Built {
	if (!isPort(port)) return { ok: false, error: 'port: not a port from 1024 to 65535' };
	return { ok: true, command: `curl -s -o /dev/null -m 2 http://127.0.0.1:${port}/ && echo up` };
}

export const stopAppCommand = (repo: string, stop: string) => `VELK_DOCK_APP=${shellQuote(repo)} ${stop}`;

// ---- widgets ----

/** The file-name form of a widget key. */
export const safeKey = (key: string) => key.replace(/[^A-Za-z0-9._-]/g, '_');

export function widgetInstallCommand(pkg: string): Built {
	if (!isRepoRef(pkg)) return { ok: false, error: 'install: not owner/slug' };
	return { ok: true, command: `export PATH=$HOME/.local/bin:$PATH; velk-wiki pkg install ${shellQuote(pkg)} 2>&1 | tail -2` };
}

export interface WidgetStart {
	key: string;
	slot: string;
	port: unknown;
	proxyPort: number;
	dir?: string;
	command: string;
}

/**
 * Starts a widget's program in a process group of its own and records that group's leader, so
 * that stopping it ends exactly the processes it started.
 */
export function widgetStartCommand(w: WidgetStart): Built {
	if (!isPort(w.port)) return { ok: false, error: 'launch.port: not a port from 1024 to 65535' };
	const file = safeKey(w.key);
	const env = `export TESSAREN_WIDGET_ID=${shellQuote(w.key)} TESSAREN_WIDGET_PORT=${w.port} TESSAREN_WIDGET_SLOT=${shellQuote(w.slot)} TESSAREN_PROXY_PORT=${Number(w.proxyPort) | 0}`;
	const cd = w.dir ? `cd ${shellQuote(w.dir)} && ` : '';
	const program = `echo $$ > ~/.velk/widgets/${file}.pid; exec ${w.command}`;
	return {
		ok: true,
		command: `export PATH=$HOME/.local/bin:$PATH; ${env}; mkdir -p ~/.velk/widgets; ${cd}(setsid -f nohup sh -c ${shellQuote(program)} > ~/.velk/widgets/${file}.log 2>&1 < /dev/null); echo started`
	};
}

/** Stops a widget: its own stop command, then the process group its start recorded. */
export function widgetStopCommand(key: string, stop?: string): string {
	const file = safeKey(key);
	const group = `f=~/.velk/widgets/${file}.pid; if [ -s "$f" ]; then p=$(cat "$f"); case "$p" in *[!0-9]*|'') ;; *) kill -TERM -- "-$p" 2>/dev/null; sleep 0.5; kill -KILL -- "-$p" 2>/dev/null;; esac; rm -f "$f"; fi; true`;
	return stop ? `(${stop}) >/dev/null 2>&1; ${group}` : group;
}

/** The first word of a widget's command: its program. */
export function programOf(command: string): string {
	return command.trim().split(/\s+/)[0] ?? '';
}

/**
 * The modification times that tell a widget's program changed: the program file (as the shell
 * finds it from the widget's folder) and its widget library beside it; with `updates`, the
 * newest of those and the `tessaren-widget-*` files of its folder, as one number.
 */
export function fingerprintCommand(program: string, dir: string | undefined, updates = false): string {
	const cd = dir ? `cd ${shellQuote(dir)} 2>/dev/null; ` : '';
	const find = `p=$(command -v -- ${shellQuote(program)} 2>/dev/null || printf %s ${shellQuote(program)}); d=$(dirname -- "$p")`;
	const files = updates ? `"$p" "$d"/tessaren-widget-*${dir ? ' tessaren-widget-*' : ''}` : `"$p" "$d/tessaren-widget-lib.py"`;
	const tail = updates ? ' | sort -n | tail -1' : '';
	return `${cd}${find}; if [ -e "$p" ]; then stat -c %Y -- ${files} 2>/dev/null${tail}; fi; true`;
}

export function widgetProbeCommand(port: unknown, path: string): Built {
	if (!isPort(port)) return { ok: false, error: 'launch.port: not a port from 1024 to 65535' };
	const p = path.startsWith('/') ? path : `/${path}`;
	return { ok: true, command: `curl -s -o /dev/null -w '%{http_code}' -m 3 ${shellQuote(`http://127.0.0.1:${port}${p}`)}` };
}
