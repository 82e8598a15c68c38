// The Claude compose-box census of one frame, given the prompt prefix PFX: visible chat boxes
// and send buttons (counted while the page is shown) and the boxes already holding the prefix.
(function (PFX) {
  var shown = !document.hidden;
  var text = document.body ? String(document.body.innerText || '') : '';
  var claude = !!document.querySelector('[data-permission-mode]') ||
    ((!!document.querySelector('[aria-label="Message input"]') ||
      /type \/model to pick the right tool|ctrl esc to focus or unfocus claude/i.test(text)) &&
     !/ask kimi code|ask for follow-up changes|work locally|ask gemini/i.test(text));
  if (!claude) return '';
  function visible(e) {
    if (!e || e.offsetParent === null) return false;
    var r = e.getBoundingClientRect();
    return r.width > 20 && r.height > 8;
  }
  // A box that several selectors match is still one box: the gate counts boxes, not matches.
  var inputs = 0, buttons = 0, withPrefix = 0, texts = [], seen = [];
  ['div[role="textbox"][aria-label="Message input"]', 'div[role="textbox"][contenteditable="true"]',
   'textarea[aria-label*="essage" i]'].forEach(function (sel) {
    document.querySelectorAll(sel).forEach(function (box) {
      if (seen.indexOf(box) >= 0) return;
      seen.push(box);
      if (!visible(box)) return;
      if (shown) inputs++;
      var value = box.tagName === 'TEXTAREA' ? String(box.value) : String(box.textContent || '');
      texts.push(value.slice(0, 60));
      if (PFX && value.replace(/\s+/g, ' ').indexOf(PFX) >= 0) withPrefix++;
    });
  });
  ['button[aria-label*="end" i]', 'button[type="submit"]', '[data-testid*="send" i]'].forEach(function (sel) {
    document.querySelectorAll(sel).forEach(function (b) {
      if (seen.indexOf(b) >= 0) return;
      seen.push(b);
      if (shown && visible(b)) buttons++;
    });
  });
  if (!inputs && !buttons && !withPrefix) return '';
  return JSON.stringify({ inputs: inputs, buttons: buttons, with_prefix: withPrefix, texts: texts });
})
