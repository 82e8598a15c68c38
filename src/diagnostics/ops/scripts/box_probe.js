// The box of the selector's element in the shell page, in CSS pixels of its viewport, with the
// viewport's width; the empty text when nothing matches.
(function (selector) {
  var e = document.querySelector(selector);
  if (!e) return '';
  var r = e.getBoundingClientRect();
  return JSON.stringify({x: r.left, y: r.top, w: r.width, h: r.height, vw: innerWidth});
})
