// Puts a prompt into a rich chat box (ProseMirror and the like) as ordinary editing input that
// replaces everything the box held, so the editor's own document takes it. Only the inner page of
// the web view named by `wid` answers; other frames and the outer page answer "".
(function (wid, sel, prompt) {
  var href = String(location.href || '');
  if (href.indexOf(wid) < 0) return '';
  var box = document.querySelector(sel);
  if (!box) {
    if (document.querySelector('iframe')) return '';
    return JSON.stringify({ td_act: true, ok: false, error: 'chat box not found in its own webview' });
  }
  box.focus();
  var range = document.createRange();
  range.selectNodeContents(box);
  var selection = window.getSelection();
  selection.removeAllRanges();
  selection.addRange(range);
  var done = document.execCommand('insertText', false, prompt);
  return JSON.stringify({ td_act: true, ok: !!done, via: 'insertText' });
})
