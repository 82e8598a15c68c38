// Injected at document start into every page of a panel web view. The page never enters real
// fullscreen: its fullscreen functions are replaced, a request is reported to the native side
// through the panel's own message handler (which knows the panel by its web view, not by anything
// the page says), the panel's web view is enlarged over the main window instead, and the page is
// told it is in fullscreen.
(function () {
  function report(on) {
    try { window.webkit.messageHandlers.tdPanelFullscreen.postMessage(on === true); } catch (e) {}
  }
  var current = null;
  function define(target) {
    Object.defineProperty(target, 'fullscreenElement', { configurable: true, get: function () { return current; } });
    Object.defineProperty(target, 'webkitFullscreenElement', { configurable: true, get: function () { return current; } });
  }
  try { define(document); } catch (e) { try { define(Document.prototype); } catch (e2) {} }
  function changed() {
    try { document.dispatchEvent(new Event('fullscreenchange')); } catch (e) {}
    try { document.dispatchEvent(new Event('webkitfullscreenchange')); } catch (e) {}
  }
  function enter(element) {
    current = element || document.documentElement;
    report(true);
    changed();
    return Promise.resolve();
  }
  function exit() {
    if (!current) return Promise.resolve();
    current = null;
    report(false);
    changed();
    return Promise.resolve();
  }
  ['requestFullscreen', 'webkitRequestFullscreen', 'webkitRequestFullScreen', 'mozRequestFullScreen'].forEach(function (name) {
    Element.prototype[name] = function () { return enter(this); };
  });
  ['exitFullscreen', 'webkitExitFullscreen', 'mozCancelFullScreen'].forEach(function (name) {
    Document.prototype[name] = function () { return exit(); };
  });
  window.addEventListener('keydown', function (ev) {
    if (current && (ev.key === 'Escape' || ev.keyCode === 27)) exit();
  }, true);
  window.addEventListener('pagehide', function () { if (current) exit(); });
})
