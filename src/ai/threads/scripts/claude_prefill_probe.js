// Whether the Claude panel's message box holds the prompt's start: args is {needle}; runs of white
// space count as one blank on both sides.
(function (arg) {
  var e = document.querySelector('div[role="textbox"][aria-label="Message input"]');
  return !!(e && (e.textContent || '').replace(/\s+/g, ' ').indexOf(String(arg.needle).replace(/\s+/g, ' ')) >= 0);
})
