// Outlines the first element the selector finds for five seconds (a newer outline of the same
// element restarts the five seconds). Answers whether there was one.
function (args) {
  var el = document.querySelector(args.selector);
  if (!el) return false;
  if (el.__velkHl) clearTimeout(el.__velkHl);
  el.style.outline = '3px solid #00B8B1';
  el.style.outlineOffset = '2px';
  el.style.borderRadius = '4px';
  el.style.boxShadow = '0 0 0 4px rgba(0,184,177,0.25)';
  try {
    el.scrollIntoView({ block: 'center', inline: 'center' });
  } catch (e) {
    // An element that cannot scroll stays outlined where it is.
  }
  el.__velkHl = setTimeout(function () {
    el.style.outline = '';
    el.style.outlineOffset = '';
    el.style.borderRadius = '';
    el.style.boxShadow = '';
    el.__velkHl = null;
  }, 5000);
  return true;
}
