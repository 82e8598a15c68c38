// Reloads every frame of the shell page that shows the editor, so that it reads its stored state
// again. Answers how many frames it reloaded.
function (args) {
  var count = 0;
  var frames = document.querySelectorAll('iframe');
  for (var i = 0; i < frames.length; i++) {
    try {
      var src = frames[i].src;
      if (src && src.indexOf(args.port) >= 0) {
        frames[i].src = src;
        count++;
      }
    } catch (e) {
      // A frame that refuses keeps its page.
    }
  }
  return count;
}
