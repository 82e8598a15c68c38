// Closes the clean "Untitled-N" scratch tabs and the getting-started "Welcome" page in every editor
// group by clicking each tab's own close control; tabs with unsaved changes, and scratch tabs that
// host a web view, are left and reported. Only the workbench acts: a chat frame that mimics its
// tab strip has no .monaco-workbench and answers {ok:false} without clicking anything.
(function () {
  if (!document.querySelector('.monaco-workbench')) return JSON.stringify({ ok: false });
  var tabs = document.querySelectorAll('.monaco-workbench .tabs-container .tab');
  var labelOf = function (tab) {
    var name = tab.querySelector('.label-name');
    return name ? String(name.textContent || '').trim() : '';
  };
  var classOf = function (el) { return el ? String(el.getAttribute('class') || '') : ''; };
  var before = [];
  for (var b = 0; b < tabs.length; b++) before.push(labelOf(tabs[b]));
  var clicked = [];
  var skipped = [];
  for (var i = 0; i < tabs.length; i++) {
    var tab = tabs[i];
    var label = labelOf(tab);
    var icon = tab.querySelector('.monaco-icon-label');
    var iconClass = classOf(icon).toLowerCase();
    var welcome = label === 'Welcome' && !!icon && (/getting.?started/.test(iconClass) || iconClass.indexOf('walkthrough') >= 0);
    if (!welcome && !/^Untitled-\d+$/.test(label)) continue;
    if (classOf(tab).indexOf('dirty') >= 0) { skipped.push(label + ' (dirty)'); continue; }
    if (!welcome && iconClass.indexOf('webview') >= 0) { skipped.push(label + ' (webview)'); continue; }
    var close = tab.querySelector('.tab-actions .codicon-close, .tab-actions a.action-label');
    if (!close) continue;
    close.click();
    clicked.push(label);
  }
  return JSON.stringify({ ok: true, phase: 'clicked', clicked: clicked, skipped: skipped, before: before });
})()
