'use strict';
// Codex's editor side as the desktop application reads it: conversations open in the custom
// editor "chatgpt.conversationEditor" on openai-codex:// addresses ("route/<id>" or
// "route/local/<id>" for a conversation, "route/extension/panel/new?..." for a new one), so the
// tab's resource name is the conversation id or "new"; the composer carries the conversation id
// in data-above-composer-conversation-id (the state's "conversation" first), and its send button
// is a small unlabelled round button. /ai/panels reports that id as the panel's session. A new
// panel's first prompt starts a conversation, which a panel opened with a "velk=" or "nonce=" query
// also gets written to its panel-binding file, as the Codex integration does.
//
// Its backend is bin/codex (the stand-in app-server), which the velk/codex runtime starts; the
// package comes in two versions so that a newer one can be installed while the older one's backend
// runs. Codex.log lies in the extension's logUri, as the editor gives it. On demand, a
// conversation fails to start: the state's "could_not_start" lists conversation ids whose first
// tab (in this extension host) shows Codex's start-up error, raises the "Codex could not start"
// notification and logs the renderer time-out; a later tab of the same conversation starts. The
// command chatgpt.rig.log appends a line of the test's to Codex.log; chatgpt.rig.startBackend
// starts this version's backend through the runtime launcher, as Codex does when it finds none.

const vscode = require('vscode');
const crypto = require('crypto');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { execFile } = require('child_process');
const { create, messagesHtml, escapeHtml } = require('./agent_stand_in');

function conversationOf(uri) {
  if (uri.authority !== 'route') return '';
  const m = /^\/(?:local\/)?([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})$/i.exec(uri.path);
  return m ? m[1].toLowerCase() : '';
}

function conversationShown(entry, s) {
  return typeof s.conversation === 'string' ? s.conversation : entry.conversation;
}

// The route of a new panel pinned by its query ("/extension/panel/new?velk=..."), as the Codex
// integration keys its panel bindings; empty for every other address.
function panelRoute(uri) {
  if (uri.authority !== 'route' || uri.path !== '/extension/panel/new' || !uri.query) return '';
  let query = uri.query;
  try {
    query = decodeURIComponent(query);
  } catch (_) {
    // Left as it is: a malformed escape is no pin the integration would decode either.
  }
  return `/extension/panel/new?${query}`;
}

// The panel-binding file the Codex integration keeps for a new panel once its conversation exists:
// <bindings>/<sha256 of the Codex home>/<sha256 of the route>.json = {"route", "threadId"}.
function writePanelBinding(route, threadId) {
  const folder = process.env.VELK_CODEX_BINDINGS_DIR
    || path.join(os.homedir(), '.local/state/velk/codex-integration/panel-bindings');
  const home = process.env.CODEX_HOME || path.join(os.homedir(), '.codex');
  let real = path.resolve(home);
  try {
    real = fs.realpathSync(home);
  } catch (_) {
    // A Codex home not made yet is named as it is spelled.
  }
  const sha = (text) => crypto.createHash('sha256').update(text, 'utf8').digest('hex');
  const dir = path.join(folder, sha(real));
  fs.mkdirSync(dir, { recursive: true });
  const file = path.join(dir, `${sha(route)}.json`);
  fs.writeFileSync(`${file}.tmp`, JSON.stringify({ route, threadId }));
  fs.renameSync(`${file}.tmp`, file);
}

// A new panel's first prompt starts its conversation: the composer shows the id from then on and
// the panel's binding names it. The page is drawn anew for that, with what it had shown of the
// prompt (the echo, or the failure) kept.
function onSend(entry, text, s) {
  if (conversationShown(entry, s)) return;
  entry.conversation = crypto.randomUUID();
  if (entry.route) writePanelBinding(entry.route, entry.conversation);
  if (s.fail_after_send === true) entry.shown = [{ text: 'The request failed.', cls: 'rig-error' }];
  else if (s.echo === true) entry.shown = [{ text, cls: 'rig-sent' }];
  agent.rerender(entry);
}

// The first-run walk a fresh Codex shows before its first conversation: three pages, each moved
// on by its last button ("onboarding" screen; the page a panel is on is its own, so each panel
// walks it once). The earlier buttons of a page are decoys that move nothing.
const ONBOARDING = [
  { text: 'Codex in your IDE', buttons: ['Skip', 'Next'] },
  { text: 'Decide how much autonomy you want to grant', buttons: ['Back', 'Next'] },
  { text: 'Codex can make mistakes. Powered by your ChatGPT account', buttons: ['Back', 'Continue'] },
];

function onboardingHtml(step) {
  const page = ONBOARDING[Math.min(step, ONBOARDING.length - 1)];
  const buttons = page.buttons.map((label, i) => {
    const last = i === page.buttons.length - 1;
    return `<button class="btn" style="min-width:60px;min-height:24px"${last ? ' data-rig-click="onboarding-forward"' : ''}>${escapeHtml(label)}</button>`;
  }).join(' ');
  return `<div class="p-4 onboarding" data-rig-onboarding="${step}"><h2>${escapeHtml(page.text)}</h2><div>${buttons}</div></div>`;
}

function onClick(entry, what) {
  if (what !== 'onboarding-forward') return;
  const step = (entry.override && typeof entry.override.onboarding === 'number' ? entry.override.onboarding : 0) + 1;
  entry.override = step < ONBOARDING.length ? { screen: 'onboarding', onboarding: step } : { screen: 'chat' };
  agent.rerender(entry);
}

