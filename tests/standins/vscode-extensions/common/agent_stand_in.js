'use strict';
// What every agent stand-in shares: chat panels in the editor (real VS Code webviews) whose page
// shows one screen at a time, picked by the test through $TD_RIG_STATE/<agent>.json:
//
//   {"screen": "chat" | "busy" | "remote" | "loading" | "signin",
//    "title": "tab title", "messages": ["shown above the composer"], "session": "...",
//    "conversation": "...", "panels": {"2": {...}}}
//
// The screen "approval" shows an approval card (the state's "approval" text, Allow and Deny) in
// place of the composer. Delivery switches: "echo" shows each sent prompt in the conversation, as
// the agents do; "swallow_first_send" makes the page drop its first send (the text stays in the
// box); "fail_after_send" sends but shows an error instead of the prompt.
//
// A control marked data-rig-click="<name>" reports its clicks to the extension ({"type": "click",
// "what"} in the sent log, then the agent's onClick).
//
// "panels" holds overrides for one open panel, counted from 1 in the order the open panels were
// opened. The file is read again whenever it changes; the pages re-render without a reload.
// What the pages send back (a submitted prompt, a click on Stop) and every command run are
// appended to $TD_RIG_STATE/<agent>-sent.jsonl and <agent>-commands.jsonl.
//
// A panel's session is the state's "session" when set, else the one its first submitted prompt
// started (an agent's onSend writes the agent's own session files in the extension host's HOME).
//
// The agent's lifecycle hooks run as its configuration in HOME names them (agent_hooks.js): a
// panel's first prompt starts its session, every prompt is a submit, Stop ends the turn, a question
// card shown and submitted are the question tool's two moments.

const vscode = require('vscode');
const fs = require('fs');
const path = require('path');
const crypto = require('crypto');
const os = require('os');
const { hookRunner } = require('./agent_hooks');

const POLL_MS = 200;

function escapeHtml(text) {
  return String(text).replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]);
}

function appendLine(file, value) {
  if (!file) return;
  try {
    fs.appendFileSync(file, JSON.stringify(value) + '\n');
  } catch (_) {
    // A missing state folder only loses the record.
  }
}

