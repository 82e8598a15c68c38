// The ids of the chat web views on screen now, "ids:<id>,<id>". A frame that is not the
// workbench answers "" so that a chat page's own iframes are never taken for the editor's.
(function () {
  if (!document.querySelector('.monaco-workbench')) return '';
  var ids = [];
  var frames = document.querySelectorAll('iframe');
  for (var i = 0; i < frames.length; i++) {
    var frame = frames[i];
    var match = /[?&]id=([0-9a-f-]{36})/.exec(frame.getAttribute('src') || '');
    if (!match) continue;
    var rect = frame.getBoundingClientRect();
    if (rect.width <= 0 || rect.height <= 0) continue;
    var hidden = false;
    for (var node = frame; node && node.nodeType === 1; node = node.parentElement) {
      var style = getComputedStyle(node);
      if (style.visibility === 'hidden' || style.display === 'none') { hidden = true; break; }
    }
    if (!hidden) ids.push(match[1]);
  }
  return 'ids:' + ids.join(',');
})()
