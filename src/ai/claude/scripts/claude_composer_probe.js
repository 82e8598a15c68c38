// Read-only: "ACTIVE" when a Claude compose box is visible in this frame, else "NONE".
(function () {
  var selectors = [
    'div[role="textbox"][aria-label="Message input"]',
    'div[role="textbox"][contenteditable="true"]',
    '[contenteditable="true"][aria-label*="essage" i]',
    'textarea[aria-label*="essage" i]',
    'textarea[placeholder*="laude" i]'
  ];
  for (var s = 0; s < selectors.length; s++) {
    var found = document.querySelectorAll(selectors[s]);
    for (var i = 0; i < found.length; i++) {
      if (found[i].offsetParent === null) continue;
      var r = found[i].getBoundingClientRect();
      if (r.width > 20 && r.height > 8) return 'ACTIVE';
    }
  }
  return 'NONE';
})()
