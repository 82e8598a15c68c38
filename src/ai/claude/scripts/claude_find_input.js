// What the scripts that reach a Claude compose box share, defined in front of each of them.

// The selectors that name a Claude compose box for certain, most specific first.
var TD_CLAUDE_BOX_SELECTORS = [
  'div[role="textbox"][aria-label="Message input"]',
  'div[role="textbox"][contenteditable="true"]',
  '[contenteditable="true"][aria-label*="essage" i]',
  'textarea[aria-label*="essage" i]',
  'textarea[placeholder*="laude" i]',
  'textarea[placeholder*="essage" i]'
];

// The Claude compose box of this frame: for the first selector with a visible match, its largest
// visible match (the first on ties), with that selector and how many visible boxes it matched;
// null when no selector has one.
function tdFindInput() {
  var selectors = TD_CLAUDE_BOX_SELECTORS.concat([
    'div[contenteditable="true"]',
    'textarea:not([readonly]):not([disabled])'
  ]);
  for (var s = 0; s < selectors.length; s++) {
    var found = document.querySelectorAll(selectors[s]);
    var best = null;
    var bestArea = -1;
    var count = 0;
    for (var i = 0; i < found.length; i++) {
      var el = found[i];
      if (el.offsetParent === null) continue;
      var r = el.getBoundingClientRect();
      if (!(r.width > 20 && r.height > 8)) continue;
      count++;
      if (r.width * r.height > bestArea) { best = el; bestArea = r.width * r.height; }
    }
    if (best) return { el: best, sel: selectors[s], count: count };
  }
  return null;
}

// Focuses the box, scrolls it into view and outlines it for a moment, so a watching user sees
// where the text goes.
function tdLightUp(box) {
  box.focus();
  try { box.scrollIntoView({ block: 'center' }); } catch (e) {}
  var outline = box.style.outline;
  var shadow = box.style.boxShadow;
  box.style.outline = '2px solid #00b8b1';
  box.style.boxShadow = '0 0 12px 2px rgba(0,184,177,0.6)';
  setTimeout(function () { box.style.outline = outline; box.style.boxShadow = shadow; }, 1800);
}
