'use strict';
// The editor extension `velk-vscode` as the desktop application speaks to it, answered from the
// real VS Code API of the code-server it runs in: the tab groups, their change events, commands,
// the installed extensions, the agents' chat panels, and shell commands run for real in the
// extension host's HOME.
//
// Port: the first of VELK_VSCODE_PORTS (comma separated; 0 takes any free port) that can be
// listened on at 127.0.0.1, else any free port: the extension's own ports (8821-8825) only when the
// test names them, since on a host they are shared with every other program and test run. The
// choice is written whole to ~/.local/share/velk-vscode/port.json. With TD_RIG_STATE set, every
// request is appended to $TD_RIG_STATE/velk-vscode-requests.jsonl as {"method", "path", "query",
// "body"} (an /exec "stdin", the command's standard input, as its length). With TD_RIG_EXEC_TOKEN set, /exec and /exec/stream run commands only for requests that
// carry it in X-Velk-Exec-Token (403 otherwise): the rig's per-run token.
//
// Tests steer answers with POST /__rig/behave {"path": "/tabs" | "*", "status": 503, "body": ...,
// "hang": true, "delay": 1.5, for "/command" "commands": {NAME: {"status", "body"}}}; {"path": ...}
// alone restores that route, {} restores them all and takes back a /standdown.

const vscode = require('vscode');
const http = require('http');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawn } = require('child_process');
const { StringDecoder } = require('string_decoder');

const VERSION = '1.1.21';
const DEFAULT_PORTS = [0];
const OUTPUT_CAP = 64000; // characters kept per output stream by /exec
const BODY_LIMIT = 4 * 1024 * 1024;
const AGENT_EXTENSIONS = {
  claude: 'anthropic.claude-code', codex: 'openai.chatgpt', kimi: 'moonshot-ai.kimi-code', antigravity: 'google.google-antigravity',
};
const GROUP_ORDINALS = ['First', 'Second', 'Third', 'Fourth', 'Fifth', 'Sixth', 'Seventh', 'Eighth'];

const startedAt = new Date().toISOString();
const state = {
  extraVerbs: [], // verbs the route modules add
  detached: false,
  behaviour: new Map(),
  streams: new Set(),
  children: new Set(),
  server: null,
  stopping: false,
};

function rigFile(name) {
  const dir = process.env.TD_RIG_STATE;
  return dir ? path.join(dir, name) : null;
}

function writeWhole(file, text) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  const tmp = `${file}.${process.pid}.tmp`;
  fs.writeFileSync(tmp, text);
  fs.renameSync(tmp, file);
}

function record(method, pathname, query, body) {
  const file = rigFile('velk-vscode-requests.jsonl');
  if (!file || pathname.startsWith('/__rig/')) return;
  try {
    // A command's standard input may carry a secret: the log keeps its length only.
    const logged = body && typeof body.stdin === 'string' ? Object.assign({}, body, { stdin: body.stdin.length }) : body;
    fs.appendFileSync(file, JSON.stringify({ method, path: pathname, query, body: logged }) + '\n');
  } catch (_) {
    // The log is a convenience for tests; a failed append never changes an answer.
  }
}

function candidatePorts() {
  const text = process.env.VELK_VSCODE_PORTS;
  if (!text) return DEFAULT_PORTS;
  const ports = text.split(/[\s,]+/).filter(Boolean).map(Number);
  return ports.length && ports.every((p) => Number.isInteger(p) && p >= 0 && p <= 65535) ? ports : DEFAULT_PORTS;
}

// ---- the tab model ------------------------------------------------------------------------

// Groups in the order the workbench shows them (a view column is the group's place in the grid).
function orderedGroups() {
  return [...vscode.window.tabGroups.all].sort((a, b) => a.viewColumn - b.viewColumn);
}

function agentKind(viewType) {
  const v = String(viewType || '').toLowerCase();
  if (v.includes('claude')) return 'claude';
  if (v.includes('codex') || v.includes('chatgpt')) return 'codex';
  if (v.includes('kimi')) return 'kimi';
  if (v.includes('antigravity') || v.includes('jetski')) return 'antigravity';
  return '';
}

