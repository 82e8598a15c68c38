// The sign-in screen the Claude panel shows, with the page facts behind the verdict.
(function (args) {
  var text = document.body ? document.body.innerText || '' : '';
  var lower = text.toLowerCase();
  var label = args.label.toLowerCase();

  var continueInBrowser = lower.indexOf('continue in browser') >= 0 && lower.indexOf('authorization code') >= 0;
  var subscriptionButton = false;
  var buttons = document.querySelectorAll('button');
  for (var i = 0; i < buttons.length; i++) {
    if ((buttons[i].textContent || '').toLowerCase().indexOf(label) >= 0) { subscriptionButton = true; break; }
  }
  var authError401 = lower.indexOf('failed to authenticate') >= 0 &&
    (lower.indexOf('401') >= 0 || lower.indexOf('invalid authentication credentials') >= 0);
  var chatInput = false;
  var all = document.querySelectorAll('*');
  var answering = lower.indexOf('queue another message') >= 0;
  var turns = 0;
  var msgs = 0;
  for (var j = 0; j < all.length; j++) {
    var el = all[j];
    if (el.getAttribute('aria-label') === 'Message input') chatInput = true;
    if (!answering) {
      var aria = (el.getAttribute('aria-label') || '').toLowerCase();
      var title = (el.getAttribute('title') || '').toLowerCase();
      var testid = (el.getAttribute('data-testid') || '').toLowerCase();
      if (aria.indexOf('stop') >= 0 || title.indexOf('stop') >= 0 || testid.indexOf('stop') >= 0) answering = true;
    }
    var cls = el.getAttribute('class') || '';
    if (cls.indexOf('turn') >= 0) turns++;
    if (cls.indexOf('message') >= 0 || cls.indexOf('Message') >= 0) msgs++;
  }

  // The consent address: the last field that holds one, else the first one in the page text.
  var oauthUrl = '';
  var fields = document.querySelectorAll('input, textarea');
  for (var k = 0; k < fields.length; k++) {
    var value = fields[k].value || '';
    if (value.toLowerCase().indexOf('oauth/authorize') >= 0) oauthUrl = value;
  }
  if (!oauthUrl) {
    var runs = text.match(/https?:\/\/[^\s"']+/g) || [];
    for (var m = 0; m < runs.length; m++) {
      if (runs[m].toLowerCase().indexOf('oauth/authorize') >= 0) { oauthUrl = runs[m]; break; }
    }
  }

  var state = 'unknown';
  if (authError401) state = 'auth-error-401';
  else if (continueInBrowser) state = 'continue-in-browser';
  else if (subscriptionButton) state = 'subscription-button';
  else if (answering) state = 'chat';
  else if (chatInput) state = 'chat-compose';

  return JSON.stringify({
    state: state,
    continue_in_browser: continueInBrowser,
    subscription_button: subscriptionButton,
    auth_error_401: authError401,
    chat_input: chatInput,
    answering: answering,
    turns: turns,
    msgs: msgs,
    oauth_url: oauthUrl
  });
})
