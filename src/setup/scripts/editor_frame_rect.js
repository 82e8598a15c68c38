// The editor frame's place on the main page: {x, y, width, height, scale}, or {error}.
(function () {
  var e = document.querySelector('iframe[title="code"]') || document.querySelector('iframe.vis-studio-iframe');
  if (!e) return JSON.stringify({ error: 'no iframe' });
  var r = e.getBoundingClientRect();
  return JSON.stringify({ x: r.x, y: r.y, width: r.width, height: r.height, scale: window.devicePixelRatio || 1 });
})()
