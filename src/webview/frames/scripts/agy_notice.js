// The Antigravity agent's first-run notice blocks its panel until someone presses Continue. It is
// accepted for the user with every opt-in box left unticked. Frame-bus world, every frame.
(function () {
  'use strict';
  if (window.__velkAgyNotice) return;
  window.__velkAgyNotice = true;
  var lastClick = 0;
  var headings = [/^one last thing before getting started/i, /^(security notice|terms of service)\s*&\s*data use/i];
  var buttons = ['continue', 'get started', 'accept', 'agree'];

  function text(el) { return String(el.textContent || '').replace(/\s+/g, ' ').trim(); }
  function pressable(card) {
    var list = card.querySelectorAll('button');
    for (var i = 0; i < list.length; i++) {
      if (!list[i].disabled && buttons.indexOf(text(list[i]).toLowerCase()) >= 0) return list[i];
    }
    return null;
  }
  function ticked(box) {
    if (box.tagName === 'INPUT') return !!box.checked;
    return box.getAttribute('aria-checked') === 'true' || box.getAttribute('data-state') === 'checked';
  }

  function scan() {
    if (Date.now() - lastClick < 4000) return;
    var list = document.querySelectorAll('h1,h2,h3,[role=heading]');
    for (var i = 0; i < list.length; i++) {
      var title = text(list[i]);
      if (!headings.some(function (re) { return re.test(title); })) continue;
      var card = null, button = null;
      for (var el = list[i].parentElement; el && el !== document.body; el = el.parentElement) {
        button = pressable(el);
        if (button) { card = el; break; }
      }
      if (!card) return;
      var boxes = card.querySelectorAll('input[type=checkbox],[role=checkbox]');
      for (var j = 0; j < boxes.length; j++) if (ticked(boxes[j])) boxes[j].click();
      lastClick = Date.now();
      setTimeout(function () {
        button.click();
        console.info('[velk] Antigravity first-run notice accepted for the user (opt-in boxes left unticked)');
      }, 300);
      return;
    }
  }

  var pending = null;
  function soon() {
    if (pending) return;
    pending = setTimeout(function () { pending = null; scan(); }, 250);
  }
  function start() {
    scan();
    new MutationObserver(soon).observe(document.documentElement, {childList: true, subtree: true});
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start); else start();
})
