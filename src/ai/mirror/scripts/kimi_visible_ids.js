(function () {
  if (!document.querySelector('.monaco-workbench')) return '';
  function shown(el) {
    for (var node = el; node && node.nodeType === 1; node = node.parentElement) {
      var style = getComputedStyle(node);
      if (style.visibility === 'hidden' || style.display === 'none') return false;
    }
    return true;
  }
  var ids = [];
  document.querySelectorAll('iframe').forEach(function (frame) {
    var m = /[?&]id=([0-9a-f-]{36})/.exec(frame.getAttribute('src') || '');
    if (!m) return;
    var box = frame.getBoundingClientRect();
    if (box.width > 0 && box.height > 0 && shown(frame)) ids.push(m[1]);
  });
  return 'ids:' + ids.join(',');
})()
