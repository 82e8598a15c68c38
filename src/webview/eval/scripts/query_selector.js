// POST /query: what the selector finds (tag, start of the text, box, visibility), kept as JSON
// text in window.__tdQueryResult for a later /eval to read. args is {selector}.
(function (args) {
  var els = document.querySelectorAll(args.selector);
  var out = [];
  for (var i = 0; i < els.length; i++) {
    var e = els[i];
    out.push({
      tag: e.tagName,
      text: (e.textContent || '').slice(0, 100),
      rect: e.getBoundingClientRect(),
      visible: e.offsetParent !== null
    });
  }
  window.__tdQueryResult = JSON.stringify(out);
})
