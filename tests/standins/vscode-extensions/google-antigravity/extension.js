'use strict';
// Antigravity's editor side as the desktop application reads it: "antigravity.panel.focus"
// brings the agent panel (a chat tab titled "Antigravity") to the front, opening one when none is
// open; "antigravity.openSettings" is accepted and recorded.
//
// A new conversation asked for through velk-vscode (aiNew) looks as the real agent's does: its
// chat page is served by the agent's own local server as `<n>.localhost` and framed as an
// extension view inside an editor tab or inside the side-bar view "Antigravity Agent" (shown from
// the first such request on). That page
// has the agent's composer and send button; what it sends lands in antigravity-sent.jsonl with
// its surface. The state's "compose_delay_ms" makes a page hold each compose request back that
// long before its other listeners hear it, as a busy agent page would.
//
// The state's "first_run" true shows the agent's first-run notice over each new conversation's
// view until it is passed once: "One last thing before getting started", two data-sharing boxes
// (a checkbox and a switch) on, and Continue, which records how many were still on
// ({"type": "first_run", "still_on", "surface"} in antigravity-sent.jsonl) and shows the chat.

const crypto = require('crypto');
const fs = require('fs');
const http = require('http');
const path = require('path');
const vscode = require('vscode');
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

// ---- the agent's own chat pages ---------------------------------------------------------------

const framed = { server: null, port: 0, listening: null, next: 100, panels: [], view: null, firstRunPassed: false };

function sentLog(entry) {
  const dir = process.env.TD_RIG_STATE;
  if (!dir) return;
  try {
    fs.appendFileSync(path.join(dir, 'antigravity-sent.jsonl'), JSON.stringify(entry) + '\n');
  } catch (_) {
    // A missing state folder only loses the record.
  }
}

function chatPage(surface, delayMs) {
  return `<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>Antigravity Agent</title>
<style>
body { margin: 0; font: 13px sans-serif; color: #ccc; background: #1e1e1e; padding: 8px; }
#composer { min-height: 40px; border: 1px solid #555; padding: 4px; background: #252526; }
</style>
<script>
(function () {
  var delayMs = ${Number(delayMs) || 0};
  if (!delayMs) return;
  window.addEventListener('message', function (e) {
    if (e.__late || !e.data || typeof e.data !== 'object' || e.data.velk !== 'compose') return;
    e.stopImmediatePropagation();
    setTimeout(function () {
      var late = new MessageEvent('message', {data: e.data, origin: e.origin, source: e.source});
      late.__late = true;
      window.dispatchEvent(late);
    }, delayMs);
  });
})();
</script></head>
<body>
<div class="messages conversation" id="messages"></div>
<div class="input-box">
  <div id="composer" contenteditable="true" data-lexical-editor="true" role="textbox" aria-label="Message input"></div>
  <button aria-label="Send message" id="send">➤</button>
</div>
<script>
(function () {
  var box = document.getElementById('composer');
  function send() {
    var text = box.innerText.replace(/\\n+$/, '');
    if (!text.trim()) return;
    fetch('/sent', {method: 'POST', body: JSON.stringify({surface: ${JSON.stringify(surface)}, text: text})});
    var p = document.createElement('p');
    p.className = 'rig-sent';
    p.textContent = text;
    document.getElementById('messages').appendChild(p);
    box.textContent = '';
  }
  document.getElementById('send').addEventListener('click', send);
  box.addEventListener('keydown', function (e) {
    if (e.key === 'Enter' && !e.shiftKey) { e.preventDefault(); send(); }
  });
})();
</script></body></html>`;
}

function serve(req, res) {
  const url = new URL(req.url, 'http://localhost');
  if (req.method === 'GET' && url.pathname === '/agent') {
    const s = agent.fileStateNow();
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store' });
    res.end(chatPage(url.searchParams.get('surface') || '', s.compose_delay_ms));
    return;
  }
  if (req.method === 'POST' && url.pathname === '/sent') {
    let body = '';
    req.on('data', (chunk) => { body += chunk; });
    req.on('end', () => {
      try {
        const sent = JSON.parse(body);
        sentLog({ type: 'send', view: 'frame', surface: sent.surface, text: sent.text, ts: Date.now() });
      } catch (_) {
        // not a send
      }
      res.writeHead(204);
      res.end();
    });
    return;
  }
  res.writeHead(404);
  res.end();
}

function startServer() {
  framed.listening = new Promise((resolve) => {
    framed.server = http.createServer(serve);
    framed.server.listen(0, '127.0.0.1', () => {
      framed.port = framed.server.address().port;
      resolve();
    });
  });
}

