// The Antigravity agent's promo card ("Introducing ...") covers its panel until dismissed; it is
// dismissed for the user. Only in the extension's own view frames. Frame-bus world.
(function () {
  'use strict';
  if (window.__velkAgyPromo) return;
  if (!/^\d+\.localhost(:\d+)?$/.test(location.host) || location.search.indexOf('extensionView=true') < 0) return;
  window.__velkAgyPromo = true;
  var lastDismiss = 0;

  function text(el) { return String(el.textContent || '').replace(/\s+/g, ' ').trim(); }

  function scan() {
    if (Date.now() - lastDismiss < 3000) return;
    var list = document.querySelectorAll('button');
    for (var i = 0; i < list.length; i++) {
      var button = list[i];
      if (button.disabled || text(button).toLowerCase() !== 'dismiss') continue;
      var el = button.parentElement;
      for (var up = 0; el && el !== document.body && up <= 6; up++, el = el.parentElement) {
        if (!/^introducing\b/i.test(text(el))) continue;
        lastDismiss = Date.now();
        button.click();
        console.info('[velk] Antigravity promo card dismissed for the user: ' + Array.from(text(el)).slice(0, 60).join(''));
        return;
      }
    }
  }

  var pending = null;
  function soon() {
    if (pending) return;
    pending = setTimeout(function () { pending = null; scan(); }, 500);
  }
  function start() {
    scan();
    new MutationObserver(soon).observe(document.documentElement, {childList: true, subtree: true});
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start); else start();
})
