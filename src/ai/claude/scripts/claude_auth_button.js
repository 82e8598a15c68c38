// Finds the panel's sign-in button by its label (in the order given), makes it glow and brings it
// into view; in click mode presses it 800 ms after answering. With `look` it only says which
// button it would take ("HILITE_LOOK:" and the label) and changes nothing, so that a press can be
// aimed at one frame.
(function (args) {
  var buttons = Array.prototype.slice.call(document.querySelectorAll('button'));
  for (var i = 0; i < args.labels.length; i++) {
    var label = args.labels[i];
    var found = null;
    for (var j = 0; j < buttons.length; j++) {
      if ((buttons[j].textContent || '').trim() === label) { found = buttons[j]; break; }
    }
    if (!found) continue;
    if (args.look) return 'HILITE_LOOK:' + label;
    if (!document.getElementById('td-sub-hl-style')) {
      var style = document.createElement('style');
      style.id = 'td-sub-hl-style';
      style.textContent =
        '@keyframes td-sub-glow{0%,100%{box-shadow:0 0 8px 3px rgba(0,184,177,0.4)}' +
        '50%{box-shadow:0 0 24px 10px rgba(0,184,177,0.9)}}' +
        '.td-sub-hl{animation:td-sub-glow 1s ease-in-out infinite !important;' +
        'outline:3px solid #00b8b1 !important;outline-offset:4px;border-radius:6px;' +
        'position:relative;z-index:9999}';
      (document.head || document.documentElement).appendChild(style);
    }
    found.classList.add('td-sub-hl');
    try { found.scrollIntoView({ block: 'center' }); } catch (e) {}
    if (args.click) {
      var target = found;
      setTimeout(function () { target.click(); }, 800);
      return 'HILITE_CLICK:' + label;
    }
    return 'HILITE_ONLY:' + label;
  }
  var texts = [];
  for (var k = 0; k < buttons.length; k++) {
    var t = Array.from((buttons[k].textContent || '').trim()).slice(0, 40).join('');
    if (t) texts.push(t);
  }
  return 'NOT_FOUND:buttons=[' + texts.join(',') + ']';
})
