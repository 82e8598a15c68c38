// Opens an agent's own history list in its chat panel, finds the row of the wanted conversation and
// clicks it, so the agent loads that conversation where the click happened. Runs in every frame at
// once, so it guards itself: with web-view ids it acts only in those web views; without, and with
// focusOnly, only in a document that has focus. The first argument is the press of mouse_press.js,
// the second a JSON object {which, needle, focusOnly, ids[, probe]}, never spliced text.
(async function (mousePress, arg) {
  var which = String(arg.which || '');
  var needle = String(arg.needle || '');
  var ids = Array.isArray(arg.ids) ? arg.ids : [];
  var href = String(location.href || '');
  if (ids.length) {
    if (!ids.some(function (id) { return href.indexOf('id=' + id) !== -1; })) return '';
  } else if (arg.focusOnly && !document.hasFocus()) {
    return '';
  }
  function norm(text) { return String(text || '').replace(/\s+/g, ' ').trim().toLowerCase(); }
  // Kimi's and Codex's lists are popovers that open on pointer events only; a lone click opens
  // nothing. So a click here is the whole sequence a mouse makes.
  function press(el) {
    var init = { bubbles: true, cancelable: true, composed: true, button: 0, pointerId: 1, isPrimary: true,
                 pointerType: 'mouse' };
    mousePress(el, init);
  }
  var buttons = Array.prototype.slice.call(document.querySelectorAll('button'));
  var history = null;
  if (which === 'claude') {
    history = document.querySelector('button[aria-label="Session history"]');
  } else if (which === 'kimi') {
    history = buttons.find(function (b) {
      var text = (b.textContent || '').trim();
      return text.length < 20 && text.toLowerCase().indexOf('history') !== -1;
    }) || null;
  } else {
    history = buttons.find(function (b) {
      return (b.getAttribute('aria-label') || '').toLowerCase().indexOf('recent chats') !== -1;
    }) || null;
  }
  if (!history) return '';
  // The probe only says which web view could take the pick; it changes nothing.
  if (arg.probe) {
    var id = /[?&]id=([0-9a-f-]{36})/.exec(href);
    return JSON.stringify({ probe: true, id: id ? id[1] : '' });
  }
  press(history);
  await new Promise(function (r) { setTimeout(r, 900); });
  var rows;
  if (which === 'claude') {
    rows = Array.prototype.slice.call(document.querySelectorAll('button[class*="sessionItem_"]'));
  } else {
    var scope = document.querySelector('[role="menu"],[role="dialog"]') || document;
    rows = Array.prototype.slice.call(scope.querySelectorAll(
      '[class*="cursor-pointer"],[class*="cursor-interaction"],[role="button"],[role="option"],' +
      '[role="menuitem"],[role="listitem"],li,a,button')).filter(function (el) {
      return el !== history && el.children.length < 4;
    });
  }
  var sample = [];
  var hit = null;
  var hitText = '';
  for (var i = 0; i < rows.length; i++) {
    var text = norm(rows[i].textContent);
    if (!text) continue;
    if (sample.length < 8) sample.push(Array.from(text).slice(0, 60).join(''));
    if (text.indexOf(needle) !== -1) { hit = rows[i]; hitText = text; break; }
  }
  if (!hit) {
    return JSON.stringify({ ok: false, error: 'conversation not found in the ' + which + ' history list',
                            sample: sample });
  }
  press(hit);
  return JSON.stringify({ ok: true, clicked: Array.from(hitText).slice(0, 80).join('') });
})
