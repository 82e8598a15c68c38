'use strict';
// Kimi Code's editor side as the desktop application reads it: "kimi.openInTab" opens a chat tab
// titled "Kimi Code" whose composer is a textarea with the "Ask Kimi Code" placeholder and whose
// send button is known by its CSS-module class footerButtonPrimary. The session a panel shows is
// the state file's "session", else the one its first prompt started (velk-vscode reports it under
// /ai/panels).
//
// A submitted prompt goes into Kimi Code's session files:
//   ~/.kimi-code/session_index.jsonl: one line {"sessionId", "sessionDir", "workDir"} per session;
//   <sessionDir>/state.json: {"title" (the state's "session_title", else the first prompt's first
//     60 characters), "lastPrompt", "updatedAt", "archived": false}.

const fs = require('fs');
const { create, escapeHtml, messagesHtml, homeFile, writeWhole, workFolder } = require('./agent_stand_in');

// Kimi's History list: a popover of past conversations (the state's "history" titles) that, like
// Kimi's own, opens on pointer events only; a picked row is reported to the extension. Shown only
// when the state has a history, so the other tests' page stays as it was.
function historyHtml(s) {
  if (!Array.isArray(s.history)) return '';
  const titles = s.history.filter((t) => typeof t === 'string');
  const rows = titles.map((t) => `<div class="flex cursor-pointer row_k81fa" data-rig-history-row><span>${escapeHtml(t)}</span></div>`).join('');
  return `<button class="historyButton_k81fa" data-rig-history>History</button>
<div class="historyList_k81fa" role="menu" data-rig-history-list style="display:none">${rows}</div>`;
}

function screen(name, s) {
  if (name === 'loading') return '<div class="loading_k81fa">Loading Kimi Code…</div>';
  if (name === 'signin') return '<div class="login_k81fa"><p>Log in to Kimi Code</p><button class="footerButton_k81fa">Log in</button></div>';
  const busy = name === 'busy';
  const control = busy
    ? '<button class="footerButton_k81fa" title="Stop" data-rig-stop>■</button>'
    : '<button class="footerButtonPrimary_k81fa" data-rig-send>➤</button>';
  const status = busy ? '<div class="status_k81fa">Generating…</div>' : '';
  return `${historyHtml(s)}${messagesHtml(s, 'messages_k81fa')}${status}
<div class="inputArea_k81fa">
  <textarea class="input_k81fa" placeholder="Ask Kimi Code anything (Enter to send)" data-rig-composer></textarea>
  <div class="footer_k81fa">${control}</div>
</div>`;
}

function indexed(file, sid) {
  let text = '';
  try {
    text = fs.readFileSync(file, 'utf8');
  } catch (_) {
    return false;
  }
  return text.split('\n').some((line) => {
    try {
      return JSON.parse(line).sessionId === sid;
    } catch (_) {
      return false;
    }
  });
}

function onSend(entry, text, s) {
  const sid = agent.sessionOf(entry, s);
  const sessionDir = homeFile('.kimi-code', 'sessions', sid);
  const index = homeFile('.kimi-code', 'session_index.jsonl');
  if (entry.firstPrompt === undefined) entry.firstPrompt = text;
  const title = typeof s.session_title === 'string' && s.session_title ? s.session_title : entry.firstPrompt.slice(0, 60);
  writeWhole(`${sessionDir}/state.json`, JSON.stringify({
    title, lastPrompt: text, updatedAt: new Date().toISOString(), archived: false,
  }) + '\n');
  if (!indexed(index, sid)) {
    fs.appendFileSync(index, JSON.stringify({ sessionId: sid, sessionDir, workDir: workFolder() }) + '\n');
  }
}

const agent = create({ agent: 'kimi', viewType: 'kimi-code.chat', title: 'Kimi Code', screen, onSend });

function activate(context) {
  return agent.activate(context, () => {
    context.subscriptions.push(agent.command('kimi.openInTab', () => {
      agent.openPanel();
      // "open_twice": the command opens two tabs, as an extension that duplicates its panel does.
      if (agent.fileStateNow().open_twice === true) agent.openPanel();
    }));
  });
}

module.exports = { activate, deactivate: () => {} };