// The conversation of a Codex tab: openai-codex://route/<id> or route/local/<id>.
function codexSession(uri) {
  if (uri.authority !== 'route') return '';
  const m = /^\/(?:local\/)?([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})$/i.exec(uri.path || '');
  return m ? m[1].toLowerCase() : '';
}

function describeInput(input) {
  if (input instanceof vscode.TabInputTerminal) return { kind: 'terminal', resource: '' };
  if (input instanceof vscode.TabInputCustom) {
    const kind = agentKind(input.viewType) || 'other';
    const out = { kind, resource: input.uri.toString() };
    if (kind === 'codex') out.sessionId = codexSession(input.uri);
    return out;
  }
  if (input instanceof vscode.TabInputWebview) return { kind: agentKind(input.viewType) || 'other', resource: '' };
  if (input instanceof vscode.TabInputText) {
    return { kind: input.uri.scheme === 'untitled' ? 'text' : 'file', resource: input.uri.toString() };
  }
  if (input instanceof vscode.TabInputTextDiff) return { kind: 'other', resource: input.modified.toString() };
  if (input instanceof vscode.TabInputNotebook) return { kind: 'other', resource: input.uri.toString() };
  return { kind: 'other', resource: '' };
}

function tabList() {
  const tabs = [];
  orderedGroups().forEach((group, groupIndex) => {
    group.tabs.forEach((tab, tabIndex) => {
      const d = describeInput(tab.input);
      const row = {
        groupIndex, tabIndex, label: tab.label, kind: d.kind, resource: d.resource,
        active: tab.isActive, isActiveGroup: group.isActive,
      };
      if (d.sessionId !== undefined) row.sessionId = d.sessionId;
      tabs.push(row);
    });
  });
  return tabs;
}

function tabAt(tid) {
  const m = /^g(\d+)t(\d+)$/.exec(String(tid || ''));
  if (!m) return null;
  const group = orderedGroups()[Number(m[1])];
  const tab = group && group.tabs[Number(m[2])];
  return tab ? { group, tab, groupIndex: Number(m[1]), tabIndex: Number(m[2]) } : null;
}

// ---- terminal ids ------------------------------------------------------------------------

const terminalIds = new WeakMap();
let nextTerminalId = 1;
function terminalId(terminal) {
  if (!terminalIds.has(terminal)) terminalIds.set(terminal, `term-${nextTerminalId++}`);
  return terminalIds.get(terminal);
}

// ---- the tab event stream -----------------------------------------------------------------

function sseEvent(name, data) {
  return `event: ${name}\ndata: ${JSON.stringify(data)}\n\n`;
}

let pendingReason = null;
function tabsChanged(reason) {
  // Several changes of one editor action (open, move, activate) go out as one census.
  if (pendingReason !== null) return;
  pendingReason = reason;
  setTimeout(() => {
    const why = pendingReason;
    pendingReason = null;
    const text = sseEvent('census', { reason: why, tabs: tabList() });
    for (const res of state.streams) res.write(text);
  }, 50);
}

// ---- answers ------------------------------------------------------------------------------

function send(res, status, body) {
  const text = typeof body === 'string' ? body : JSON.stringify(body);
  res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text) });
  res.end(text);
}

// Values handed to commands: {"__uri": text} objects become URIs, at any depth.
function revive(value) {
  if (Array.isArray(value)) return value.map(revive);
  if (value && typeof value === 'object') {
    if (typeof value.__uri === 'string' && Object.keys(value).length === 1) return vscode.Uri.parse(value.__uri);
    const out = {};
    for (const [k, v] of Object.entries(value)) out[k] = revive(v);
    return out;
  }
  return value;
}

function plain(value) {
  if (value === undefined) return null;
  try {
    return JSON.parse(JSON.stringify(value, (_, v) => (v instanceof vscode.Uri ? v.toString() : v)));
  } catch (_) {
    return String(value);
  }
}

