// Hands code to one embedded frame of the main page as a "tessaren-eval" message: args is
// {selector, code}. Nothing is posted when no element matches or it has no window.
(function (args) {
  var frame = document.querySelector(args.selector);
  if (frame && frame.contentWindow) frame.contentWindow.postMessage({ type: 'tessaren-eval', code: args.code }, '*');
})
