// "gone" when the palette is closed, "ready" when it lists rows under an empty input (a command's
// own list waiting for a choice), else "wait".
(function () {
  var widget = document.querySelector('.quick-input-widget');
  if (!widget || widget.style.display === 'none') return 'gone';
  var input = widget.querySelector('input.input, .quick-input-box input');
  var rows = widget.querySelectorAll('.monaco-list-row').length;
  return rows > 0 && input && input.value === '' ? 'ready' : 'wait';
})()
