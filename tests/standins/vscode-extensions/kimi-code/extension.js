'use strict';
// Kimi Code's editor side as the desktop application reads it: "kimi.openInTab" opens a chat tab
// titled "Kimi Code" whose composer is a textarea with the "Ask Kimi Code" placeholder and whose
// send button is known by its CSS-module class footerButtonPrimary. The session a panel shows is
// the state file's "session" (velk-vscode reports it under /ai/panels).

const { create, messagesHtml } = require('./agent_stand_in');

function screen(name, s) {
  if (name === 'loading') return '<div class="loading_k81fa">Loading Kimi Code…</div>';
  if (name === 'signin') return '<div class="login_k81fa"><p>Log in to Kimi Code</p><button class="footerButton_k81fa">Log in</button></div>';
  const busy = name === 'busy';
  const control = busy
    ? '<button class="footerButton_k81fa" title="Stop" data-rig-stop>■</button>'
    : '<button class="footerButtonPrimary_k81fa" data-rig-send>➤</button>';
  const status = busy ? '<div class="status_k81fa">Generating…</div>' : '';
  return `${messagesHtml(s, 'messages_k81fa')}${status}
<div class="inputArea_k81fa">
  <textarea class="input_k81fa" placeholder="Ask Kimi Code anything (Enter to send)" data-rig-composer></textarea>
  <div class="footer_k81fa">${control}</div>
</div>`;
}

const agent = create({ agent: 'kimi', viewType: 'kimi-code.chat', title: 'Kimi Code', screen });

function activate(context) {
  return agent.activate(context, () => {
    context.subscriptions.push(agent.command('kimi.openInTab', () => {
      agent.openPanel();
    }));
  });
}

module.exports = { activate, deactivate: () => {} };