function killGroup(child) {
  try {
    process.kill(-child.pid, 'SIGKILL');
  } catch (_) {
    // Already gone.
  }
}

function startCommand(command, input) {
  const child = spawn('bash', ['-lc', command], {
    cwd: os.homedir(), env: process.env, detached: true,
    stdio: [typeof input === 'string' ? 'pipe' : 'ignore', 'pipe', 'pipe'],
  });
  if (typeof input === 'string') {
    child.stdin.on('error', () => {});
    child.stdin.end(input);
  }
  state.children.add(child);
  child.on('close', () => state.children.delete(child));
  return child;
}

async function agentApi(id) {
  const ext = vscode.extensions.getExtension(id);
  if (!ext) return null;
  return ext.isActive ? ext.exports : ext.activate();
}

const TOKEN_REFUSED = { status: 403, body: { error: "commands run only for this run's token" } };

function tokenAccepted(req) {
  const token = process.env.TD_RIG_EXEC_TOKEN;
  return !token || req.headers['x-velk-exec-token'] === token;
}

function execRequest(body) {
  if (!body || typeof body.command !== 'string') return null;
  const limit = typeof body.timeoutSec === 'number' && body.timeoutSec > 0 ? body.timeoutSec : 60;
  return { command: body.command, limitMs: limit * 1000, input: typeof body.stdin === 'string' ? body.stdin : undefined };
}

