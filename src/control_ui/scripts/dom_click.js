// DOM input at a point of the viewport after a delay: {x, y, button (0 left, 1 middle, 2 right),
// modifiers {ctrlKey, shiftKey, altKey, metaKey}, delay}. Pointer and mouse down and up, then a
// context menu for the right button, else focus and a click.
(function (c) {
  setTimeout(function () {
    var el = document.elementFromPoint(c.x, c.y);
    if (!el) return;
    var init = {
      bubbles: true, cancelable: true, composed: true, clientX: c.x, clientY: c.y,
      button: c.button, buttons: 1, view: window
    };
    for (var k in c.modifiers) init[k] = c.modifiers[k];
    el.dispatchEvent(new PointerEvent('pointerdown', init));
    el.dispatchEvent(new MouseEvent('mousedown', init));
    el.dispatchEvent(new PointerEvent('pointerup', init));
    el.dispatchEvent(new MouseEvent('mouseup', init));
    if (c.button === 2) {
      el.dispatchEvent(new MouseEvent('contextmenu', init));
    } else {
      try { if (typeof el.focus === 'function') el.focus(); } catch (e) { /* not focusable */ }
      el.dispatchEvent(new MouseEvent('click', init));
    }
  }, c.delay);
  return '';
})
