// The first tab with a resource name, for a group move: `click` presses it as a user would
// ("clicked", or "gone" when no tab has that name); otherwise "yes" when it is the active tab of
// the active group, else "no". The name is compared through getAttribute, never put into a
// selector. A frame that is not the workbench answers "".
(function (resource, click) {
  if (!document.querySelector('.monaco-workbench')) return '';
  var tabs = document.querySelectorAll('.editor-group-container .tab');
  var tab = null;
  for (var i = 0; i < tabs.length; i++) {
    if ((tabs[i].getAttribute('data-resource-name') || '') === resource) { tab = tabs[i]; break; }
  }
  if (click) {
    if (!tab) return 'gone';
    tab.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
    tab.dispatchEvent(new MouseEvent('mouseup', { bubbles: true }));
    tab.click();
    return 'clicked';
  }
  if (!tab || !tab.classList.contains('active')) return 'no';
  var group = tab.closest('.editor-group-container');
  return group && group.classList.contains('active') ? 'yes' : 'no';
})
