// Presses send on this frame's compose box: the form's plain submit button when it is usable,
// else Enter on the box. A labelled submit button (the stop button) is never taken for send.
(function () {
  var found = tdFindInput();
  if (!found) return 'no_input';
  var box = found.el;
  var form = box.closest('form');
  if (!form && box.parentElement && box.parentElement.parentElement && box.parentElement.parentElement.parentElement) {
    form = box.parentElement.parentElement.parentElement;
  }
  var button = form ? form.querySelector('button[type="submit"]:not([aria-label])') : null;
  if (button && !button.disabled) {
    button.click();
    return 'clicked';
  }
  box.focus();
  ['keydown', 'keypress', 'keyup'].forEach(function (type) {
    box.dispatchEvent(new KeyboardEvent(type, {
      key: 'Enter', code: 'Enter', keyCode: 13, which: 13, bubbles: true, cancelable: true
    }));
  });
  return 'enter';
})
