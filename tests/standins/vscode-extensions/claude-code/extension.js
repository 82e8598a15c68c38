'use strict';
// Claude Code's editor side as the desktop application reads it: the commands that open and
// focus a chat tab, and a chat page whose composer, send button, Stop button and remote-control
// banner carry the markup of the real panel (CSS-module class names with a hash).

const { create, messagesHtml } = require('./agent_stand_in');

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

const agent = create({ agent: 'claude', viewType: 'claudeVSCodePanel', title: 'Claude Code', screen });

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

module.exports = { activate, deactivate: () => {} };
