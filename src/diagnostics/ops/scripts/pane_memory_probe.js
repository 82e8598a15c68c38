// The script heap of this frame, marked so that only these answers become pane records; the
// empty text where the engine gives no heap figures.
(function () {
  try {
    var m = performance.memory;
    if (!m || !m.usedJSHeapSize) return '';
    return JSON.stringify({
      td_pane_mem: true,
      url: String(location.href).slice(0, 200),
      title: String(document.title || '').slice(0, 90),
      used: m.usedJSHeapSize,
      limit: m.jsHeapSizeLimit || 0,
      canvases: document.getElementsByTagName('canvas').length
    });
  } catch (e) {
    return '';
  }
})()
