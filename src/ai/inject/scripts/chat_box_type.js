// Types a prompt into one chat web view's chat box, reads it back, refuses a box that holds other
// text and sends it. Only the inner page of the web view named by `wid` answers; every other frame
// (and the outer page, which holds only the inner page's iframe) answers "". The texts arrive as
// JSON string literals; `submit` and `phase` ("type" or "verify") are written in by the caller.
(function (wid, sel, prompt, submit, submitSel, phase) {
  var href = String(location.href || '');
  if (href.indexOf(wid) < 0) return '';
  var answer = function (value) { value.td_act = true; return JSON.stringify(value); };
  var oneSpace = function (s) { return String(s || '').replace(/\s+/g, ' ').trim(); };
  var box = document.querySelector(sel);
  if (!box) {
    if (document.querySelector('iframe')) return '';
    var pattern = /^(allow|deny|approve|reject|allow once|always allow|yes|no)\b/i;
    var approvals = Array.prototype.filter.call(document.querySelectorAll('button'), function (b) {
      return pattern.test(String(b.innerText || '').trim());
    });
    if (approvals.length >= 2) {
      var card = approvals[0].closest('[role=dialog],[class*=approval],[class*=Approval],[class*=permission],form,section,div') ||
        approvals[0].parentElement;
      return answer({
        ok: false,
        needs_you: true,
        error: 'the AI is waiting for an approval in that tab (its chat box is replaced by an approval card)',
        card: oneSpace(card ? card.innerText : '').slice(0, 400),
        buttons: approvals.slice(0, 6).map(function (b) { return String(b.innerText || '').trim(); })
      });
    }
    return answer({ ok: false, error: 'chat box not found in its own webview' });
  }
  var read = function () {
    var v = box.value !== undefined && box.value !== null ? box.value : box.textContent;
    return v === undefined || v === null ? '' : String(v);
  };
  if (phase === 'type') {
    box.focus();
    if (box.tagName !== 'TEXTAREA' && box.tagName !== 'INPUT') {
      // A rich editor keeps its own document: a scripted edit would read back right while the send
      // button submits what the editor still holds.
      return answer({ ok: false, needs_trusted: true });
    }
    var proto = box.tagName === 'TEXTAREA' ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
    // The prototype's setter, so that a page framework tracking the element's own value sees a change.
    Object.getOwnPropertyDescriptor(proto, 'value').set.call(box, prompt);
    box.dispatchEvent(new Event('input', { bubbles: true }));
  }
  var got = read();
  var head = prompt.slice(0, 18);
  if (got.indexOf(head) < 0 && (box.value === undefined || box.value === null)) {
    // A rich editor turns a line feed into a line break or a new paragraph, which leaves no
    // character in textContent; the text it shows still has the line feed. Without this a prompt
    // that arrived whole would be reported as not accepted.
    var shown = String(box.innerText || '');
    if (shown.indexOf(head) >= 0) got = shown;
  }
  if (got.indexOf(head) < 0) {
    return answer({ ok: false, error: 'the chat box did not accept the text', got: got.slice(0, 60) });
  }
  // Letters and digits only: a rich editor reformats Markdown as it is typed, while extra or
  // missing words still show in the cores.
  var core = function (s) { return s.replace(/[^0-9A-Za-z\u00C0-\uFFFF]+/g, ''); };
  var coreGot = core(got);
  var coreWant = core(prompt);
  if (coreGot !== coreWant) {
    var at = 0;
    while (at < coreGot.length && at < coreWant.length && coreGot.charAt(at) === coreWant.charAt(at)) at++;
    return answer({
      ok: false,
      submitted: false,
      error: 'the chat box still holds other text, refusing to send it',
      got: got.slice(0, 80),
      length_got: coreGot.length,
      length_expected: coreWant.length,
      differs_at: at,
      expected_there: coreWant.slice(at, at + 40),
      got_there: coreGot.slice(at, at + 40)
    });
  }
  var submitted = false;
  if (submit) {
    var button = submitSel ? document.querySelector(submitSel) : null;
    if (button && !button.disabled) {
      var init = { bubbles: true, cancelable: true, composed: true, button: 0, pointerId: 1, isPrimary: true,
                   pointerType: 'mouse' };
      var Pointer = typeof PointerEvent === 'function' ? PointerEvent : MouseEvent;
      button.dispatchEvent(new Pointer('pointerdown', init));
      button.dispatchEvent(new MouseEvent('mousedown', init));
      button.dispatchEvent(new Pointer('pointerup', init));
      button.dispatchEvent(new MouseEvent('mouseup', init));
      button.dispatchEvent(new MouseEvent('click', init));
    } else {
      box.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', code: 'Enter', keyCode: 13, which: 13, bubbles: true,
                                                       cancelable: true }));
    }
    submitted = true;
  }
  return answer({ ok: true, typed: got.slice(0, 60), submitted: submitted });
})