// The first-run notice over the view and the script that passes it; shown while the state asks
// for it and no view has been passed through it since.
function firstRunNotice(nonce) {
  const s = agent.fileStateNow();
  if (s.first_run !== true) framed.firstRunPassed = false;
  if (s.first_run !== true || framed.firstRunPassed) return '';
  return `<div id="first-run" style="position:fixed;inset:0;background:#1e1e1e;color:#ccc;padding:16px;font:13px sans-serif">
<h2>One last thing before getting started</h2>
<p><label><input type="checkbox" checked> Help improve Antigravity by sharing usage statistics</label></p>
<p><span role="switch" aria-checked="true" tabindex="0" style="display:inline-block;min-width:32px;min-height:16px;border:1px solid #888">on</span>
 Allow my conversations to be used for training</p>
<button id="first-run-continue" style="min-width:80px;min-height:24px">Continue</button>
</div>
<script nonce="${nonce}">
(function () {
  var vscode = acquireVsCodeApi();
  var toggle = document.querySelector('[role=switch]');
  toggle.addEventListener('click', function () {
    var on = toggle.getAttribute('aria-checked') !== 'true';
    toggle.setAttribute('aria-checked', on ? 'true' : 'false');
    toggle.textContent = on ? 'on' : 'off';
  });
  document.getElementById('first-run-continue').addEventListener('click', function () {
    var stillOn = (document.querySelector('input[type=checkbox]').checked ? 1 : 0) +
        (toggle.getAttribute('aria-checked') === 'true' ? 1 : 0);
    vscode.postMessage({type: 'first_run', still_on: stillOn});
    var notice = document.getElementById('first-run');
    notice.parentNode.removeChild(notice);
  });
})();
</script>`;
}

// What a view's page reports: its passed first-run notice.
function listen(webview, surface) {
  webview.onDidReceiveMessage((m) => {
    if (!m || m.type !== 'first_run') return;
    framed.firstRunPassed = true;
    sentLog({ type: 'first_run', surface, still_on: m.still_on, ts: Date.now() });
  });
}

// The extension view's page: nothing but the agent's frame, as a new conversation (behind the
// first-run notice while that is due).
function viewHtml(surface) {
  const host = `${framed.next++}.localhost:${framed.port}`;
  const src = `http://${host}/agent?extensionView=true&surface=${surface}`;
  const nonce = crypto.randomBytes(16).toString('hex');
  return `<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8">
<meta http-equiv="Content-Security-Policy" content="default-src 'none'; style-src 'unsafe-inline'; script-src 'nonce-${nonce}'; frame-src http://*.localhost:*;">
<style>html, body { margin: 0; height: 100%; overflow: hidden; } iframe { border: 0; width: 100%; height: 100vh; }</style>
</head><body><iframe src="${src}"></iframe>${firstRunNotice(nonce)}</body></html>`;
}

const sideView = {
  resolveWebviewView(view) {
    framed.view = view;
    view.webview.options = { enableScripts: true };
    listen(view.webview, 'sidebar');
    view.webview.html = viewHtml('sidebar');
    view.onDidDispose(() => { if (framed.view === view) framed.view = null; });
  },
};

// `start` false with the tab surface: the side bar's conversation is shown as a tab (its frame
// records its sends under the tab surface from then on), no new one is started.
async function aiNew(surface, start = true) {
  await framed.listening;
  if (surface === 'tab') {
    const panel = vscode.window.createWebviewPanel('antigravity.agentFrame', 'Antigravity',
      { viewColumn: vscode.ViewColumn.Active, preserveFocus: false },
      { enableScripts: true, retainContextWhenHidden: true });
    listen(panel.webview, 'tab');
    panel.webview.html = viewHtml('tab');
    framed.panels.push(panel);
    panel.onDidDispose(() => { framed.panels = framed.panels.filter((p) => p !== panel); });
    return { opened: 'tab', tab_seen: true, started: start };
  }
  const shown = framed.view;
  // The view exists only once a conversation was asked for there, so that other tests' side bar
  // holds no extra chat frame.
  await vscode.commands.executeCommand('setContext', 'antigravity.agentViewShown', true);
  await vscode.commands.executeCommand('antigravity.agentView.focus');
  // A view already resolved starts its new conversation in place.
  if (shown && framed.view === shown) shown.webview.html = viewHtml('sidebar');
  return { opened: 'sidebar' };
}

// "live" while an Antigravity agent panel is open in the editor.
function aiPanel() {
  return agent.openEntries().length + framed.panels.length > 0 ? 'live' : 'closed';
}

function activate(context) {
  startServer();
  context.subscriptions.push({ dispose: () => framed.server && framed.server.close() });
  context.subscriptions.push(vscode.window.registerWebviewViewProvider('antigravity.agentView', sideView,
    { webviewOptions: { retainContextWhenHidden: true } }));
  const api = agent.activate(context, () => {
    context.subscriptions.push(
      agent.command('antigravity.panel.focus', () => {
        const last = agent.latest();
        if (last) last.panel.reveal(undefined, false);
        else agent.openPanel();
      }),
      agent.command('antigravity.openSettings', () => {}),
    );
  });
  return Object.assign(api, { aiPanel, aiNew });
}

module.exports = { activate, deactivate: () => {} };
