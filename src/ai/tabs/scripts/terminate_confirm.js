// Answers the editor's own question before it ends a terminal whose processes still run:
// "terminated" once its Terminate button was clicked, "no-dialog", "other-dialog" (a dialog that
// asks something else is left alone) or "no-terminate-button".
(function () {
  var box = document.querySelector('.monaco-dialog-box');
  if (!box) return 'no-dialog';
  if (!/terminate running processes/i.test(box.textContent || '')) return 'other-dialog';
  var buttons = box.querySelectorAll('a.monaco-button, button');
  for (var i = 0; i < buttons.length; i++) {
    if (String(buttons[i].textContent || '').trim().toLowerCase() === 'terminate') {
      buttons[i].click();
      return 'terminated';
    }
  }
  return 'no-terminate-button';
})
