'use strict';
// Antigravity's editor side as the desktop application reads it: "antigravity.panel.focus"
// brings the agent panel (a chat tab titled "Antigravity") to the front, opening one when none is
// open; "antigravity.openSettings" is accepted and recorded.

const { create, messagesHtml } = require('./agent_stand_in');

function screen(name, s) {
  if (name === 'loading') return '<div class="loading">Starting agent…</div>';
  if (name === 'signin') return '<div class="signin"><p>Sign in with Google to use Antigravity</p><button>Sign in</button></div>';
  const busy = name === 'busy';
  const control = busy
    ? '<button class="stop-button" aria-label="Stop agent" data-rig-stop>■</button>'
    : '<button class="send-button" aria-label="Send message" data-rig-send>➤</button>';
  const status = busy ? '<div class="status">Agent is working on it…</div>' : '';
  return `${messagesHtml(s, 'conversation')}${status}
<div class="input-box rounded-xl">
  <div class="input" contenteditable="true" role="textbox" aria-label="Ask Antigravity anything" data-rig-composer></div>
  ${control}
</div>`;
}

const agent = create({ agent: 'antigravity', viewType: 'antigravity.agentPanel', title: 'Antigravity', screen });

function activate(context) {
  return agent.activate(context, () => {
    context.subscriptions.push(
      agent.command('antigravity.panel.focus', () => {
        const last = agent.latest();
        if (last) last.panel.reveal(undefined, false);
        else agent.openPanel();
      }),
      agent.command('antigravity.openSettings', () => {}),
    );
  });
}

module.exports = { activate, deactivate: () => {} };
