// Clears every "Codex could not start" notification, on screen and in the notification centre,
// and answers how many it cleared ("" for none). A toast renders its notification as a list row
// of its own, so both selectors reach the same clear control: each control is pressed once (in
// the centre's recycled rows a second press could clear another notification).
(function () {
  var items = document.querySelectorAll(
    '.notifications-toasts .notification-toast, .notifications-list-container .monaco-list-row');
  var pressed = [];
  for (var i = 0; i < items.length; i++) {
    if ((items[i].textContent || '').indexOf('Codex could not start') < 0) continue;
    var clear = items[i].querySelector(
      '.codicon-notifications-clear, a[title="Clear Notification"], .action-label[title*="Clear"]');
    if (!clear || pressed.indexOf(clear) >= 0) continue;
    pressed.push(clear);
    clear.click();
  }
  return pressed.length ? String(pressed.length) : '';
})()
