// The set-up panel's place on the main page: {x, y, width, height, scale}, or {error}.
(function () {
  var e = document.querySelector('.setup-panel');
  if (!e) return JSON.stringify({ error: 'no setup panel' });
  var r = e.getBoundingClientRect();
  return JSON.stringify({ x: r.x, y: r.y, width: r.width, height: r.height, scale: window.devicePixelRatio || 1 });
})()
