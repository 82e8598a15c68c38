// Clicks the first element matching {selector}, 300 ms after scrolling it into the middle of the view.
(function (call) {
  var el = document.querySelector(call.selector);
  if (!el) return '';
  el.scrollIntoView({ behavior: 'smooth', block: 'center' });
  setTimeout(function () { el.click(); }, 300);
  return '';
})
