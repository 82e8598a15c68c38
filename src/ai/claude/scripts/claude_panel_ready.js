// Read-only: whether this frame shows the Claude chat's input ("ready-input"), a Claude sign-in
// screen ("ready-auth") or neither ("not-ready"). The sign-in label comes in as the argument.
(function (signinLabel) {
  if (document.querySelector('[aria-label="Message input"]')) return 'ready-input';
  var wanted = signinLabel.toLowerCase();
  var controls = document.querySelectorAll('a,button,[role=button]');
  for (var i = 0; i < controls.length; i++) {
    var words = (controls[i].textContent || '') + ' ' + (controls[i].getAttribute('aria-label') || '');
    if (words.toLowerCase().indexOf(wanted) !== -1) return 'ready-auth';
  }
  var text = document.body ? document.body.innerText : '';
  if (/continue in browser/i.test(text)) return 'ready-auth';
  return 'not-ready';
})
