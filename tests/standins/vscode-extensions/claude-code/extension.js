'use strict';
// Claude Code's editor side as the desktop application reads it: the commands that open and
// focus a chat tab, and a chat page whose composer, send button, Stop button and remote-control
// banner carry the markup of the real panel (CSS-module class names with a hash); the sign-in
// screens; the "Claude Code: Open" button of the editors' title bars and the activity-bar view
// with its "+ New session" button.
//
// A submitted prompt goes into the panel's conversation as Claude Code keeps it on disk:
//   ~/.claude/projects/<working folder, every other character than letters and digits a "-">/<sid>.jsonl
//     a user line, an assistant line (the state's "reply", else "Done.") and an "ai-title" line
//     (the state's "ai_title", else the first prompt's first 60 characters);
//   ~/.claude/sessions/<pid>.json: {"pid", "sessionId", "cwd", "startedAt", "kind": "interactive"}
//     of a helper process that lives as long as the panel;
//   ~/.claude/daemon/roster.json: {"agents": [{"sessionId", "name", "kind", "pid"}]} of every open
//     panel with a session ("name" from the state's "agent_name", else "claude-<panel ordinal>").

const vscode = require('vscode');
const { spawn } = require('child_process');
const crypto = require('crypto');
const fs = require('fs');
const path = require('path');
const { create, escapeHtml, messagesHtml, homeFile, writeWhole, workFolder } = require('./agent_stand_in');

// The state's "card" ({"questions": [...]}) as a question card above the composer, until the panel
// submitted that card.
function cardHtml(s, entry) {
  if (!s.card || typeof s.card !== 'object') return '';
  const text = JSON.stringify(s.card);
  if (entry && entry.cardDone === text) return '';
  return `<div class="cardHolder_Cq7d2" data-rig-card="${escapeHtml(text)}"></div>`;
}

// The sign-in screens: the choice of account kind, the page shown once the subscription button
// was pressed (the consent address in a field, as the extension shows it), and a chat whose last
// request failed with an expired token.
const SIGNIN_LABEL = 'Claude.ai Subscription';
const CONSOLE_LABEL = 'Anthropic Console';
const RIG_OAUTH_URL = 'https://claude.ai/oauth/authorize?code=true&client_id=rig-client&response_type=code&state=rig-state';

function signinScreen(name, s, entry) {
  if (name === 'signin-buttons') {
    return `<div class="login_Cq7d2"><p>How do you want to log in?</p>
<button class="loginButton_Cq7d2" data-rig-click="subscription">${SIGNIN_LABEL}</button>
<button class="loginButton_Cq7d2" data-rig-click="console">${CONSOLE_LABEL}</button></div>`;
  }
  if (name === 'continue-in-browser') {
    const url = typeof s.oauth_url === 'string' ? s.oauth_url : RIG_OAUTH_URL;
    return `<div class="login_Cq7d2"><p>Continue in browser</p>
<p>A browser window opened to sign you in. If it did not, open this address. Paste the authorization code here if asked.</p>
<input class="oauthUrl_Cq7d2" readonly value="${escapeHtml(url)}"><input class="codeInput_Cq7d2" placeholder="Code"></div>`;
  }
  if (name === 'auth-401') {
    return `<div class="error_Cq7d2">Failed to authenticate. API Error: 401 {"type":"error","error":{"type":"authentication_error","message":"Invalid authentication credentials"}}</div>
${screen('chat', s, entry)}`;
  }
  return null;
}

// Claude Code's session history: the "Session history" button and a list of past conversations
// (the state's "history" titles) as sessionItem_ rows; a picked row is reported to the extension.
// Shown only when the state has a history, so the other tests' page stays as it was.
function historyHtml(s) {
  if (!Array.isArray(s.history)) return '';
  const rows = s.history.filter((t) => typeof t === 'string')
    .map((t) => `<button class="sessionItem_Cq7d2" data-rig-history-row><span>${escapeHtml(t)}</span></button>`).join('');
  return `<button class="historyButton_Cq7d2" aria-label="Session history" data-rig-history>⟲</button>
<div class="sessionList_Cq7d2" data-rig-history-list style="display:none">${rows}</div>`;
}

function screen(name, s, entry) {
  const signin = signinScreen(name, s, entry);
  if (signin !== null) return signin;
  if (name === 'loading') return '<div class="loading_Cq7d2">Loading Claude Code…</div>';
  if (name === 'signin') {
    return '<div class="login_Cq7d2"><p>Sign in to use Claude Code</p><button class="loginButton_Cq7d2">Sign in</button></div>';
  }
  const busy = name === 'busy';
  const banner = name === 'remote' ? '<div class="remoteBanner_Cq7d2">Remote control is active</div>' : '';
  const spinner = busy ? '<div class="spinner_Cq7d2">Thinking…</div>' : '';
  const control = busy
    ? '<button class="stopButton_Cq7d2" aria-label="Stop" title="Stop" data-rig-stop>■</button>'
    : '<button class="sendButton_Cq7d2" type="submit" aria-label="Send message" data-permission-mode="default" data-rig-send>↑</button>';
  return `${historyHtml(s)}${messagesHtml(s, 'messages_Cq7d2')}${remoteControlHtml(entry)}${banner}${spinner}${cardHtml(s, entry)}
<form class="inputContainer_Cq7d2 rounded-lg">
  <div class="messageInput_Cq7d2" role="textbox" aria-label="Message input" contenteditable="true" data-rig-composer></div>
  <div class="inputFooter_Cq7d2">${control}</div>
</form>`;
}

