// Types a prompt into this frame's Claude compose box, instantly (editing command, paste, or a
// plain write, the first the box keeps) or character by character with jitter, checks after a
// settle delay that the box still holds it, and presses Enter when asked. window.__tdInjecting
// keeps a second pass out of a page while one types. Both kinds of pass answer through the
// promise they return, once they are done.
(function (text, typed, submit, delay) {
  var found = tdFindInput();
  if (!found) return JSON.stringify({ ok: false, error: 'no_input' });
  if (window.__tdInjecting === true) return JSON.stringify({ ok: false, error: 'busy_injecting' });
  window.__tdInjecting = true;
  var run = String(Date.now()) + '-' + String(Math.random()).slice(2);
  window.__tdInjectRun = run;
  // Guards against two prompts typed into one box: the minute runs from the last character typed,
  // so a pass that is still typing keeps the page and only one that stopped gives it back.
  var guard = null;
  function arm() {
    if (guard) clearTimeout(guard);
    guard = setTimeout(function () { if (window.__tdInjectRun === run) window.__tdInjecting = false; }, 60000);
  }
  arm();

  var box = found.el;
  var isTA = box.tagName === 'TEXTAREA';
  function fire(data) {
    var ev;
    try { ev = new InputEvent('input', { bubbles: true, inputType: 'insertText', data: data }); }
    catch (e) { ev = new Event('input', { bubbles: true }); }
    box.dispatchEvent(ev);
  }
  function read() { return isTA ? box.value : String(box.textContent || ''); }
  function wait(ms) { return new Promise(function (done) { setTimeout(done, ms); }); }
  function cut(t, n) { return Array.from(t).slice(0, n).join(''); }
  function selectAll() {
    box.focus();
    if (isTA) { box.select(); return; }
    var range = document.createRange();
    range.selectNodeContents(box);
    var sel = window.getSelection();
    sel.removeAllRanges();
    sel.addRange(range);
  }

  tdLightUp(box);

  if (isTA) { box.value = ''; fire(''); }
  else {
    try { selectAll(); document.execCommand('selectAll'); document.execCommand('delete'); }
    catch (e) { box.textContent = ''; fire(''); }
  }

  var steps = [];
  for (var el = box, n = 0; el && el.nodeType === 1 && n < 5; el = el.parentElement, n++) {
    var step = el.nodeName.toLowerCase();
    if (el.id) { steps.unshift(step + '#' + el.id); break; }
    if (el.classList && el.classList.length) step += '.' + el.classList[0];
    var parent = el.parentElement;
    if (parent) {
      var same = Array.prototype.filter.call(parent.children, function (c) { return c.nodeName === el.nodeName; });
      if (same.length > 1) step += ':nth-of-type(' + (same.indexOf(el) + 1) + ')';
    }
    steps.unshift(step);
  }
  var attrs = {};
  for (var a = 0; a < box.attributes.length; a++) {
    var name = box.attributes[a].name;
    if (name.indexOf('data-') === 0 || name === 'id' || name === 'aria-label' || name === 'role') {
      attrs[name] = String(box.attributes[a].value).slice(0, 50);
    }
  }
  var diag = {
    tag: box.tagName, matched_selector: found.sel, eligible_boxes: found.count, css_path: steps.join(' > '),
    attrs: attrs, cls: String(box.getAttribute('class') || '').slice(0, 60)
  };

  var SETTLE = 450;
  // A textarea keeps line breaks as LF only, so there both sides are compared with CR LF and CR
  // read as LF; any other box is compared as it is.
  function lines(t) { return isTA ? t.replace(/\r\n?/g, '\n') : t; }
  var want = lines(cut(text, 24));
  function holds() { return lines(read()).indexOf(want) >= 0; }
  function finish(answer) {
    clearTimeout(guard);
    window.__tdInjecting = false;
    return JSON.stringify(answer);
  }
  function pressEnter() {
    var scope = box.closest('form') || (box.parentElement && box.parentElement.parentElement);
    if (scope) {
      var buttons = scope.querySelectorAll('button[type="submit"]');
      for (var b = 0; b < buttons.length; b++) {
        if (buttons[b].hasAttribute('aria-label')) continue;
        var button = buttons[b];
        var style = button.style.cssText;
        button.style.cssText = style + ';outline:3px solid #00b8b1;box-shadow:0 0 16px 4px rgba(0,184,177,0.9);transform:scale(1.12);border-radius:8px;';
        setTimeout(function () { button.style.cssText = style; }, 400);
        break;
      }
    }
    box.focus();
    ['keydown', 'keypress', 'keyup'].forEach(function (type) {
      box.dispatchEvent(new KeyboardEvent(type, { key: 'Enter', code: 'Enter', keyCode: 13, which: 13, bubbles: true, cancelable: true }));
    });
  }
  function write(how) {
    if (how === 'exec') { selectAll(); document.execCommand('insertText', false, text); return; }
    if (how === 'paste') {
      selectAll();
      var data = new DataTransfer();
      data.setData('text/plain', text);
      box.dispatchEvent(new ClipboardEvent('paste', { bubbles: true, cancelable: true, clipboardData: data }));
      return;
    }
    if (isTA) box.value = text; else box.textContent = text;
    fire(text);
  }
  async function instant(from) {
    var ways = isTA ? ['raw'] : ['exec', 'paste', 'raw'].slice(from);
    for (var w = 0; w < ways.length; w++) {
      try { write(ways[w]); } catch (e) {}
      await wait(SETTLE);
      if (!holds()) continue;
      if (!submit) return finish({ ok: true, mode: 'instant', via: ways[w], submitted: false, diag: diag });
      await wait(200);
      pressEnter();
      await wait(400);
      return finish({ ok: true, mode: 'instant', via: ways[w], submitted: true, box_after_submit: cut(read(), 40), diag: diag });
    }
    return finish({ ok: false, error: 'not_held', via: 'none', box: cut(read(), 60), diag: diag });
  }
  async function typing() {
    var chars = Array.from(text);
    for (var i = 0; i < chars.length; i++) {
      var ch = chars[i];
      if (isTA) { box.value += ch; fire(ch); }
      else {
        if (document.activeElement !== box) box.focus();
        var done = false;
        try { done = document.execCommand('insertText', false, ch); } catch (e) { done = false; }
        if (!done) { box.textContent = String(box.textContent || '') + ch; fire(ch); }
      }
      arm();
      await wait(Math.round(delay * (0.5 + Math.random())));
    }
    await wait(SETTLE);
    if (!holds()) return instant(1);
    if (!submit) return finish({ ok: true, mode: 'typed', via: 'exec', submitted: false, diag: diag });
    await wait(300);
    pressEnter();
    return finish({ ok: true, mode: 'typed', via: 'exec', submitted: true, diag: diag });
  }
  function failed(e) { return finish({ ok: false, error: 'script_error: ' + String(e && e.message || e), diag: diag }); }

  return (typed ? typing() : instant(0)).catch(failed);
})
