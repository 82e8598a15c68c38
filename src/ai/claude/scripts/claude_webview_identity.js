// Whether this frame is a Claude Code conversation (and, when it is another agent's panel, which),
// and whether it shows a usable message box.
(function () {
  var b = document.body ? String(document.body.innerText || '') : '';
  var low = b.toLowerCase();
  function has(t) { return low.indexOf(t) >= 0; }
  var pm = !!document.querySelector('[data-permission-mode]');
  var mi = !!document.querySelector('[aria-label="Message input"]');
  var ct = has('type /model to pick the right tool') || has('ctrl esc to focus or unfocus claude');
  var oa = has('ask kimi code') || has('ask for follow-up changes') || has('work locally') || has('ask gemini');
  var other = '';
  if (has('ask for follow-up changes') || has('work locally') || has('codex')) other = 'a Codex panel';
  else if (has('ask gemini') || has('gemini')) other = 'a Gemini panel';
  else if (has('kimi')) other = 'a Kimi panel';
  var selectors = [
    'div[role="textbox"][aria-label="Message input"]',
    'div[role="textbox"][contenteditable="true"]',
    '[contenteditable="true"][aria-label*="essage" i]',
    'textarea[aria-label*="essage" i]',
    'textarea[placeholder*="essage" i]'
  ];
  function visible(el) {
    if (!el || el.offsetParent === null) return false;
    var r = el.getBoundingClientRect();
    return r.width > 20 && r.height > 8;
  }
  var input = false;
  for (var s = 0; s < selectors.length && !input; s++) {
    var found = document.querySelectorAll(selectors[s]);
    for (var i = 0; i < found.length; i++) if (visible(found[i])) { input = true; break; }
  }
  return JSON.stringify({ claude: pm || ((mi || ct) && !oa), other: other, input: input });
})()
