// Dispatches one synthetic keydown at the focused element of the main page (the body when none
// is focused): args is {key, code, ctrl, alt, shift}.
(function (args) {
  var target = document.activeElement || document.body;
  target.dispatchEvent(new KeyboardEvent('keydown', {
    key: args.key, code: args.code, ctrlKey: args.ctrl, altKey: args.alt, shiftKey: args.shift,
    bubbles: true, cancelable: true
  }));
})
