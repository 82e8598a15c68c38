// Reports a child frame's origin to the web view ("here" when its document shows, "gone" when
// it leaves). Each document gets a random token of its own so that a frame that leaves takes only
// its own entry with it.
(function () {
  'use strict';
  if (window === window.top) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers.tessarenFrameOrigin;
  if (!handler) return;
  var token = Math.floor(Math.random() * 2147483646) + 1;
  function say(op) {
    try {
      var sent = handler.postMessage(JSON.stringify({ op: op, frame: token, origin: String(self.origin) }));
      if (sent && sent.catch) sent.catch(function () {});
    } catch (e) { /* a document on its way out */ }
  }
  say('here');
  window.addEventListener('pageshow', function (event) { if (event.persisted) say('here'); });
  window.addEventListener('pagehide', function () { say('gone'); });
})();
