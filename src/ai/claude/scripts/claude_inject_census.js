// How many Claude compose boxes this frame shows and whether one holds the keyboard focus, so that
// a prompt is typed into one box only. A hidden document counts none and never reports focus; a
// frame without any candidate box answers "".
(function () {
  var pageVisible = !document.hidden;
  var winFocus = document.hasFocus();
  var selectors = TD_CLAUDE_BOX_SELECTORS;
  function visible(el) {
    if (!el || el.offsetParent === null) return false;
    var r = el.getBoundingClientRect();
    return r.width > 20 && r.height > 8;
  }
  var seen = [];
  var vi = 0;
  var foc = false;
  for (var s = 0; s < selectors.length; s++) {
    var found = document.querySelectorAll(selectors[s]);
    for (var i = 0; i < found.length; i++) {
      var el = found[i];
      if (seen.indexOf(el) >= 0) continue;
      seen.push(el);
      if (!visible(el)) continue;
      if (pageVisible) {
        vi++;
        if (winFocus && document.activeElement === el) foc = true;
      }
    }
  }
  if (!seen.length) return '';
  return JSON.stringify({ vi: vi, foc: foc, page_visible: pageVisible, win_focus: winFocus });
})