// The page: a root the extension fills with one screen, and the wiring of its composer, send
// and Stop controls. The composer keeps what was typed across screens.
function pageHtml(nonce, title, style) {
  return `<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8">
<meta http-equiv="Content-Security-Policy" content="default-src 'none'; style-src 'unsafe-inline'; script-src 'nonce-${nonce}';">
<title>${escapeHtml(title)}</title>
<style>
body { margin: 0; font: 13px sans-serif; color: #ccc; background: #1e1e1e; }
#root { display: flex; flex-direction: column; height: 100vh; box-sizing: border-box; padding: 8px; }
#root .messages { flex: 1; overflow: auto; }
#root [contenteditable], #root textarea { min-height: 40px; width: calc(100% - 60px); border: 1px solid #555; padding: 4px; color: #ddd; background: #252526; }
#root button { min-width: 28px; height: 28px; }
${style}
</style></head>
<body><div id="root"></div>
<script nonce="${nonce}">
(function () {
  const vscode = acquireVsCodeApi();
  const root = document.getElementById('root');
  const composer = () => root.querySelector('[data-rig-composer]');
  const textOf = (el) => (el ? (el.value !== undefined ? el.value : el.innerText) : '');
  const setText = (el, text) => { if (!el) return; if (el.value !== undefined) el.value = text; else el.innerText = text; };
  let flags = {};
  let swallowed = false;
  function shown(text, cls) {
    const list = root.querySelector('.messages');
    if (!list) return;
    const p = document.createElement('p');
    p.className = cls;
    p.textContent = text;
    list.appendChild(p);
  }
  function submit() {
    const el = composer();
    const text = textOf(el);
    if (!text.trim()) return;
    if (flags.swallow_first_send && !swallowed) { swallowed = true; return; }
    vscode.postMessage({ type: 'send', text });
    setText(el, '');
    if (flags.fail_after_send) shown('The request failed.', 'rig-error');
    else if (flags.echo) shown(text, 'rig-sent');
  }
  function wire() {
    const el = composer();
    if (el) {
      el.addEventListener('keydown', (e) => {
        if (e.key === 'Enter' && !e.shiftKey) { e.preventDefault(); submit(); }
      });
    }
    const sendButton = root.querySelector('[data-rig-send]');
    if (sendButton) sendButton.addEventListener('click', submit);
    // A composer inside a form (Claude's is, as the agent's own is) never submits the page itself.
    root.querySelectorAll('form').forEach((form) => form.addEventListener('submit', (e) => e.preventDefault()));
    const stopButton = root.querySelector('[data-rig-stop]');
    if (stopButton) stopButton.addEventListener('click', () => vscode.postMessage({ type: 'stop' }));
    // Other controls of a screen (a sign-in button): each click is reported by its name.
    root.querySelectorAll('[data-rig-click]').forEach((el) => {
      el.addEventListener('click', () => vscode.postMessage({ type: 'click', what: el.getAttribute('data-rig-click') }));
    });
    // A history popover (Kimi's): opened by the pointer going down, never by a click alone; a row
    // counts only when the pointer went down on it before its click.
    const history = root.querySelector('[data-rig-history]');
    const list = root.querySelector('[data-rig-history-list]');
    if (history && list) {
      history.addEventListener('pointerdown', () => { list.style.display = 'block'; });
      list.querySelectorAll('[data-rig-history-row]').forEach((row) => {
        let armed = false;
        row.addEventListener('pointerdown', () => { armed = true; });
        row.addEventListener('click', () => {
          if (!armed) return;
          armed = false;
          list.style.display = 'none';
          vscode.postMessage({ type: 'history', title: row.textContent.trim() });
        });
      });
    }
  }
  document.addEventListener('keydown', (e) => {
    const list = root.querySelector('[data-rig-history-list]');
    if (e.key === 'Escape' && list) list.style.display = 'none';
  });
  window.addEventListener('message', (event) => {
    const m = event.data;
    if (!m || m.type !== 'screen') return;
    flags = m.flags || {};
    const kept = m.prefill !== undefined ? m.prefill : textOf(composer());
    document.title = m.title;
    root.innerHTML = m.html;
    setText(composer(), kept);
    wire();
    showCard();
  });

  // A question card as the agent's panel shows one, when the screen carries its description in
  // data-rig-card ({"questions": [{"header", "text", "options", "multi", "other"}]}): one question
  // at a time under header tabs, radio or check-box options, an Other box, and Submit answers,
  // disabled until every question has an answer. A submit goes to the extension and the card goes.
  function showCard() {
    const holder = root.querySelector('[data-rig-card]');
    if (!holder) return;
    let shown = null;
    try { shown = JSON.parse(holder.getAttribute('data-rig-card')); } catch (_) { return; }
    if (!shown || !Array.isArray(shown.questions) || !shown.questions.length) return;
    let current = 0;
    const state = shown.questions.map(() => ({ picked: [], other: '' }));
    const el = (tag, cls, text) => {
      const e = document.createElement(tag);
      if (cls) e.className = cls;
      if (text != null) e.textContent = text;
      return e;
    };
    const answered = (i) => state[i].picked.length > 0 && (state[i].picked.indexOf('Other') < 0 || state[i].other.length > 0);
    function render() {
      holder.innerHTML = '';
      if (!shown) return;
      const card = el('div', 'permissionRequestContainer_Cq7d2');
      const block = el('div', 'questionBlock_Cq7d2');
      card.appendChild(block);
      if (shown.questions.length > 1) {
        const nav = el('div', 'navTabs_Cq7d2');
        shown.questions.forEach((q, i) => {
          const cls = 'navTab_Cq7d2' + (i === current ? ' navTabActive_Cq7d2' : '') + (answered(i) ? ' navTabAnswered_Cq7d2' : '');
          const tab = el('button', cls, q.header);
          tab.dataset.q = i;
          nav.appendChild(tab);
        });
        block.appendChild(nav);
      }
      const q = shown.questions[current];
      block.appendChild(el('div', 'questionTextLarge_Cq7d2', q.text));
      const box = el('div', 'optionsContainer_Cq7d2');
      const labels = (q.options || []).slice();
      if (q.other) labels.push('Other');
      labels.forEach((label, j) => {
        const opt = el('div', 'option_Cq7d2');
        opt.setAttribute('role', q.multi ? 'checkbox' : 'radio');
        opt.setAttribute('aria-checked', state[current].picked.indexOf(label) >= 0 ? 'true' : 'false');
        opt.dataset.label = label;
        opt.appendChild(el('span', 'optionIndex_Cq7d2', String(j + 1) + '.'));
        opt.appendChild(el('span', 'optionLabel_Cq7d2', label));
        box.appendChild(opt);
      });
      block.appendChild(box);
      if (state[current].picked.indexOf('Other') >= 0) {
        const input = el('textarea', 'otherInput_Cq7d2');
        input.value = state[current].other;
        block.appendChild(input);
      }
      const submit = el('button', 'submitButton_Cq7d2', 'Submit answers');
      submit.disabled = !state.every((_, i) => answered(i));
      block.appendChild(submit);
      holder.appendChild(card);
    }
    holder.addEventListener('input', (e) => {
      if (String(e.target.className).indexOf('otherInput_') < 0) return;
      state[current].other = e.target.value;
      render();
    });
    holder.addEventListener('click', (e) => {
      if (!shown) return;
      const tab = e.target.closest('button[class*="navTab_"]');
      if (tab) { current = Number(tab.dataset.q); render(); return; }
      const opt = e.target.closest('[role="radio"],[role="checkbox"]');
      if (opt) {
        const q = shown.questions[current];
        const s = state[current];
        const label = opt.dataset.label;
        if (q.multi) {
          const at = s.picked.indexOf(label);
          if (at >= 0) s.picked.splice(at, 1); else s.picked.push(label);
        } else {
          s.picked = [label];
        }
        render();
        if (!q.multi && label !== 'Other' && current + 1 < shown.questions.length) {
          const from = current;
          setTimeout(() => { if (current === from) { current = from + 1; render(); } }, 300);
        }
        return;
      }
      const submit = e.target.closest('button[class*="submitButton_"]');
      if (submit && !submit.disabled) {
        vscode.postMessage({ type: 'card', answers: state });
        shown = null;
        render();
      }
    });
    render();
  }
  vscode.postMessage({ type: 'ready' });
})();
</script></body></html>`;
}