const routes = {
  'GET /health': () => ({
    status: 200,
    body: {
      ok: true, extension: 'velk-vscode', version: VERSION, startedAt, detached: state.detached, pid: process.pid,
      capabilities: ['command', 'exec', 'exec-stream', 'tabs', 'tabs-events'],
      verbs: ['command', 'exec', 'exec-stream', 'tabs', 'tabs-events', 'tabs-reveal', 'tabs-close', 'extensions',
        'ai-panels', 'ai-panel-title', 'standdown', 'claude-open-session', 'terminal-tui-list',
        'terminal-tui-dispose'].concat(state.extraVerbs),
    },
  }),

  'POST /standdown': (body) => {
    state.detached = true;
    return { status: 200, body: { ok: true, reason: (body && body.reason) || '' } };
  },

  'GET /tabs': () => ({ status: 200, body: { ok: true, tabs: tabList() } }),

  'GET /tabs/events': (body, req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache', Connection: 'keep-alive' });
    res.write(sseEvent('census', { reason: 'connect', tabs: tabList() }));
    state.streams.add(res);
    // A silent stream looks dead to its reader after a minute: a comment keeps it alive.
    const ping = setInterval(() => res.write(': keep-alive\n\n'), 15000);
    const done = () => {
      clearInterval(ping);
      state.streams.delete(res);
    };
    req.on('close', done);
    res.on('close', done);
    return null;
  },

  'POST /tabs/reveal': async (body) => {
    const found = tabAt(body && body.tid);
    if (!found) return { status: 404, body: { ok: false, error: `no tab at ${body && body.tid}` } };
    if (found.groupIndex >= GROUP_ORDINALS.length) {
      return { status: 400, body: { ok: false, error: 'only the first eight groups can be revealed' } };
    }
    await vscode.commands.executeCommand(`workbench.action.focus${GROUP_ORDINALS[found.groupIndex]}EditorGroup`);
    await vscode.commands.executeCommand('workbench.action.openEditorAtIndex', found.tabIndex);
    const now = tabAt(body.tid);
    const active = !!(now && now.tab.isActive && now.group.isActive);
    return { status: 200, body: { ok: active, tid: body.tid, label: found.tab.label, active } };
  },

  'POST /tabs/close': async (body) => {
    const b = body || {};
    const wanted = [];
    orderedGroups().forEach((group, groupIndex) => {
      group.tabs.forEach((tab, tabIndex) => {
        const d = describeInput(tab.input);
        if (b.tid !== undefined && b.tid !== `g${groupIndex}t${tabIndex}`) return;
        if (b.label !== undefined && b.label !== tab.label) return;
        if (b.kind !== undefined && b.kind !== d.kind) return;
        if (b.group !== undefined && b.group !== groupIndex + 1) return;
        if (b.resource_contains !== undefined && !d.resource.includes(String(b.resource_contains))) return;
        wanted.push(tab);
      });
    });
    if (!wanted.length) return { status: 404, body: { ok: false, closed: 0, error: 'no matching tab' } };
    await vscode.window.tabGroups.close(wanted, true);
    return { status: 200, body: { ok: true, closed: wanted.length } };
  },

  'POST /command': async (body) => {
    if (!body || typeof body.command !== 'string' || !body.command) {
      return { status: 400, body: { ok: false, error: 'command missing' } };
    }
    let args = body.args === undefined || body.args === null ? [] : body.args;
    if (!Array.isArray(args)) args = [args];
    const run = vscode.commands.executeCommand(body.command, ...revive(args));
    if (body.nowait) {
      run.then(undefined, () => {});
      return { status: 200, body: { ok: true, command: body.command, nowait: true } };
    }
    try {
      const result = await run;
      return { status: 200, body: { ok: true, command: body.command, result: plain(result) } };
    } catch (e) {
      return { status: 500, body: { ok: false, command: body.command, error: String((e && e.message) || e) } };
    }
  },

  'GET /extensions': (body, req, res, query) => {
    const describe = (e) => ({ id: e.id, path: e.extensionPath, version: e.packageJSON.version, active: e.isActive });
    const id = query.get('id');
    if (!id) return { status: 200, body: { ok: true, extensions: vscode.extensions.all.map(describe) } };
    const ext = vscode.extensions.getExtension(id);
    if (!ext) return { status: 404, body: { ok: false, error: `${id} is not installed` } };
    return { status: 200, body: Object.assign({ ok: true }, describe(ext)) };
  },

  // The Kimi conversations the restored Kimi tabs showed, in tab order: $TD_RIG_STATE/kimi-restore.json
  // ({"titles": [...]}), else none.
  'GET /ai/kimi-restore': async () => {
    let titles = [];
    try {
      const read = JSON.parse(fs.readFileSync(rigFile('kimi-restore.json'), 'utf8'));
      if (read && Array.isArray(read.titles)) titles = read.titles;
    } catch (_) {
      // no file: nothing to restore
    }
    return { status: 200, body: { ok: true, titles } };
  },

  // Warming the background Codex tabs: the count of Codex tabs it would wake.
  'POST /codex/warm': async () => {
    const warmed = tabList().filter((t) => t.kind === 'codex').length;
    return { status: 200, body: { ok: true, warmed } };
  },

  'GET /ai/panels': async () => {
    const panels = [];
    for (const id of Object.values(AGENT_EXTENSIONS)) {
      const api = await agentApi(id);
      if (api && typeof api.panels === 'function') panels.push(...api.panels());
    }
    return { status: 200, body: { ok: true, panels } };
  },

  // {"type": "kimi", "sid": ..., "name": ...}: the agent's panel showing that session takes the name
  // as its title.
  'POST /ai/panel-title': async (body) => {
    const b = body || {};
    if (typeof b.type !== 'string' || typeof b.sid !== 'string' || !b.sid || typeof b.name !== 'string') {
      return { status: 400, body: { ok: false, error: 'type, sid and name are required' } };
    }
    const id = AGENT_EXTENSIONS[b.type];
    const api = id ? await agentApi(id) : null;
    if (!api || typeof api.retitle !== 'function') {
      return { status: 404, body: { ok: false, error: `no ${b.type} extension` } };
    }
    const renamed = api.retitle(b.sid, b.name.trim());
    if (!renamed) return { status: 404, body: { ok: false, error: `no ${b.type} panel shows session ${b.sid}` } };
    return { status: 200, body: { ok: true, type: b.type, sid: b.sid, name: b.name.trim(), panels: renamed } };
  },

  // {"sessionId": ...}: Claude Code opens that conversation in a new tab, which reads the
  // conversation's title from its transcript as the agent does on every open.
  'POST /claude/open-session': async (body) => {
    const sid = body && typeof body.sessionId === 'string' ? body.sessionId : '';
    if (!sid) return { status: 400, body: { ok: false, error: 'sessionId is required' } };
    const api = await agentApi(AGENT_EXTENSIONS.claude);
    if (!api || typeof api.openSession !== 'function') {
      return { status: 404, body: { ok: false, error: 'no claude extension' } };
    }
    return { status: 200, body: { ok: true, sessionId: sid, title: api.openSession(sid) } };
  },

  'POST /exec': (body, req) => {
    if (!tokenAccepted(req)) return TOKEN_REFUSED;
    const r = execRequest(body);
    if (!r) return { status: 400, body: { error: 'command missing' } };
    return new Promise((resolve) => {
      const child = startCommand(r.command, r.input);
      const out = { stdout: '', stderr: '' };
      const full = { stdout: 0, stderr: 0 };
      for (const name of ['stdout', 'stderr']) {
        const decoder = new StringDecoder('utf8');
        child[name].on('data', (chunk) => {
          const text = decoder.write(chunk);
          full[name] += text.length;
          if (out[name].length < OUTPUT_CAP) out[name] += text.slice(0, OUTPUT_CAP - out[name].length);
        });
      }
      let timedOut = false;
      const timer = setTimeout(() => {
        timedOut = true;
        killGroup(child);
      }, r.limitMs);
      child.on('close', (code) => {
        clearTimeout(timer);
        resolve({
          status: 200,
          body: {
            stdout: out.stdout, stderr: out.stderr, exitCode: timedOut ? null : code, timedOut,
            truncated: full.stdout > OUTPUT_CAP || full.stderr > OUTPUT_CAP,
          },
        });
      });
      child.on('error', (e) => {
        clearTimeout(timer);
        resolve({ status: 200, body: { stdout: '', stderr: String(e.message), exitCode: 127, timedOut: false, truncated: false } });
      });
    });
  },

  'POST /exec/stream': (body, req, res) => {
    if (!tokenAccepted(req)) return TOKEN_REFUSED;
    const r = execRequest(body);
    if (!r) return { status: 400, body: { error: 'command missing' } };
    const child = startCommand(r.command);
    res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache', Connection: 'close' });
    for (const name of ['stdout', 'stderr']) {
      const decoder = new StringDecoder('utf8');
      child[name].on('data', (chunk) => {
        const text = decoder.write(chunk);
        if (text) res.write(sseEvent(name, text));
      });
    }
    let timedOut = false;
    const timer = setTimeout(() => {
      timedOut = true;
      killGroup(child);
    }, r.limitMs);
    res.on('close', () => killGroup(child));
    child.on('close', (code) => {
      clearTimeout(timer);
      res.end(sseEvent('exit', { exitCode: timedOut ? null : code, timedOut }));
    });
    return null;
  },

  // ---- terminals: every terminal of the window with an id of its own; dispose ends it at once,
  // without the editor's question about running processes.
  'GET /terminal/tui/list': async () => {
    const terminals = [];
    for (const terminal of vscode.window.terminals) {
      terminals.push({ id: terminalId(terminal), name: terminal.name, pid: (await terminal.processId) || null });
    }
    return { status: 200, body: { ok: true, terminals } };
  },

  'POST /terminal/tui/dispose': (body) => {
    const id = body && typeof body.id === 'string' ? body.id : '';
    const terminal = vscode.window.terminals.find((t) => terminalId(t) === id);
    if (!terminal) return { status: 404, body: { ok: false, disposed: false, error: `no terminal ${id}` } };
    terminal.dispose();
    return { status: 200, body: { ok: true, disposed: true, id } };
  },

  // User settings changed through the editor itself: it takes them at once, while an edit of
  // settings.json on disk is not read again by this code-server. A null value removes the key.
  'POST /__rig/settings': async (body) => {
    const settings = body && typeof body.settings === 'object' && body.settings ? body.settings : null;
    if (!settings) return { status: 400, body: { ok: false, error: 'settings missing' } };
    const config = () => vscode.workspace.getConfiguration();
    for (const [key, value] of Object.entries(settings)) {
      await config().update(key, value === null ? undefined : value, vscode.ConfigurationTarget.Global);
    }
    const now = {};
    for (const key of Object.keys(settings)) now[key] = plain(config().inspect(key)?.globalValue ?? null);
    return { status: 200, body: { ok: true, settings: now } };
  },

  'POST /__rig/behave': (body) => {
    if (!body || typeof body.path !== 'string') {
      state.behaviour.clear();
      state.detached = false;
      return { status: 200, body: { ok: true, cleared: 'all' } };
    }
    const { path: which, ...how } = body;
    if (Object.keys(how).length) state.behaviour.set(which, how);
    else state.behaviour.delete(which);
    return { status: 200, body: { ok: true } };
  },
};

