(async function (mousePress) {
  var title = __TITLE__;
  var ids = __IDS__;
  if (!document.querySelector('[placeholder*="Kimi"]') || !(window.innerHeight > 0)) return '';
  if (ids.length && !ids.some(function (id) { return location.href.indexOf('id=' + id) !== -1; })) return '';
  if (window.__velkKimiPicked) return window.__velkKimiPicked === title ? 'ok: picked earlier' : '';
  var history = Array.prototype.find.call(document.querySelectorAll('button'), function (b) {
    return (b.textContent || '').trim() === 'History';
  });
  if (!history) return 'err: no History button';
  // Kimi's popovers open on pointer events; a lone click opens nothing. So every click here is the
  // whole sequence a mouse makes.
  function press(el) {
    var init = { bubbles: true, cancelable: true, composed: true, button: 0, pointerId: 1, isPrimary: true,
                 pointerType: 'mouse', view: window };
    mousePress(el, init);
  }
  window.__velkKimiPicked = title;
  press(history);
  var wanted = String(title).trim();
  var row = null;
  for (var i = 0; i < 20 && !row; i++) {
    await new Promise(function (r) { setTimeout(r, 150); });
    var leaf = Array.prototype.find.call(document.querySelectorAll('div, span, p'), function (el) {
      if (el.children.length) return false;
      var box = el.getBoundingClientRect();
      return box.width > 0 && box.height > 0 && (el.textContent || '').trim() === wanted;
    });
    if (leaf) {
      row = leaf.closest('[class*="cursor-pointer"],[role=option],[role=menuitem],button,li') || leaf;
    }
  }
  if (!row) {
    window.__velkKimiPicked = null;
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', code: 'Escape', bubbles: true }));
    return 'err: ' + JSON.stringify(title) + ' not in History';
  }
  press(row);
  return 'ok';
})