function transcriptLine(type, sid, extra) {
  return JSON.stringify(Object.assign({
    type, sessionId: sid, cwd: workFolder(), timestamp: new Date().toISOString(), uuid: crypto.randomUUID(),
  }, extra)) + '\n';
}

function textMessage(role, text) {
  return { message: { role, content: [{ type: 'text', text }] } };
}

function writeRoster() {
  const agents = [];
  agent.openEntries().forEach((entry, at) => {
    const s = agent.stateFor(entry);
    const sid = agent.sessionOf(entry, s);
    if (!sid || !entry.helper) return;
    const name = typeof s.agent_name === 'string' && s.agent_name ? s.agent_name : `claude-${at + 1}`;
    agents.push({ sessionId: sid, name, kind: 'interactive', pid: entry.helper.pid });
  });
  writeWhole(homeFile('.claude', 'daemon', 'roster.json'), JSON.stringify({ agents }, null, 2) + '\n');
}

function onSend(entry, text, s) {
  if (isRemoteControlCommand(text)) {
    onRemoteControl(entry, s);
    return;
  }
  const sid = agent.sessionOf(entry, s);
  const project = workFolder().replace(/[^A-Za-z0-9]/g, '-');
  const transcript = homeFile('.claude', 'projects', project, `${sid}.jsonl`);
  fs.mkdirSync(path.dirname(transcript), { recursive: true });
  if (entry.firstPrompt === undefined) entry.firstPrompt = text;
  const title = typeof s.ai_title === 'string' && s.ai_title ? s.ai_title : entry.firstPrompt.slice(0, 60);
  const reply = typeof s.reply === 'string' ? s.reply : 'Done.';
  fs.appendFileSync(transcript, transcriptLine('user', sid, textMessage('user', text)) +
    transcriptLine('assistant', sid, textMessage('assistant', reply)) +
    JSON.stringify({ type: 'ai-title', sessionId: sid, aiTitle: title }) + '\n');
  if (!entry.helper) {
    // The agent's process for this conversation, as long as the panel stays open.
    entry.helper = spawn('sleep', ['infinity'], { stdio: 'ignore' });
    entry.helper.on('error', () => {});
  }
  entry.sessionFile = homeFile('.claude', 'sessions', `${entry.helper.pid}.json`);
  writeWhole(entry.sessionFile, JSON.stringify({
    pid: entry.helper.pid, sessionId: sid, cwd: workFolder(), startedAt: Date.now(), kind: 'interactive',
  }) + '\n');
  writeRoster();
}

function onClose(entry) {
  if (entry.helper) entry.helper.kill('SIGKILL');
  if (entry.sessionFile) fs.rmSync(entry.sessionFile, { force: true });
  entry.helper = undefined;
  try {
    writeRoster();
  } catch (_) {
    // A HOME being emptied between tests loses only the roster.
  }
}

// ---- Remote Control: the "/remote-control" slash command toggles the panel's Remote Control
// session instead of starting a turn. Each toggle leaves a status line above the composer, the
// newest last: "Remote Control active · <link>" (a fresh https://claude.ai/code/session_… link per
// session) or "Remote Control disconnected".
function isRemoteControlCommand(text) {
  return /^\/remote-control(\s|$)/.test(String(text).trim());
}

function remoteControlHtml(entry) {
  if (!entry || !entry.rcLines) return '';
  return entry.rcLines.map((line) => `<p class="rcStatus_Cq7d2">${escapeHtml(line)}</p>`).join('');
}

function onRemoteControl(entry, s) {
  entry.rcOn = !entry.rcOn;
  if (entry.rcOn) entry.rcLink = `https://claude.ai/code/session_${crypto.randomBytes(12).toString('base64url')}`;
  entry.rcLines = (entry.rcLines || []).concat(entry.rcOn ? `Remote Control active \u00b7 ${entry.rcLink}` : 'Remote Control disconnected');
  // The page shows the new line at once, the way the panel answers a slash command.
  const name = typeof s.screen === 'string' ? s.screen : 'chat';
  if (name !== 'chat' && name !== 'busy' && name !== 'remote') return;
  const flags = { echo: s.echo === true, swallow_first_send: s.swallow_first_send === true, fail_after_send: s.fail_after_send === true };
  entry.panel.webview.postMessage({ type: 'screen', title: entry.panel.title, html: screen(name, s, entry), flags });
}


// The subscription button moves its page on to the browser hand-off, as the extension does.
function onClick(entry, what) {
  if (what !== 'subscription') return;
  entry.override = { screen: 'continue-in-browser' };
  agent.rerender(entry);
}

