(function () {
  var input = document.querySelector("[aria-label='Message input']");
  if (!input) return 'no-input';
  input.focus();
  var key = { key: 'Enter', code: 'Enter', keyCode: 13, which: 13, bubbles: true };
  input.dispatchEvent(new KeyboardEvent('keydown', key));
  input.dispatchEvent(new KeyboardEvent('keyup', key));
  return 'enter';
})()
