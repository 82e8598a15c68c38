// One click as a mouse makes it on `el`: pointer and mouse downs and ups, then the click, each
// with the fields of `init`. Some agents' popovers open on pointer events only, where a lone
// click opens nothing. Handed as an argument to the scripts that press such controls.
(function (el, init) {
  var Pointer = typeof PointerEvent === 'function' ? PointerEvent : MouseEvent;
  el.dispatchEvent(new Pointer('pointerdown', init));
  el.dispatchEvent(new MouseEvent('mousedown', init));
  el.dispatchEvent(new Pointer('pointerup', init));
  el.dispatchEvent(new MouseEvent('mouseup', init));
  el.dispatchEvent(new MouseEvent('click', init));
})
