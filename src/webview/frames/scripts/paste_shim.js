// A paste that carries no text and no files asks the desktop for the clipboard image (the engine
// hands pages no image from the X clipboard) and pastes it again as a PNG file. One listener per
// document, also for same-origin child documents that have no script of their own.
(function (config) {
  'use strict';
  if (window.__tessarenPasteShim) return;
  window.__tessarenPasteShim = true;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var paste = handlers && handlers.tessarenPaste;
  if (!paste) return;
  var walkEveryMs = config && typeof config.walkEveryMs === 'number' ? config.walkEveryMs : 2000;
  var hooked = new Set();

  function decode(b64) {
    var raw = atob(b64);
    var bytes = new Uint8Array(raw.length);
    for (var i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
    return bytes;
  }

  function onPaste(event) {
    if (!event.isTrusted) return;
    var data = event.clipboardData;
    if (!data) return;
    if (data.files && data.files.length) return;
    var types = Array.prototype.slice.call(data.types || []);
    if (types.indexOf('text/plain') >= 0 || types.indexOf('text/html') >= 0) return;
    var doc = this;
    var target = event.target && doc.contains(event.target) ? event.target : (doc.activeElement || doc.body);
    var asked;
    try { asked = paste.postMessage('png'); } catch (e) { return; }
    Promise.resolve(asked).then(function (b64) {
      if (typeof b64 !== 'string' || !b64) return;
      var view = doc.defaultView || window;
      var transfer = new view.DataTransfer();
      transfer.items.add(new view.File([decode(b64)], 'annotation.png', {type: 'image/png'}));
      target.dispatchEvent(new view.ClipboardEvent('paste', {clipboardData: transfer, bubbles: true, cancelable: true}));
    }).catch(function () { /* no image to give */ });
  }

  function hook(doc) {
    if (!doc || hooked.has(doc)) return;
    var root = doc.documentElement;
    if (!root) return;
    hooked.add(doc);
    if (root.hasAttribute('data-tps')) return;
    root.setAttribute('data-tps', '1');
    doc.addEventListener('paste', onPaste.bind(doc), true);
  }

  function walk(win, depth) {
    if (depth > 6) return;
    var count = 0;
    try { count = win.frames.length; } catch (e) { return; }
    for (var i = 0; i < count; i++) {
      try {
        var child = win.frames[i];
        hook(child.document);
        walk(child, depth + 1);
      } catch (e) { /* a foreign frame */ }
    }
  }

  function sweep() {
    hook(document);
    walk(window, 1);
  }
  sweep();
  setInterval(sweep, walkEveryMs);
})
