// Which chat frame shows a thread: tags the frame (window.__td_it, kept until the frame reloads)
// and answers whether its visible text holds one of the fingerprints, whether it has a chat box,
// whether it has the focus and the web-view id of its address. The fingerprints arrive as a JSON
// array literal.
(function (fingerprints) {
  var href = String(location.href || '');
  if (!/localhost:\d+\/stable-|vscode-webview/.test(href)) return '';
  if (!window.__td_it) window.__td_it = String(Math.random()).split('.')[1] || '0';
  var text = document.body ? String(document.body.innerText || '') : '';
  var fpMatch = fingerprints.length > 0 && fingerprints.some(function (f) { return text.indexOf(f) >= 0; });
  var selectors = ['div[role="textbox"][aria-label="Message input"]', 'div[role="textbox"]', '[contenteditable="true"]',
                   '[contenteditable]', 'textarea[aria-label*="essage" i]', 'textarea:not([readonly]):not([disabled])'];
  var composer = selectors.some(function (s) { return !!document.querySelector(s); });
  var shown = !document.hidden;
  var active = document.activeElement;
  var activeComposer = shown && !!active && selectors.some(function (s) { return active.matches(s); });
  var id = /[?&]id=([0-9a-f-]{8,})/i.exec(href);
  return JSON.stringify({
    td_probe: true,
    tag: String(window.__td_it),
    fp_match: fpMatch,
    composer: composer,
    focus: shown && document.hasFocus(),
    active_composer: activeComposer,
    webview_id: id ? id[1] : ''
  });
})
