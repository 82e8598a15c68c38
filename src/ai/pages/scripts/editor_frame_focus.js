// Focuses the editor's frame in the shell page before a key chord is pressed into it.
(function () {
  var frames = Array.prototype.slice.call(document.querySelectorAll('iframe'));
  var frame = frames.find(function (f) { return (f.getAttribute('src') || '').indexOf('?folder=') >= 0; }) ||
    frames.find(function (f) { return (f.getAttribute('src') || '').indexOf('7380') >= 0; });
  if (!frame) return 'no-iframe';
  try { frame.focus(); } catch (e) {}
  try { if (frame.contentWindow) frame.contentWindow.focus(); } catch (e) {}
  return 'focused';
})()
