// The centre of the selector's element in the shell page, scrolled to the middle of the view
// before it is measured.
(function (selector) {
  var el = document.querySelector(selector);
  if (!el) return JSON.stringify({found: false});
  try {
    el.scrollIntoView({block: 'center', inline: 'center'});
  } catch (e) {}
  var r = el.getBoundingClientRect();
  return JSON.stringify({found: true, x: r.x + r.width / 2, y: r.y + r.height / 2, w: r.width, h: r.height});
})
