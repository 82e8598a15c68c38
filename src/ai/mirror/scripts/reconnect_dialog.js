// "reconnect-dialog" while one of the editor's dialogs talks about reconnecting, else "".
(function () {
  var boxes = document.querySelectorAll('.monaco-dialog-box, .dialog-message-text, .monaco-dialog-message-text');
  for (var i = 0; i < boxes.length; i++) {
    var text = boxes[i].textContent || '';
    if (text.indexOf('reconnect') >= 0 || text.indexOf('Reconnect') >= 0) return 'reconnect-dialog';
  }
  return '';
})()
