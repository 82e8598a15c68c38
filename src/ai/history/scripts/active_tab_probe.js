// The active editor tab of the workbench: {res: its resource name, label: its trimmed label}, or
// "" when no tab is active.
(function () {
  var tab = document.querySelector('.editor-group-container .tab.active');
  if (!tab) return '';
  var name = tab.querySelector('.label-name');
  return JSON.stringify({ res: tab.getAttribute('data-resource-name') || '',
                          label: name ? (name.textContent || '').trim() : '' });
})()
