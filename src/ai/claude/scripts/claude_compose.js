// The compose box of a Claude Code chat frame, given MODE: "rich" (the largest visible box, its
// heading, first user message, message count and Remote Control state), "light" (the first
// visible box, its heading and text only) or "contexts" (the largest visible box's text only).
// Frames that are not a Claude chat with a visible box answer {"hasInput":false}.
(function (MODE) {
  var NONE = JSON.stringify({ hasInput: false });
  var SELECTORS = [
    'div[role="textbox"][aria-label="Message input"]',
    'div[role="textbox"][contenteditable="true"]',
    '[contenteditable="true"][aria-label*="essage" i]',
    'textarea[aria-label*="essage" i]',
    'textarea[placeholder*="essage" i]',
    'div[contenteditable="true"]',
    'textarea:not([readonly]):not([disabled])'
  ];
  function visible(e) {
    if (!e || e.offsetParent === null) return false;
    var r = e.getBoundingClientRect();
    return r.width > 20 && r.height > 8;
  }
  function area(e) {
    var r = e.getBoundingClientRect();
    return r.width * r.height;
  }
  function findInput(largest) {
    for (var i = 0; i < SELECTORS.length; i++) {
      var all = document.querySelectorAll(SELECTORS[i]);
      var best = null;
      for (var j = 0; j < all.length; j++) {
        if (!visible(all[j])) continue;
        if (!largest) return all[j];
        // Strictly larger only: on equal areas the earlier box stays.
        if (!best || area(all[j]) > area(best)) best = all[j];
      }
      if (best) return best;
    }
    return null;
  }
  var input = findInput(MODE !== 'light');
  if (!input) return NONE;
  var body = document.body ? String(document.body.innerText || '') : '';
  var claude = !!document.querySelector('[data-permission-mode]') ||
    ((!!document.querySelector('[aria-label="Message input"]') ||
      /type \/model to pick the right tool|ctrl esc to focus or unfocus claude/i.test(body)) &&
     !/ask kimi code|ask for follow-up changes|work locally|ask gemini/i.test(body));
  if (!claude) return NONE;
  var compose = input.tagName === 'TEXTAREA' ? String(input.value) : String(input.textContent || '');
  if (MODE === 'contexts') return JSON.stringify({ hasInput: true, compose: compose });

  var heading = document.querySelector('h1, h2, [class*="title" i], [class*="header" i]');
  var title = heading ? String(heading.textContent || '').trim() : '';
  if (MODE === 'light') {
    return JSON.stringify({ hasInput: true, title: title, firstUser: '', compose: compose, msgs: 0,
                            rcActive: false, rcUrl: '' });
  }
  var user = document.querySelector('[class*="usermessage" i]');
  var firstUser = user ? String(user.textContent || '').trim() : '';
  var msgs = document.querySelectorAll('[class*="message" i]').length;
  var rcLine = null;
  body.split('\n').forEach(function (line) {
    if (/remote control/i.test(line)) rcLine = line;
  });
  var rcActive = rcLine !== null && /active|connected/i.test(rcLine) && !/disabled|disconnected/i.test(rcLine);
  var rcUrl = '';
  if (rcActive) {
    var urls = body.match(/https:\/\/claude\.ai\/code\/session_[A-Za-z0-9_-]+/g);
    if (urls) rcUrl = urls[urls.length - 1];
  }
  return JSON.stringify({ hasInput: true, title: title, firstUser: firstUser, compose: compose, msgs: msgs,
                          rcActive: rcActive, rcUrl: rcUrl });
})
