// window.open() without an address opens about:blank, which the new-window policy can route;
// the engine would otherwise hand the policy an empty address. Page world, every frame.
(function () {
  'use strict';
  try {
    if (window.__tdOpenBlank) return;
    Object.defineProperty(window, '__tdOpenBlank', {value: 1, enumerable: false});
    var previous = window.open;
    window.open = function (url, target, features) {
      if (url === undefined || url === null || String(url) === '') url = 'about:blank';
      return previous.call(window, url, target, features);
    };
  } catch (e) { /* leave window.open as it was */ }
})
