'use strict';
// Claude Code's editor side as the desktop application reads it: the commands that open and
// focus a chat tab, and a chat page whose composer, send button, Stop button and remote-control
// banner carry the markup of the real panel (CSS-module class names with a hash).
//
// A submitted prompt goes into the panel's conversation as Claude Code keeps it on disk:
//   ~/.claude/projects/<working folder, every other character than letters and digits a "-">/<sid>.jsonl
//     a user line, an assistant line (the state's "reply", else "Done.") and an "ai-title" line
//     (the state's "ai_title", else the first prompt's first 60 characters);
//   ~/.claude/sessions/<pid>.json: {"pid", "sessionId", "cwd", "startedAt", "kind": "interactive"}
//     of a helper process that lives as long as the panel;
//   ~/.claude/daemon/roster.json: {"agents": [{"sessionId", "name", "kind", "pid"}]} of every open
//     panel with a session ("name" from the state's "agent_name", else "claude-<panel ordinal>").

const { spawn } = require('child_process');
const crypto = require('crypto');
const fs = require('fs');
const path = require('path');
const { create, messagesHtml, homeFile, writeWhole, workFolder } = require('./agent_stand_in');

function screen(name, s) {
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
  return `${messagesHtml(s, 'messages_Cq7d2')}${banner}${spinner}
<div class="inputContainer_Cq7d2 rounded-lg">
  <div class="messageInput_Cq7d2" role="textbox" aria-label="Message input" contenteditable="true" data-rig-composer></div>
  <div class="inputFooter_Cq7d2">${control}</div>
</div>`;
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

const agent = create({ agent: 'claude', viewType: 'claudeVSCodePanel', title: 'Claude Code', screen, onSend, onClose });

function activate(context) {
  return agent.activate(context, () => {
    context.subscriptions.push(
      // Arguments as the desktop sends them: [anything, "message to prefill"].
      agent.command('claude-vscode.editor.open', (_, message) => {
        agent.openPanel({ prefill: typeof message === 'string' ? message : undefined });
      }),
      agent.command('claude-vscode.newConversation', () => {
        agent.openPanel();
      }),
      agent.command('claude-vscode.focus', () => {
        const last = agent.latest();
        if (last) last.panel.reveal(undefined, false);
        else agent.openPanel();
      }),
    );
  });
}

function deactivate() {
  for (const entry of agent.openEntries()) if (entry.helper) entry.helper.kill('SIGKILL');
}

module.exports = { activate, deactivate };
