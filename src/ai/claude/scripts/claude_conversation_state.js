// Read-only: what this frame's Claude conversation shows (loaded, compose box text, how many
// boxes, turns, whether the agent is answering). Another agent's composer is never reported ready,
// or a caller would type a Claude prompt into it.
(function () {
  function visible(el) {
    if (!el || el.offsetParent === null) return false;
    var r = el.getBoundingClientRect();
    return r.width > 20 && r.height > 8;
  }
  var found = tdFindInput();
  var box = found ? found.el : null;
  var text = document.body ? document.body.innerText : '';
  var claudeHint = document.querySelector('[data-permission-mode]') !== null;
  var claudeWords = document.querySelector('[aria-label="Message input"]') !== null ||
      /type \/model to pick the right tool|ctrl esc to focus or unfocus claude/i.test(text);
  var otherAgent = /ask kimi code|ask for follow-up changes|work locally|ask gemini/i.test(text);
  if (!claudeHint && !(claudeWords && !otherAgent)) return JSON.stringify({ ready: false, not_claude: true });
  var turns = document.querySelectorAll('[class*=turn]').length;
  var msgs = document.querySelectorAll('[class*=message],[class*=Message]').length;
  var answering = /queue another message/i.test(text) ||
      document.querySelector('[aria-label*="Stop" i],[title*="Stop" i],[data-testid*="stop" i]') !== null;
  var inputs = 0;
  document.querySelectorAll('div[role="textbox"][aria-label="Message input"]').forEach(function (el) {
    if (visible(el)) inputs++;
  });
  document.querySelectorAll('textarea[aria-label*="essage" i]').forEach(function (el) {
    if (visible(el)) inputs++;
  });
  var compose = null;
  if (box) compose = box.tagName === 'TEXTAREA' ? box.value : (box.textContent || '');
  return JSON.stringify({
    ready: !!box,
    compose_text: compose,
    compose_empty: box ? compose.trim() === '' : null,
    input_count: inputs,
    turns: turns,
    msgs: msgs,
    answering: answering
  });
})
