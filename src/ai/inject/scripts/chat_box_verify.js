// Looks for a sent prompt (its needle) in the chat box and in the conversation, and with `resend`
// presses send once more while the prompt still stands in the box. Only the inner page of the web
// view named by `wid` answers; other frames and the outer page answer "".
(function (wid, needle, sel, submitSel, resend) {
  var href = String(location.href || '');
  if (href.indexOf(wid) < 0) return '';
  var norm = function (s) { return String(s === undefined || s === null ? '' : s).replace(/\s+/g, ' '); };
  var box = document.querySelector(sel);
  if (!box && document.querySelector('iframe')) return '';
  var inBox = false;
  if (box) {
    var text = box.value !== undefined && box.value !== null && box.tagName !== 'DIV' ? box.value : box.textContent;
    inBox = norm(text).indexOf(needle) >= 0;
  }
  var count = 0;
  if (needle) {
    var page = norm(document.body ? document.body.innerText : '');
    for (var at = page.indexOf(needle); at >= 0; at = page.indexOf(needle, at + needle.length)) count++;
  }
  var present = inBox ? count >= 2 : count >= 1;
  if (resend && inBox) {
    var button = submitSel ? document.querySelector(submitSel) : null;
    if (button && !button.disabled) {
      button.click();
    } else if (box) {
      box.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', code: 'Enter', keyCode: 13, which: 13, bubbles: true,
                                                       cancelable: true }));
    }
  }
  return JSON.stringify({ td_verify: true, present: present && !inBox, still_in_box: inBox });
})
