// Takes the outline off the first element the selector finds. Answers whether there was one.
function (args) {
  var el = document.querySelector(args.selector);
  if (!el) return false;
  if (el.__velkHl) {
    clearTimeout(el.__velkHl);
    el.__velkHl = null;
  }
  el.style.outline = '';
  el.style.outlineOffset = '';
  el.style.borderRadius = '';
  el.style.boxShadow = '';
  return true;
}
