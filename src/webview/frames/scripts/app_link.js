// What a frame cannot do by itself inside the web views, handed to the desktop through the
// tessarenAppLink handler: mail and phone links, downloads from links with a download attribute,
// and the address of a browser tab's frame. It also keeps a short trace of pointer and focus
// events for diagnosis. Runs once per document, in the frame-bus world.
(function (config) {
  'use strict';
  var handlers = window.webkit && window.webkit.messageHandlers;
  var link = handlers && handlers.tessarenAppLink;
  if (!link) return;
  var root = document.documentElement;
  if (!root || root.hasAttribute('data-tal')) return;
  root.setAttribute('data-tal', '1');
  var maxBytes = config && typeof config.maxBytes === 'number' ? config.maxBytes : 52428800;
  var navEveryMs = config && typeof config.navEveryMs === 'number' ? config.navEveryMs : 1000;

  function post(message) {
    try {
      var sent = link.postMessage(typeof message === 'string' ? message : JSON.stringify(message));
      if (sent && typeof sent.catch === 'function') sent.catch(function () {});
    } catch (e) { /* the web view is going away */ }
  }

  // Event trace.
  var log = [];
  window.__tdEvtLog = log;
  function describe(target) {
    try {
      if (!target || !target.tagName) return '';
      var text = String(target.tagName).toLowerCase();
      var cls = target.classList && target.classList.length ? target.classList[0] : '';
      if (cls) text += '.' + cls;
      return text.slice(0, 40);
    } catch (e) { return ''; }
  }
  function record(event) {
    log.push({
      t: Math.round(performance.now()),
      ty: event.type,
      el: describe(event.target),
      x: typeof event.clientX === 'number' ? event.clientX : 0,
      y: typeof event.clientY === 'number' ? event.clientY : 0,
      f: document.hasFocus(),
      tr: event.isTrusted
    });
    while (log.length > 60) log.shift();
  }
  ['pointerdown', 'mousedown', 'mouseup', 'click', 'focusin', 'focusout'].forEach(function (type) {
    document.addEventListener(type, record, true);
  });
  ['focus', 'blur'].forEach(function (type) { window.addEventListener(type, record, true); });

  // A browser tab's frame reports where it is, since its parent cannot read a foreign frame.
  if (window.parent === window.top && window !== window.top) {
    var reported = null;
    var checkNav = function () {
      try {
        var name = String(window.name || '');
        if (name.indexOf('tdtab:') !== 0) return;
        var href = String(location.href);
        if (href === reported) return;
        reported = href;
        post({nav: 1, tab: name.slice(6), url: href});
      } catch (e) { /* keep polling */ }
    };
    setInterval(checkNav, navEveryMs);
    window.addEventListener('hashchange', checkNav);
    window.addEventListener('popstate', checkNav);
    checkNav();
  }

  function startsWithAny(text, prefixes) {
    var lower = text.toLowerCase();
    for (var i = 0; i < prefixes.length; i++) if (lower.indexOf(prefixes[i]) === 0) return true;
    return false;
  }

  function downloadData(href, name) {
    fetch(href).then(function (response) { return response.blob(); }).then(function (blob) {
      if (blob.size > maxBytes) {
        post({dl: 1, name: name, err: 'larger than 50 MB'});
        return;
      }
      var reader = new FileReader();
      reader.onload = function () {
        var text = String(reader.result || '');
        var comma = text.indexOf(',');
        post({dl: 1, name: name, b64: comma >= 0 ? text.slice(comma + 1) : ''});
      };
      reader.readAsDataURL(blob);
    }).catch(function () { /* nothing to save */ });
  }

  document.addEventListener('click', function (event) {
    if (!event.isTrusted || event.button !== 0) return;
    var node = event.target;
    var a = node && node.closest ? node.closest('a[href]') : null;
    if (!a) return;
    var href = String(a.href || a.getAttribute('href') || '');
    if (a.hasAttribute('download') && startsWithAny(href, ['data:', 'blob:', 'http:', 'https:'])) {
      event.preventDefault();
      event.stopPropagation();
      var name = String(a.getAttribute('download') || '');
      if (startsWithAny(href, ['data:', 'blob:'])) {
        downloadData(href, name);
      } else {
        // The frame's own origin goes along: the desktop fetches an address of that origin as the
        // frame itself could, and any other only where it is public.
        post({dl: 1, name: name, url: href, origin: String(location.origin)});
      }
      return;
    }
    if (startsWithAny(href, ['mailto:', 'tel:', 'sms:', 'callto:'])) {
      event.preventDefault();
      event.stopPropagation();
      post(href);
    }
  }, true);
})