// ---- the tab stream's other events: Claude sessions and the Codex warm-up ------------------

// Route modules beside this file (routes/*.js), each a function of the shared helpers that answers
// more routes: the stand-ins of separate features stay in files of their own.
function loadRouteModules() {
  const folder = path.join(__dirname, 'routes');
  if (!fs.existsSync(folder)) return;
  const helpers = { vscode, state, rigFile, writeWhole, tabList, tabAt, agentKind, codexSession, revive, plain,
    broadcast, tabsChanged, startCommand, agentApi, execRequest, routes };
  for (const name of fs.readdirSync(folder).sort()) {
    if (name.endsWith('.js')) Object.assign(routes, require(path.join(folder, name))(helpers));
  }
}

function broadcast(name, data) {
  const text = sseEvent(name, data);
  for (const res of state.streams) res.write(text);
}

// A Claude Code session that starts shows up as ~/.claude/sessions/<pid>.json (the Claude
// stand-in writes it); each new one goes out once as a `claude-session` event.
const seenClaudeSessions = new Set();
function watchClaudeSessions() {
  const dir = path.join(os.homedir(), '.claude', 'sessions');
  const tick = () => {
    let names = [];
    try {
      names = fs.readdirSync(dir).filter((n) => n.endsWith('.json'));
    } catch (_) {
      return;
    }
    for (const name of names) {
      let doc = null;
      try {
        doc = JSON.parse(fs.readFileSync(path.join(dir, name), 'utf8'));
      } catch (_) {
        continue;
      }
      const sid = doc && typeof doc.sessionId === 'string' ? doc.sessionId : '';
      if (!sid || seenClaudeSessions.has(sid)) continue;
      seenClaudeSessions.add(sid);
      const cwd = typeof doc.cwd === 'string' ? doc.cwd : os.homedir();
      const project = cwd.replace(/[^A-Za-z0-9]/g, '-');
      broadcast('claude-session', {
        sessionId: sid, cwd, source: 'startup',
        transcriptPath: path.join(os.homedir(), '.claude', 'projects', project, `${sid}.jsonl`),
      });
    }
  };
  const timer = setInterval(tick, 500);
  return { dispose: () => clearInterval(timer) };
}

