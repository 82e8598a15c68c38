// Replaces the compose box's text with the message in one write, without sending it.
(function (message) {
  var found = tdFindInput();
  if (!found) return JSON.stringify({ ok: false, error: 'no_input' });
  var box = found.el;
  box.focus();
  if (box.tagName === 'TEXTAREA') box.value = message;
  else box.textContent = message;
  box.dispatchEvent(new Event('input', { bubbles: true }));
  return JSON.stringify({ ok: true, injected: true });
})
