// Types the text into the compose box one character after another (about `delay` ms apart, jittered
// by half either way) so a watching user sees it typed, then presses Enter; a plain send button
// near the box is only lit up, never clicked.
(function (text, delay) {
  var found = tdFindInput();
  if (!found) return Promise.resolve(JSON.stringify({ ok: false, error: 'no_input' }));
  var box = found.el;
  var isTA = box.tagName === 'TEXTAREA';
  function fire() { box.dispatchEvent(new Event('input', { bubbles: true })); }
  function put(t) { if (isTA) box.value = t; else box.textContent = t; }
  function wait(ms) { return new Promise(function (done) { setTimeout(done, ms); }); }
  function enter() {
    box.focus();
    ['keydown', 'keypress', 'keyup'].forEach(function (type) {
      box.dispatchEvent(new KeyboardEvent(type, { key: 'Enter', code: 'Enter', keyCode: 13, which: 13, bubbles: true, cancelable: true }));
    });
  }
  tdLightUp(box);
  put('');
  fire();
  var chars = Array.from(text);
  var typed = text.length;
  return (async function () {
    for (var i = 0; i < chars.length; i++) {
      put(chars.slice(0, i + 1).join(''));
      fire();
      if (i + 1 < chars.length) await wait(Math.round(delay * (0.5 + Math.random())));
    }
    var scope = box.closest('form') || (box.parentElement && box.parentElement.parentElement);
    var button = null;
    if (scope) {
      var buttons = scope.querySelectorAll('button[type="submit"]');
      for (var b = 0; b < buttons.length; b++) if (!buttons[b].hasAttribute('aria-label')) { button = buttons[b]; break; }
    }
    if (!button) {
      enter();
      return JSON.stringify({ ok: true, typed: typed, submit: 'enter', highlighted: false });
    }
    var style = button.style.cssText;
    button.style.cssText = style + ';transition:all 150ms ease-out;outline:3px solid #00b8b1;outline-offset:2px;' +
      'box-shadow:0 0 16px 4px rgba(0,184,177,0.9), 0 0 32px 8px rgba(0,184,177,0.5);transform:scale(1.15);border-radius:8px;';
    await wait(500);
    enter();
    setTimeout(function () { button.style.cssText = style; }, 200);
    return JSON.stringify({ ok: true, typed: typed, submit: 'enter', highlighted: true });
  })();
})