// A fresh session id, the way the agents name their conversations.
function newSessionId() {
  return crypto.randomUUID();
}

// def (what an agent's extension gives): {agent, viewType, title, style, screen(name, state, panel) -> html,
//   onSend(entry, text, state) after a prompt was submitted, onClose(entry) once a panel is gone,
//   sessionOf(entry, state) -> the session /ai/panels reports (default: the panel's session)}
function create(def) {
  const stateDir = process.env.TD_RIG_STATE || '';
  const stateFile = stateDir ? path.join(stateDir, `${def.agent}.json`) : '';
  const sentLog = stateDir ? path.join(stateDir, `${def.agent}-sent.jsonl`) : '';
  const commandLog = stateDir ? path.join(stateDir, `${def.agent}-commands.jsonl`) : '';
  const open = []; // {panel, conversation, prefill} in opening order
  const fireHook = hookRunner(def.agent);
  let fileText = null;
  let fileState = {};

  function readState() {
    let text = '';
    try {
      text = stateFile ? fs.readFileSync(stateFile, 'utf8') : '';
    } catch (_) {
      text = '';
    }
    if (text === fileText) return false;
    fileText = text;
    try {
      const parsed = text ? JSON.parse(text) : {};
      fileState = parsed && typeof parsed === 'object' ? parsed : {};
    } catch (_) {
      fileState = {}; // half-written or malformed: the plain chat screen until it reads again
    }
    return true;
  }

  function stateFor(entry) {
    const ordinal = String(open.indexOf(entry) + 1);
    const own = fileState.panels && typeof fileState.panels === 'object' ? fileState.panels[ordinal] : undefined;
    // A panel's own override (its page moved on after a click) wins over the file.
    return Object.assign({}, fileState, own || {}, entry.override || {});
  }

  // A title given through /ai/panel-title wins over the state's, as the agent's own rename would.
  function titleFor(entry, s) {
    if (entry.renamed) return entry.renamed;
    return typeof s.title === 'string' && s.title ? s.title : entry.defaultTitle || def.title;
  }

  function sessionOf(entry, s) {
    if (def.sessionOf) return def.sessionOf(entry, s);
    if (typeof s.session === 'string') return s.session;
    return entry.session || null;
  }

  function render(entry, prefill) {
    const s = stateFor(entry);
    const title = titleFor(entry, s);
    if (entry.panel.title !== title) entry.panel.title = title;
    const screen = typeof s.screen === 'string' ? s.screen : 'chat';
    const html = screen === 'approval' ? approvalHtml(s) : def.screen(screen, s, entry);
    const flags = { echo: s.echo === true, swallow_first_send: s.swallow_first_send === true,
                    fail_after_send: s.fail_after_send === true };
    const card = s.card && typeof s.card === 'object' ? JSON.stringify(s.card) : null;
    if (card && entry.cardDone !== card && entry.cardHooked !== card && screen !== 'approval') {
      entry.cardHooked = card;
      fireHook('question', { session_id: sessionOf(entry, s), tool_name: 'AskUserQuestion', tool_input: s.card });
    }
    const message = { type: 'screen', title, html, flags };
    if (prefill !== undefined) message.prefill = prefill;
    entry.panel.webview.postMessage(message);
  }

  function adopt(panel, extra) {
    const entry = Object.assign({ panel, ready: false }, extra || {});
    open.push(entry);
    panel.webview.options = { enableScripts: true };
    panel.webview.html = pageHtml(crypto.randomBytes(16).toString('hex'), titleFor(entry, stateFor(entry)), def.style || '');
    panel.webview.onDidReceiveMessage((m) => {
      if (!m || typeof m !== 'object') return;
      if (m.type === 'ready') {
        entry.ready = true;
        render(entry, entry.prefill);
        entry.prefill = undefined;
      } else if (m.type === 'card') {
        // A submitted question card: recorded, and not shown again until the state asks for another.
        appendLine(sentLog, { panel: open.indexOf(entry) + 1, title: panel.title, type: 'card', answers: m.answers, ts: Date.now() });
        entry.cardDone = JSON.stringify(stateFor(entry).card);
        fireHook('answered', { session_id: sessionOf(entry, stateFor(entry)), tool_name: 'AskUserQuestion', tool_response: m.answers });
      } else if (m.type === 'click') {
        appendLine(sentLog, { panel: open.indexOf(entry) + 1, title: panel.title, type: 'click', what: m.what, ts: Date.now() });
        if (def.onClick) def.onClick(entry, m.what);
      } else if (m.type === 'history') {
        appendLine(sentLog, { panel: open.indexOf(entry) + 1, title: panel.title, type: 'history', picked: m.title, ts: Date.now() });
      } else if (m.type === 'send' || m.type === 'stop') {
        appendLine(sentLog, {
          panel: open.indexOf(entry) + 1, title: panel.title, type: m.type, text: m.text, ts: Date.now(),
        });
        if (m.type === 'send' && typeof m.text === 'string' && def.onSend) {
          const s = stateFor(entry);
          if (typeof s.session !== 'string' && !entry.session) entry.session = newSessionId();
          try {
            def.onSend(entry, m.text, s);
          } catch (e) {
            console.error(`${def.agent} stand-in: writing the session failed: ${e}`);
          }
        }
        if (m.type === 'send' && typeof m.text === 'string') {
          // An agent without session files of its own still names its session in the hook input.
          const sid = sessionOf(entry, stateFor(entry)) || (entry.hookSession = entry.hookSession || newSessionId());
          if (entry.hookedSession !== sid) {
            entry.hookedSession = sid;
            fireHook('start', { session_id: sid, source: 'startup' });
          }
          fireHook('submit', { session_id: sid, prompt: m.text });
        } else if (m.type === 'stop') {
          fireHook('stop', { session_id: sessionOf(entry, stateFor(entry)) || entry.hookSession || null });
        }
      }
    });
    panel.onDidDispose(() => {
      const at = open.indexOf(entry);
      if (at >= 0) open.splice(at, 1);
      if (def.onClose) def.onClose(entry);
    });
    return entry;
  }

  function openPanel(extra) {
    const panel = vscode.window.createWebviewPanel(def.viewType, def.title,
      { viewColumn: vscode.ViewColumn.Active, preserveFocus: false },
      // `retain` false: the page is dropped while the tab is in the background, reloaded when shown.
      { enableScripts: true, retainContextWhenHidden: !(extra && extra.retain === false) });
    return adopt(panel, extra);
  }

  function command(name, fn) {
    return vscode.commands.registerCommand(name, (...args) => {
      appendLine(commandLog, { command: name, args: JSON.parse(JSON.stringify(args, (_, v) => (v === undefined ? null : v))), ts: Date.now() });
      return fn(...args);
    });
  }

  function activate(context, setup) {
    readState();
    const timer = setInterval(() => {
      if (readState()) for (const entry of open) if (entry.ready) render(entry);
    }, POLL_MS);
    context.subscriptions.push({ dispose: () => clearInterval(timer) });
    setup(context);
    return {
      // What velk-vscode's /ai/panels reports for this agent.
      panels: () => open.map((entry) => {
        const s = stateFor(entry);
        return {
          kind: def.agent, title: entry.panel.title, session: sessionOf(entry, s),
          active: entry.panel.active, visible: entry.panel.visible, ready: entry.ready,
        };
      }),
      // What velk-vscode's /ai/panel-title asks: the panel showing `session` takes `name` as its
      // title. Answers how many panels took it.
      retitle: (session, name) => {
        let n = 0;
        for (const entry of open) {
          if (sessionOf(entry, stateFor(entry)) !== session) continue;
          entry.renamed = name || undefined;
          if (entry.ready) render(entry);
          else entry.panel.title = titleFor(entry, stateFor(entry));
          n++;
        }
        return n;
      },
    };
  }

  function latest() {
    return open.length ? open[open.length - 1] : null;
  }

  function openEntries() {
    return open.slice();
  }

  // Shows a panel again after its override changed.
  function rerender(entry) {
    if (entry.ready) render(entry);
  }

  // The state file as it is now (not a panel's view of it): read again, since a test may have
  // written it just before the command that asks.
  function fileStateNow() {
    if (readState()) for (const entry of open) if (entry.ready) render(entry);
    return fileState;
  }

  return { activate, adopt, openPanel, command, latest, stateFor, sessionOf, openEntries, rerender, fileStateNow };
}