Object.assign(routes, {
  // Shows every Codex tab that is not in front for a moment (`eachMs`, 1500 by default) so that
  // its renderer starts, then puts the tab that was in front back; progress goes out on the
  // stream as `codex-warm` events.
  'POST /codex/warm': (body) => {
    const eachMs = body && typeof body.eachMs === 'number' && body.eachMs >= 0 ? body.eachMs : 1500;
    const rows = tabList();
    const front = rows.find((t) => t.active && t.isActiveGroup);
    const codex = rows.filter((t) => t.kind === 'codex' && !(t.active && t.isActiveGroup));
    const labels = codex.map((t) => t.label);
    broadcast('codex-warm', { phase: 'start', count: codex.length, tabs: labels });
    const started = Date.now();
    (async () => {
      for (const t of codex) {
        await routes['POST /tabs/reveal']({ tid: `g${t.groupIndex}t${t.tabIndex}` });
        await new Promise((r) => setTimeout(r, eachMs));
      }
      if (front) await routes['POST /tabs/reveal']({ tid: `g${front.groupIndex}t${front.tabIndex}` });
      broadcast('codex-warm', { phase: 'done', count: codex.length, tabs: labels, ms: Date.now() - started });
    })().catch(() => {});
    return { status: 200, body: { ok: true, count: codex.length, tabs: labels } };
  },
});

