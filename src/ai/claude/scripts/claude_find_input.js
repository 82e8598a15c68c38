// The Claude compose box of this frame: for the first selector with a visible match, its largest
// visible match (the first on ties), with that selector and how many visible boxes it matched;
// null when no selector has one.
function tdFindInput() {
  var selectors = [
    'div[role="textbox"][aria-label="Message input"]',
    'div[role="textbox"][contenteditable="true"]',
    '[contenteditable="true"][aria-label*="essage" i]',
    'textarea[aria-label*="essage" i]',
    'textarea[placeholder*="laude" i]',
    'textarea[placeholder*="essage" i]',
    'div[contenteditable="true"]',
    'textarea:not([readonly]):not([disabled])'
  ];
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
