// Injected into every frame of a standalone window's tab: lets the frame-rate refresh pace the
// page's animation frames (window.__tdSetFrameCap(fps); 0 lifts the cap) without touching the
// page's code. A cap set in a frame reaches its child frames as a message.
(function () {
  if (window.__tdFrameCapInstalled) return;
  window.__tdFrameCapInstalled = true;
  var raf = window.requestAnimationFrame.bind(window);
  var caf = window.cancelAnimationFrame.bind(window);
  var cap = 0;
  var seq = 0;
  var timers = new Map();
  var BASE = 1000000000;
  window.requestAnimationFrame = function (callback) {
    if (cap === 0) return raf(callback);
    var id = BASE + (++seq);
    timers.set(id, setTimeout(function () { timers.delete(id); raf(callback); }, 1000 / cap));
    return id;
  };
  window.cancelAnimationFrame = function (id) {
    if (id > BASE) {
      clearTimeout(timers.get(id));
      timers.delete(id);
      return;
    }
    caf(id);
  };
  function setCap(fps) {
    cap = fps > 0 ? fps : 0;
    for (var i = 0; i < window.frames.length; i++) {
      try { window.frames[i].postMessage({ tdFrameCap: cap }, '*'); } catch (e) {}
    }
  }
  window.__tdSetFrameCap = setCap;
  window.addEventListener('message', function (ev) {
    if (ev.source === window.parent && ev.data && typeof ev.data.tdFrameCap === 'number') setCap(ev.data.tdFrameCap);
  });
})
