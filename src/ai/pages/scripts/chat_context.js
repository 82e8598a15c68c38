// The chat context of one AI chat web view: what the frame is, whether the user can see it, and
// the selectors of its chat box and send button. Other frames answer "".
(function () {
  var href = String(location.href);
  if (!/localhost:\d+\/stable-/.test(href) && href.indexOf('vscode-webview') < 0) return '';

  var SELECTORS = [
    'div[role="textbox"][aria-label="Message input"]',
    '[aria-label^="Ask Codex anything"]',
    'textarea[placeholder^="Ask Kimi Code"]',
    'div[role="textbox"]',
    '[contenteditable="true"]',
    '[contenteditable]',
    'textarea[aria-label*="essage" i]',
    'textarea[placeholder*="Ask" i]',
    'textarea:not([readonly]):not([disabled])'
  ];
  function passes(e, lax) {
    if (lax) return true;
    if (e.offsetParent === null) return false;
    var r = e.getBoundingClientRect();
    return r.width > 20 && r.height > 8;
  }
  function findInput(lax) {
    for (var i = 0; i < SELECTORS.length; i++) {
      var all = document.querySelectorAll(SELECTORS[i]);
      for (var j = 0; j < all.length; j++) if (passes(all[j], lax)) return all[j];
    }
    return null;
  }
  var el = findInput(false);
  var target = el || findInput(true);
  if (!target) return '';

  // A quoted attribute value; a backslash is escaped too, or a label ending in one would break
  // the selector.
  function quoted(v) { return '"' + String(v).replace(/\\/g, '\\\\').replace(/"/g, '\\"') + '"'; }
  function firstSelector(e) {
    var tag = e.tagName.toLowerCase();
    var sel = tag;
    var role = e.getAttribute('role');
    if (role) sel += '[role=' + quoted(role) + ']';
    var aria = e.getAttribute('aria-label');
    var placeholder = e.getAttribute('placeholder');
    if (aria) return sel + '[aria-label=' + quoted(aria) + ']';
    if (e.id) return '#' + CSS.escape(e.id);
    if (placeholder) return sel + '[placeholder=' + quoted(placeholder) + ']';
    var m = String(e.getAttribute('class') || '').match(/(?:^|\s)([A-Za-z0-9-]*(?:Button|Input|Box))_[A-Za-z0-9-]+/);
    if (m) return tag + '[class*=' + quoted(m[1] + '_') + ']';
    return sel;
  }
  function pathFor(e) {
    var steps = [];
    var node = e;
    while (node && node.nodeType === 1 && node.tagName !== 'BODY') {
      if (node.id) {
        steps.unshift('#' + CSS.escape(node.id));
        break;
      }
      var tag = node.tagName.toLowerCase();
      var parent = node.parentElement;
      var step = tag;
      if (parent) {
        var same = Array.prototype.filter.call(parent.children, function (c) { return c.tagName === node.tagName; });
        if (same.length > 1) step += ':nth-of-type(' + (same.indexOf(node) + 1) + ')';
      }
      steps.unshift(step);
      node = parent;
    }
    return steps.join(' > ');
  }
  function selFor(e) {
    if (!e) return '';
    var first = firstSelector(e);
    try {
      var found = document.querySelectorAll(first);
      if (found.length === 1 && found[0] === e) return first;
    } catch (err) {}
    var path = pathFor(e);
    try {
      if (path && document.querySelector(path) === e) return path;
    } catch (err) {}
    return first;
  }

  var candidates = [];
  function findSend() {
    var b = document.querySelector('button[class*="sendButton"]');
    if (b) return b;
    var labelled = document.querySelectorAll('button[aria-label], button[type="submit"]');
    for (var i = 0; i < labelled.length; i++) {
      var a = String(labelled[i].getAttribute('aria-label') || '').toLowerCase();
      if (a.indexOf('send') >= 0 || a.indexOf('submit') >= 0) return labelled[i];
    }
    var box = target.getBoundingClientRect();
    var buttons = document.querySelectorAll('button');
    for (var k = 0; k < buttons.length; k++) {
      var r = buttons[k].getBoundingClientRect();
      if (r.width > 0 && Math.abs(r.top - box.top) < 120 && r.left >= box.left - 40) candidates.push(buttons[k]);
    }
    b = document.querySelector('button[class*="footerButtonPrimary"]');
    if (b) return b;
    var rounded = target.closest('div[class*="rounded"]');
    if (rounded) {
      var best = null;
      var bestLeft = -Infinity;
      var inner = rounded.querySelectorAll('button');
      for (var n = 0; n < inner.length; n++) {
        var q = inner[n].getBoundingClientRect();
        if (q.width >= 16 && q.width <= 44 && q.height >= 16 && q.left > bestLeft) {
          best = inner[n];
          bestLeft = q.left;
        }
      }
      if (best) return best;
    }
    return null;
  }
  var send = findSend();

  function busy() {
    try {
      var buttons = document.querySelectorAll('button');
      for (var i = 0; i < buttons.length; i++) {
        var label = (String(buttons[i].getAttribute('aria-label') || '') + ' ' + String(buttons[i].getAttribute('title') || '')).toLowerCase();
        if (label.indexOf('stop') >= 0) {
          if (buttons[i].offsetParent !== null) return true;
          break;
        }
      }
      var text = String(document.body ? document.body.innerText : '').slice(0, 4000);
      return /\b(processing|generating|thinking|working on it|running)\b/i.test(text);
    } catch (err) {
      return false;
    }
  }

  // Never half of a surrogate pair: a lone half makes the record unparsable.
  function cutWhole(str, n) {
    if (str.length <= n) return str;
    var code = str.charCodeAt(n - 1);
    return str.slice(0, code >= 0xd800 && code <= 0xdbff ? n - 1 : n);
  }
  var text = String(document.body ? document.body.innerText : '').slice(0, 4000);
  var value = target.value !== undefined && target.value !== null ? String(target.value) : String(target.textContent || '');
  var idMatch = href.match(/[?&]id=([a-f0-9-]+)/i);
  var conv = document.querySelector('[data-above-composer-conversation-id], [data-response-annotation-conversation]');
  var listeners = window.__tdAiThreadsListeners;
  return JSON.stringify({
    composer: true,
    title: cutWhole(String(document.title || ''), 80),
    visible: !document.hidden && !!el,
    remote_control: text.toLowerCase().indexOf('remote control is active') >= 0,
    webview_id: idMatch ? idMatch[1] : '',
    composer_sel: selFor(target),
    submit_sel: selFor(send),
    has_text: value.trim().length > 0,
    conv_id: conv ? String(conv.getAttribute('data-above-composer-conversation-id') ||
      conv.getAttribute('data-response-annotation-conversation') || '') : '',
    busy_ui: busy(),
    listeners: Array.isArray(listeners) ? listeners.map(function (l) { return String(l && l.name); }) : [],
    btn_candidates: candidates.slice(0, 6).map(function (b) {
      return {
        aria: String(b.getAttribute('aria-label') || ''),
        cls: String(b.getAttribute('class') || '').slice(0, 50),
        testid: String(b.getAttribute('data-testid') || ''),
        x: Math.round(b.getBoundingClientRect().left)
      };
    })
  });
})()
