// The signs in this frame that Claude needs a sign-in.
(function (args) {
  var text = document.body ? document.body.innerText || '' : '';
  var lower = text.toLowerCase();
  var authButtonFound = false;
  var consoleButtonFound = false;
  var buttons = document.querySelectorAll('button');
  for (var i = 0; i < buttons.length; i++) {
    var t = (buttons[i].textContent || '').trim();
    if (t === args.label) authButtonFound = true;
    if (t === args.console) consoleButtonFound = true;
  }
  var signals = ['failed to authenticate', 'not authenticated', 'sign in required', 'authentication failed',
    'token expired', 'session expired', 'unauthorized', '401'];
  var errorSignals = signals.filter(function (s) { return lower.indexOf(s) >= 0; });
  var hasLoginPrompt = lower.indexOf('how do you want to log in') >= 0;
  var hasContinueInBrowser = lower.indexOf('continue in browser') >= 0;
  return JSON.stringify({
    authButtonFound: authButtonFound,
    consoleButtonFound: consoleButtonFound,
    hasLoginPrompt: hasLoginPrompt,
    hasContinueInBrowser: hasContinueInBrowser,
    errorSignals: errorSignals,
    needsAuth: authButtonFound || hasLoginPrompt || hasContinueInBrowser || errorSignals.length > 0,
    bodyLen: Array.from(text).length
  });
})
