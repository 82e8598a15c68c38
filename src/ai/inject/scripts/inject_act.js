// Types the prompt into the chat box of the one frame the probe tagged, reads it back and sends it
// with Enter when asked. Every other frame, and a frame that reloaded since the probe (its tag is
// gone or new), answers "". The tag and the prompt arrive as JSON string literals.
(function (tag, prompt, submit) {
  if (window.__td_it !== tag) return '';
  var selectors = ['div[role="textbox"][aria-label="Message input"]', 'div[role="textbox"]', '[contenteditable="true"]',
                   '[contenteditable]', 'textarea[aria-label*="essage" i]', 'textarea:not([readonly]):not([disabled])'];
  var input = null;
  for (var i = 0; i < selectors.length && !input; i++) {
    var found = document.querySelectorAll(selectors[i]);
    for (var j = 0; j < found.length; j++) {
      var r = found[j].getBoundingClientRect();
      if (found[j].offsetParent !== null && r.width > 20 && r.height > 8) { input = found[j]; break; }
    }
  }
  for (var k = 0; k < selectors.length && !input; k++) input = document.querySelector(selectors[k]);
  if (!input) return JSON.stringify({ td_act: true, ok: false, error: 'no_composer' });
  input.focus();
  if (input.tagName === 'TEXTAREA') input.value = prompt; else input.textContent = prompt;
  input.dispatchEvent(new Event('input', { bubbles: true }));
  var got = input.tagName === 'TEXTAREA' ? input.value : input.textContent;
  // A textarea stores every CR LF and lone CR as LF: compare with the prompt as it stores it.
  var want = input.tagName === 'TEXTAREA' ? prompt.replace(/\r\n?/g, '\n') : prompt;
  if (String(got || '').indexOf(want.slice(0, 40)) < 0) {
    return JSON.stringify({ td_act: true, ok: false, error: 'typed_text_not_present' });
  }
  if (submit) {
    input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', code: 'Enter', keyCode: 13, which: 13,
                                                       bubbles: true }));
  }
  return JSON.stringify({ td_act: true, ok: true, injected: true, verified: true, submitted: submit });
})
