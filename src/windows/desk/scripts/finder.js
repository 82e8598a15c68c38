// Finds elements of the main page (or of one same-origin frame of it) by CSS selector and by
// text: args is {selector, text, iframe}. Describes at most 20 of them, positions in the top
// page's viewport.
(function (args) {
  var root = document;
  var offsetX = 0;
  var offsetY = 0;
  if (args.iframe) {
    var frame = document.querySelector(args.iframe);
    var inner = null;
    try { inner = frame && frame.contentDocument; } catch (e) { inner = null; }
    if (!inner) return { error: 'iframe not found or cross-origin', selector: args.iframe };
    var frameRect = frame.getBoundingClientRect();
    offsetX = frameRect.left;
    offsetY = frameRect.top;
    root = inner;
  }
  var found = [];
  if (args.selector) {
    var matches = root.querySelectorAll(args.selector);
    for (var i = 0; i < matches.length; i++) found.push(matches[i]);
  }
  if (args.text) {
    var start = root.body || root;
    var walker = root.createTreeWalker(start, NodeFilter.SHOW_TEXT);
    var node;
    while ((node = walker.nextNode())) {
      if (node.textContent.indexOf(args.text) >= 0 && node.parentElement) found.push(node.parentElement);
    }
  }
  function round(v) { return Math.floor(v + 0.5); }
  var elements = found.slice(0, 20).map(function (el) {
    var r = el.getBoundingClientRect();
    return {
      tag: el.tagName,
      'class': typeof el.className === 'string' ? el.className.slice(0, 60) : '',
      text: (el.textContent || '').slice(0, 50),
      x: round(r.left + offsetX + r.width / 2),
      y: round(r.top + offsetY + r.height / 2),
      width: round(r.width),
      height: round(r.height)
    };
  });
  return { count: found.length, elements: elements };
})
