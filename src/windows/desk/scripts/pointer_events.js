// Dispatches synthetic mouse events on the element under a point of the main page: args is
// {x, y, types}. The AI cursor is moved there first, by the overlay's own script.
(function (args) {
  var target = document.elementFromPoint(args.x, args.y);
  if (!target) return;
  args.types.forEach(function (type) {
    target.dispatchEvent(new MouseEvent(type, { clientX: args.x, clientY: args.y, bubbles: true, cancelable: false }));
  });
})
