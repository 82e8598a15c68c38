(function () {
  // Dismisses the editor's stale "Codex could not start" notifications; the count of those cleared.
  var cleared = 0;
  var rows = document.querySelectorAll(
      '.notifications-toasts .notification-toast, .notifications-list-container .monaco-list-row');
  for (var i = 0; i < rows.length; i++) {
    if (String(rows[i].textContent || '').indexOf('Codex could not start') < 0) continue;
    var controls = rows[i].querySelectorAll('*');
    for (var j = 0; j < controls.length; j++) {
      var el = controls[j];
      var title = el.getAttribute('title') || '';
      var isClear = (el.classList && el.classList.contains('codicon-notifications-clear')) ||
          (el.tagName === 'A' && title === 'Clear Notification') ||
          (el.classList && el.classList.contains('action-label') && title.indexOf('Clear') >= 0);
      if (isClear) {
        el.click();
        cleared++;
        break;
      }
    }
  }
  return String(cleared);
})()
