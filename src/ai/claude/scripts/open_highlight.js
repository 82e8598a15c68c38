// Points the user at the editor's "Claude Code: Open" button: a pulsing teal glow on the button and
// a callout bubble under it, kept inside the viewport with its arrow still on the button. Only the
// workbench acts: a chat frame that happens to hold a matching element answers NOT_FOUND.
(function () {
  if (!document.querySelector('.monaco-workbench')) return 'NOT_FOUND';
  var btn = document.querySelector('a.action-label[aria-label="Claude Code: Open"]');
  var i;
  if (!btn) {
    var candidates = document.querySelectorAll('a.action-label, .action-label, [role="button"]');
    for (i = 0; i < candidates.length && !btn; i++) {
      var el = candidates[i];
      var text = (el.getAttribute('aria-label') || el.getAttribute('title') || el.textContent || '').toLowerCase();
      if (text.indexOf('claude code') >= 0 && text.indexOf('open') >= 0) btn = el;
    }
  }
  if (!btn) {
    var labelled = document.querySelectorAll('a.action-label, .action-label');
    for (i = 0; i < labelled.length && !btn; i++) {
      if ((labelled[i].getAttribute('aria-label') || '').toLowerCase().indexOf('claude') >= 0) btn = labelled[i];
    }
  }
  if (!btn) return 'NOT_FOUND';
  if (!document.getElementById('td-claude-open-hl')) {
    var style = document.createElement('style');
    style.id = 'td-claude-open-hl';
    style.textContent =
      '@keyframes td-open-glow {' +
      ' 0%, 100% { box-shadow: 0 0 6px 2px rgba(0,184,177,0.3); }' +
      ' 50% { box-shadow: 0 0 20px 8px rgba(0,184,177,0.8); } }' +
      '.td-open-hl { animation: td-open-glow 1.2s ease-in-out infinite !important;' +
      ' outline: 2px solid #00b8b1 !important; outline-offset: 3px; border-radius: 4px;' +
      ' position: relative; z-index: 9999; }' +
      '.td-open-hl-tip { position: fixed; background: #00b8b1; color: #0d1117; font-weight: 700;' +
      ' font-size: 15px; padding: 9px 16px; border-radius: 8px; white-space: nowrap; z-index: 2147483647;' +
      ' pointer-events: none; box-shadow: 0 6px 22px rgba(0,184,177,0.6);' +
      ' font-family: -apple-system, sans-serif; }' +
      '.td-open-hl-tip::before { content: ""; position: absolute; top: -5px;' +
      ' left: var(--td-arrow-left, 50%); transform: translateX(-50%); width: 0; height: 0;' +
      ' border-left: 5px solid transparent; border-right: 5px solid transparent;' +
      ' border-bottom: 5px solid #00b8b1; }';
    document.head.appendChild(style);
  }
  btn.classList.add('td-open-hl');
  var tip = document.createElement('div');
  tip.className = 'td-open-hl-tip';
  tip.id = 'td-open-hl-tip';
  tip.textContent = 'Open new Claude chats here';
  document.body.appendChild(tip);
  try { btn.scrollIntoView({ block: 'nearest', inline: 'nearest' }); } catch (e) { /* measuring still works */ }
  var r = btn.getBoundingClientRect();
  var w = tip.offsetWidth;
  var v = window.innerWidth || document.documentElement.clientWidth;
  var c = r.left + r.width / 2;
  var left = Math.max(8, Math.min(c - w / 2, v - w - 8));
  tip.style.left = Math.round(left) + 'px';
  tip.style.top = Math.round(r.bottom + 10) + 'px';
  tip.style.setProperty('--td-arrow-left', Math.round(Math.max(12, Math.min(w - 12, c - left))) + 'px');
  return 'HIGHLIGHTED';
})()
