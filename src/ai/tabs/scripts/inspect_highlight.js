// Rings one element of a thread in the live page so that a person can find it: its editor tab (in
// the workbench, by group and tab position, since a position selector picks the wrong node on a
// split layout) or a chat web view's compose box or send button (only in the frame whose address
// holds the web view's id). The element is scrolled into view, outlined in teal for 8 s (the inset
// shadow shows where an ancestor clips the outline), and logged to the console with `inspect`
// called on it: only the developer tools' own console session acts on `inspect`, so the logged
// element is the link. Any other frame answers "".
(function (a) {
  if (a.tab) {
    // Only the workbench page answers.
    if (!document.querySelector('.editor-group-container')) return '';
  } else if ((location.href || '').indexOf(a.webview_id) < 0) {
    return '';
  }
  var el = null;
  if (a.tab) {
    var group = document.querySelectorAll('.editor-group-container')[a.tab_group];
    if (group) el = group.querySelectorAll('.tab')[a.tab_index] || null;
  }
  if (!el) {
    try { el = document.querySelector(a.selector); } catch (e) { el = null; }
  }
  if (!el) return JSON.stringify({ td_inspect: true, ok: false, error: 'selector matched nothing' });
  try { el.scrollIntoView({ block: 'center' }); } catch (e) {}
  var outline = el.style.outline;
  var shadow = el.style.boxShadow;
  el.style.outline = '3px solid #00b8b1';
  el.style.boxShadow = 'inset 0 0 0 3px #00b8b1, 0 0 12px #00b8b1';
  setTimeout(function () {
    el.style.outline = outline;
    el.style.boxShadow = shadow;
  }, 8000);
  try {
    console.log('%c[AI Threads] ' + a.what + ' element - hover to highlight, right-click -> Reveal in Elements panel',
      'color:#00b8b1;font-weight:bold', el);
  } catch (e) {}
  try { if (typeof inspect === 'function') inspect(el); } catch (e) {}
  return JSON.stringify({ td_inspect: true, ok: true, logged: true });
})