function behaviourFor(pathname) {
  if (pathname.startsWith('/__rig/')) return undefined;
  return state.behaviour.get(pathname) || state.behaviour.get('*');
}

async function serve(req, res) {
  const url = new URL(req.url, 'http://127.0.0.1');
  const chunks = [];
  let size = 0;
  for await (const chunk of req) {
    size += chunk.length;
    if (size > BODY_LIMIT) return send(res, 413, { ok: false, error: 'body too large' });
    chunks.push(chunk);
  }
  const raw = Buffer.concat(chunks).toString('utf8');
  let body = null;
  if (raw) {
    try {
      body = JSON.parse(raw);
    } catch (_) {
      record(req.method, url.pathname, url.search, raw);
      return send(res, 400, { ok: false, error: 'body is not JSON' });
    }
  }
  record(req.method, url.pathname, url.search, body);

  const behave = behaviourFor(url.pathname);
  if (behave) {
    if (behave.hang) return; // accepted, never answered (the socket closes when the host stops)
    if (behave.delay) await new Promise((r) => setTimeout(r, Number(behave.delay) * 1000));
    // {"path": "/command", "commands": {NAME: {"status", "body"}}} answers those commands so, the rest as usual.
    const own = behave.commands && body && typeof body.command === 'string' ? behave.commands[body.command] : undefined;
    if (own) {
      const text = typeof own.body === 'string' ? own.body : JSON.stringify(own.body === undefined ? {} : own.body);
      return send(res, Number(own.status || 200), text);
    }
    if ('status' in behave || 'body' in behave) {
      const text = typeof behave.body === 'string' ? behave.body : JSON.stringify(behave.body === undefined ? {} : behave.body);
      return send(res, Number(behave.status || 200), text);
    }
  }
  const handler = routes[`${req.method} ${url.pathname}`];
  if (!handler) return send(res, 404, { ok: false, error: `no route ${req.method} ${url.pathname}` });
  const answer = await handler(body, req, res, url.searchParams);
  if (answer) send(res, answer.status, answer.body);
}

function listen(ports, index, done) {
  if (index >= ports.length) return done(null);
  const server = http.createServer((req, res) => {
    serve(req, res).catch((e) => {
      if (!res.headersSent) send(res, 500, { ok: false, error: String((e && e.message) || e) });
      else res.end();
    });
  });
  server.once('error', () => listen(ports, index + 1, done));
  server.listen(ports[index], '127.0.0.1', () => done(server));
}

function activate(context) {
  loadRouteModules();
  context.subscriptions.push(vscode.window.tabGroups.onDidChangeTabs(() => tabsChanged('tabs')));
  context.subscriptions.push(vscode.window.tabGroups.onDidChangeTabGroups(() => tabsChanged('groups')));
  context.subscriptions.push(watchClaudeSessions());
  listen(candidatePorts(), 0, (server) => {
    if (!server) {
      console.error('velk-vscode: none of the ports could be listened on');
      return;
    }
    state.server = server;
    const port = server.address().port;
    writeWhole(path.join(os.homedir(), '.local/share/velk-vscode/port.json'),
      JSON.stringify({ port, pid: process.pid, startedAt }) + '\n');
  });
}

function deactivate() {
  state.stopping = true;
  for (const child of state.children) killGroup(child);
  for (const res of state.streams) res.end();
  if (state.server) state.server.close();
}

module.exports = { activate, deactivate };