const agent = create({ agent: 'claude', viewType: 'claudeVSCodePanel', title: 'Claude Code', screen, onSend, onClose, onClick });

// The levers that open a chat: a command named in the state's "inert" list is accepted (and
// logged) but opens nothing, so a test can make the desktop fall through to the next lever.
// "retain": false opens panels whose page is dropped while they are in the background.
function lever(name, fn) {
  return agent.command(name, (...args) => {
    const s = agent.fileStateNow();
    if (Array.isArray(s.inert) && s.inert.indexOf(name) >= 0) return undefined;
    // "inert_first": {command: n} swallows the first n calls of the command since the state was
    // reset (counted in the command log, which this call has just joined).
    if (s.inert_first && typeof s.inert_first[name] === 'number' && callsSoFar(name) <= s.inert_first[name]) return undefined;
    return fn(...args);
  });
}

function callsSoFar(name) {
  const dir = process.env.TD_RIG_STATE || '';
  if (!dir) return 0;
  let text = '';
  try {
    text = fs.readFileSync(path.join(dir, 'claude-commands.jsonl'), 'utf8');
  } catch (_) {
    return 0;
  }
  return text.split('\n').filter((line) => {
    try {
      return JSON.parse(line).command === name;
    } catch (_) {
      return false;
    }
  }).length;
}

function panelOptions(extra) {
  const retain = agent.fileStateNow().retain !== false;
  return Object.assign(retain ? {} : { retain: false }, extra || {});
}

// The side bar view behind the activity-bar icon: a "+ New session" button that opens a chat.
function sidebarHtml(nonce) {
  return `<!DOCTYPE html><html lang="en"><head><meta charset="utf-8">
<meta http-equiv="Content-Security-Policy" content="default-src 'none'; style-src 'unsafe-inline'; script-src 'nonce-${nonce}';">
</head><body><button class="newSession_Cq7d2">+ New session</button>
<script nonce="${nonce}">
const vscode = acquireVsCodeApi();
document.querySelector('button').addEventListener('click', () => vscode.postMessage({ type: 'new-session' }));
</script></body></html>`;
}

function sidebarProvider() {
  return {
    resolveWebviewView(view) {
      view.webview.options = { enableScripts: true };
      view.webview.html = sidebarHtml(crypto.randomBytes(16).toString('hex'));
      view.webview.onDidReceiveMessage((m) => {
        if (!m || m.type !== 'new-session') return;
        vscode.commands.executeCommand('claude-vscode.sidebar.newSession');
      });
    },
  };
}

// The newest title a transcript holds: its latest "custom-title" record, else its latest
// "ai-title"; null when there is no transcript or no title.
function transcriptTitle(sid) {
  const projects = homeFile('.claude', 'projects');
  let folders = [];
  try {
    folders = fs.readdirSync(projects);
  } catch (_) {
    return null;
  }
  for (const folder of folders) {
    let text = '';
    try {
      text = fs.readFileSync(path.join(projects, folder, `${sid}.jsonl`), 'utf8');
    } catch (_) {
      continue;
    }
    let custom = null;
    let ai = null;
    for (const line of text.split('\n')) {
      let record = null;
      try { record = JSON.parse(line); } catch (_) { continue; }
      if (record && record.type === 'custom-title' && typeof record.customTitle === 'string') custom = record.customTitle;
      if (record && record.type === 'ai-title' && typeof record.aiTitle === 'string') ai = record.aiTitle;
    }
    return custom || ai;
  }
  return null;
}

// Opens a conversation by its session id in a new tab, titled as its transcript says. Answers the title.
function openSession(sid) {
  const title = transcriptTitle(sid);
  agent.openPanel({ session: sid, renamed: title || undefined });
  return title;
}

function activate(context) {
  const api = agent.activate(context, () => {
    context.subscriptions.push(
      // Arguments as the desktop sends them: [anything, "message to prefill"].
      lever('claude-vscode.editor.open', (_, message) => {
        agent.openPanel(panelOptions({ prefill: typeof message === 'string' ? message : undefined }));
      }),
      lever('claude-vscode.newConversation', () => {
        agent.openPanel(panelOptions());
      }),
      lever('claude-vscode.focus', () => {
        const last = agent.latest();
        if (last) last.panel.reveal(undefined, false);
        else agent.openPanel(panelOptions());
      }),
      // The "Claude Code: Open" button of every editor's title bar.
      lever('claude-vscode.editorTitle.open', () => {
        agent.openPanel(panelOptions());
      }),
      lever('claude-vscode.sidebar.newSession', () => {
        agent.openPanel(panelOptions());
      }),
      vscode.window.registerWebviewViewProvider('claudeVSCodeSidebar', sidebarProvider()),
    );
  });
  api.openSession = openSession;
  return api;
}

function deactivate() {
  for (const entry of agent.openEntries()) if (entry.helper) entry.helper.kill('SIGKILL');
}

module.exports = { activate, deactivate };