// Codex's recent chats: a button whose label says so and a dialog of the state's "history" titles
// that, like Codex's own, opens on pointer events only. Shown only when the state has a history.
function historyHtml(s) {
  if (!Array.isArray(s.history)) return '';
  const rows = s.history.filter((t) => typeof t === 'string')
    .map((t) => `<div class="cursor-interaction px-2" role="option" data-rig-history-row>${escapeHtml(t)}</div>`).join('');
  return `<button class="size-7" aria-label="Show recent chats" data-rig-history>☰</button>
<div role="dialog" data-rig-history-list style="display:none">${rows}</div>`;
}

let codexLog = '';
const failedOnce = new Set();

// A line as the extension's logger writes it: local time stamp, level, text.
function logLine(level, text) {
  if (!codexLog) return;
  const d = new Date();
  const two = (n) => String(n).padStart(2, '0');
  const stamp = `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}.${String(d.getMilliseconds()).padStart(3, '0')}`;
  try {
    fs.mkdirSync(path.dirname(codexLog), { recursive: true });
    fs.appendFileSync(codexLog, `${stamp} [${level}] ${text}\n`);
  } catch (e) {
    console.error(`codex stand-in: writing Codex.log failed: ${e}`);
  }
}

// The first tab of a conversation the state names fails to start.
function failsToStart(conversation) {
  const s = agent.fileStateNow();
  if (!conversation || !Array.isArray(s.could_not_start) || !s.could_not_start.includes(conversation)) return false;
  if (failedOnce.has(conversation)) return false;
  failedOnce.add(conversation);
  logLine('error', `[CodexWebviewProvider] Fatal error: renderer_ready_timeout for ${conversation}`);
  vscode.window.showErrorMessage('Codex could not start: its view did not answer in time.');
  return true;
}

function screen(name, s, entry) {
  if (entry.failed) return '<div class="p-4"><h2>Codex could not start</h2><p>Codex could not start its user interface. Reload the window to try again.</p></div>';
  if (name === 'onboarding') return onboardingHtml(typeof s.onboarding === 'number' ? s.onboarding : 0);
  if (name === 'loading') return '<div class="p-4 text-sm">Loading Codex…</div>';
  if (name === 'signin') return '<div class="p-4"><p>Sign in with ChatGPT to use Codex</p><button class="btn-primary">Sign in with ChatGPT</button></div>';
  const busy = name === 'busy';
  const conversation = conversationShown(entry, s);
  const convAttr = conversation ? ` data-above-composer-conversation-id="${escapeHtml(conversation)}"` : '';
  const control = busy
    ? '<button class="size-7 rounded-full bg-token-foreground" title="Stop" style="width:28px;height:28px" data-rig-stop>■</button>'
    : '<button class="size-7 rounded-full bg-token-foreground" style="width:28px;height:28px" data-rig-send>↑</button>';
  const status = busy ? '<div class="text-sm">Working…</div>' : '';
  return `${historyHtml(s)}${messagesHtml(s, 'thread-items', entry.shown || [])}${status}
<div class="composer rounded-3xl border"${convAttr}>
  <div class="ProseMirror" contenteditable="true" role="textbox" aria-label="Ask Codex anything, @ to add files, / for commands" data-rig-composer></div>
  <div class="flex justify-end">${control}</div>
</div>`;
}

const agent = create({
  agent: 'codex', viewType: 'chatgpt.conversationEditor', title: 'Codex', screen,
  sessionOf: (entry, s) => conversationShown(entry, s) || null, onClick, onSend,
});

function activate(context) {
  codexLog = path.join(context.logUri.fsPath, 'Codex.log');
  logLine('info', `Codex ${context.extension.packageJSON.version} activated (rig stand-in)`);
  return agent.activate(context, () => {
    context.subscriptions.push(
      vscode.commands.registerCommand('chatgpt.rig.log', (text, level) => {
        logLine(typeof level === 'string' ? level : 'info', String(text));
        return codexLog;
      }),
      vscode.commands.registerCommand('chatgpt.rig.startBackend', () => new Promise((resolve) => {
        const version = context.extension.packageJSON.version;
        const native = path.join(context.extensionPath, 'bin', `openai.chatgpt-${version}-linux-x64`, 'codex');
        const launcher = path.join(os.homedir(), '.local', 'bin', 'velk-codex-runtime');
        execFile(launcher, ['app-server'], { env: Object.assign({}, process.env, { VELK_CODEX_NATIVE: native }), timeout: 30000 },
          (error, stdout, stderr) => resolve({ ok: !error, native, output: `${stdout}${stderr}` }));
      })),
      vscode.window.registerCustomEditorProvider('chatgpt.conversationEditor', {
        openCustomDocument: (uri) => ({ uri, dispose: () => {} }),
        resolveCustomEditor: (document, panel) => {
          const conversation = conversationOf(document.uri);
          agent.adopt(panel, { conversation, route: panelRoute(document.uri), defaultTitle: 'Codex',
            failed: failsToStart(conversation) });
        },
      }, { webviewOptions: { retainContextWhenHidden: true }, supportsMultipleEditorsPerDocument: false }),
      agent.command('chatgpt.newCodexPanel', () => {
        const nonce = crypto.randomBytes(8).toString('hex');
        return vscode.commands.executeCommand('vscode.openWith',
          vscode.Uri.parse(`openai-codex://route/extension/panel/new?nonce=${nonce}`), 'chatgpt.conversationEditor',
          { preview: false });
      }),
    );
  });
}

module.exports = { activate, deactivate: () => {} };