// An approval card in place of the composer.
function approvalHtml(s) {
  const text = typeof s.approval === 'string' ? s.approval : 'Allow this command?';
  return `<div class="messages"></div><div class="approval-card" role="dialog"><p>${escapeHtml(text)}</p>
<button>Allow</button><button>Deny</button></div>`;
}

// Markup pieces every screen uses.
// `shown`: lines the page itself had shown ([{text, cls}]), kept when the extension renders it anew.
function messagesHtml(s, cls, shown = []) {
  const lines = Array.isArray(s.messages) ? s.messages : [];
  const own = shown.map((l) => `<p class="${escapeHtml(l.cls)}">${escapeHtml(l.text)}</p>`).join('');
  return `<div class="messages ${cls}">${lines.map((l) => `<p>${escapeHtml(l)}</p>`).join('')}${own}</div>`;
}

// The agents' files live in the extension host's HOME, as in the workspace.
function homeFile(...parts) {
  return path.join(os.homedir(), ...parts);
}

// Writes a file whole (temp file, rename), creating its folder.
function writeWhole(file, text) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  const tmp = `${file}.${process.pid}.tmp`;
  fs.writeFileSync(tmp, text);
  fs.renameSync(tmp, file);
}

// The folder the agents take as their working folder: the editor's first workspace folder, else HOME.
function workFolder() {
  const folders = vscode.workspace.workspaceFolders;
  return folders && folders.length ? folders[0].uri.fsPath : os.homedir();
}

module.exports = { create, escapeHtml, messagesHtml, homeFile, writeWhole, workFolder };
