// One of the Claude panel's levers: the "Claude Code: Open" button, the activity-bar icon or the
// new-session button. With `act` false it only says whether this frame holds it ("present");
// with `act` true it clicks it and answers the click's marker word.
(function (which, act) {
  var el = null;
  var hit = '';
  var miss = '';
  if (which === 'open') {
    el = document.querySelector("a[aria-label='Claude Code: Open']");
    hit = 'clicked-open';
    miss = 'no-open-button';
  } else if (which === 'activity') {
    el = document.querySelector(".part.activitybar [aria-label^='Claude']");
    hit = 'clicked-activity';
    miss = 'no-activity-icon';
  } else {
    hit = 'clicked-new-session';
    miss = 'no-new-session';
    var controls = document.querySelectorAll('a,button,[role=button]');
    for (var i = 0; i < controls.length && !el; i++) {
      var words = ((controls[i].textContent || '') + ' ' + (controls[i].getAttribute('aria-label') || '')).toLowerCase();
      if (words.indexOf('new session') !== -1 || words.indexOf('new chat') !== -1 || /\+\s*new/.test(words)) {
        el = controls[i];
      }
    }
  }
  if (!el) return miss;
  if (!act) return 'present';
  el.click();
  return hit;
})
