// Which chat web views the workbench really shows: "ids:" and the ids of the iframes that are
// laid out and not hidden; "" outside the workbench.
(function () {
  if (!document.querySelector('.monaco-workbench')) return '';
  function shown(e) {
    for (var n = e; n && n.nodeType === 1; n = n.parentElement) {
      var s = getComputedStyle(n);
      if (s.visibility === 'hidden' || s.display === 'none') return false;
    }
    return true;
  }
  var ids = [];
  var frames = document.querySelectorAll('iframe');
  for (var i = 0; i < frames.length; i++) {
    var m = String(frames[i].getAttribute('src') || '').match(/[?&]id=([0-9a-f-]{36})/);
    if (!m) continue;
    var r = frames[i].getBoundingClientRect();
    if (r.width <= 0 || r.height <= 0) continue;
    if (!shown(frames[i])) continue;
    ids.push(m[1]);
  }
  return 'ids:' + ids.join(',');
})()
