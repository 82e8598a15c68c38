// Gets past Antigravity's first-run notice: every data-sharing box is switched off first, and
// Continue is pressed only once none is still on. Answers a JSON text; a page without the notice
// answers ag_first_run false.
(function () {
  try {
    var text = document.body ? (document.body.innerText || '') : '';
    if (!/One last thing before getting started/.test(text)) return JSON.stringify({ag_first_run: false});
    var isOn = function (box) {
      if (String(box.type || '').toLowerCase() === 'checkbox') return box.checked === true;
      return box.getAttribute('aria-checked') === 'true';
    };
    var boxes = Array.prototype.slice.call(
        document.querySelectorAll('input[type=checkbox],[role=checkbox],[role=switch]'));
    var unchecked = 0;
    boxes.forEach(function (box) {
      if (isOn(box) && !box.disabled) {
        box.click();
        unchecked++;
      }
    });
    var stillOn = boxes.filter(isOn).length;
    if (stillOn > 0) {
      return JSON.stringify({ag_first_run: true, clicked: false, unchecked: unchecked, still_on: stillOn});
    }
    var candidates = Array.prototype.filter.call(document.querySelectorAll('button'), function (b) {
      var label = String(b.innerText || b.textContent || '').trim();
      if (!/^Continue$/i.test(label) || b.disabled) return false;
      var r = b.getBoundingClientRect();
      return r.width > 0 && r.height > 0;
    });
    if (!candidates.length) return JSON.stringify({ag_first_run: true, clicked: false, unchecked: unchecked});
    candidates[candidates.length - 1].click();
    return JSON.stringify({ag_first_run: true, clicked: true, unchecked: unchecked, label: 'Continue'});
  } catch (e) {
    return JSON.stringify({ag_first_run: false, error: String(e)});
  }
})()
