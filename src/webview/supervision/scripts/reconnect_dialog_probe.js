(function () {
  var trying = false;
  var boxes = document.querySelectorAll('.monaco-dialog-box, .dialog-message-text, .monaco-dialog-message-text');
  for (var i = 0; i < boxes.length; i++) {
    var box = boxes[i];
    if (!box.getClientRects().length) continue;
    var text = box.textContent || '';
    if (text.indexOf('reconnect') < 0 && text.indexOf('Reconnect') < 0) continue;
    if (/cannot reconnect|could not reconnect|please reload|reload the window|reload window/i.test(text)) return 'reconnect-final';
    trying = true;
  }
  return trying ? 'reconnect-trying' : '';
})()
