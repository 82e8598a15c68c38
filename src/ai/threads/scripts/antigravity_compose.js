// Types a prompt into the Antigravity chat from the editor's workbench page. The chat sits in a
// foreign `<n>.localhost` frame inside an extension view, so the prompt goes there as a "compose"
// message for the compose bridge in that frame, addressed to the frame's own origin only, and
// only that frame's answer to this run's random request id counts. Resolves with one JSON text.
// config: {text, submit, wait_ms}
(function (config) {
  'use strict';
  var waitMs = Number(config.wait_ms) || 8000;
  var noFrame = 'no Antigravity frame in the editor area';
  var noComposer = 'no chat composer in this frame';
  var silent = 'the Antigravity frame did not answer within ' + Math.round(waitMs / 1000) +
    ' s; the prompt may already be typed, so it was not sent again';

  function token() {
    var bytes = new Uint32Array(2);
    window.crypto.getRandomValues(bytes);
    return bytes[0].toString(36) + bytes[1].toString(36);
  }
  function inside(rect, x, y) {
    return x >= rect.left && x <= rect.right && y >= rect.top && y <= rect.bottom;
  }
  // The frame's own origin, from its address; none for anything but a numbered localhost page.
  function originOf(src, base) {
    try {
      var url = new URL(src, base);
      if ((url.protocol !== 'http:' && url.protocol !== 'https:') || !/^\d+\.localhost$/.test(url.hostname)) return '';
      return url.origin;
    } catch (e) {
      return '';
    }
  }
  function isChatFrame(src) {
    return /\/\/\d+\.localhost:/.test(src) && src.indexOf('extensionView=true') >= 0 &&
      src.indexOf('settings-standalone') < 0;
  }

  function candidates() {
    var editor = document.querySelector('.part.editor');
    var editorRect = editor ? editor.getBoundingClientRect() : null;
    var tabs = [];
    var sidebar = [];
    var views = document.querySelectorAll('iframe');
    for (var i = 0; i < views.length; i++) {
      var rect = views[i].getBoundingClientRect();
      if (!rect.width) continue;
      var surface = editorRect && inside(editorRect, rect.left + rect.width / 2, rect.top + rect.height / 2)
        ? 'tab' : 'sidebar';
      try {
        var outer = views[i].contentDocument;
        var first = outer && outer.querySelector('iframe');
        var inner = first && first.contentDocument;
        if (!inner) continue;
        var frames = inner.querySelectorAll('iframe');
        for (var j = 0; j < frames.length; j++) {
          var src = frames[j].getAttribute('src') || '';
          if (!isChatFrame(src)) continue;
          var origin = originOf(src, inner.baseURI);
          if (!origin) continue;
          (surface === 'tab' ? tabs : sidebar).push({frame: frames[j], surface: surface, origin: origin});
        }
      } catch (e) {
        // a frame this page may not read is not one of ours
      }
    }
    return tabs.concat(sidebar);
  }

  // One candidate: its answer, or null when it stayed silent for the whole wait.
  function ask(candidate, req) {
    return new Promise(function (resolve) {
      var target = candidate.frame.contentWindow;
      var timer = null;
      function done(value) {
        window.removeEventListener('message', heard);
        clearTimeout(timer);
        resolve(value);
      }
      function heard(event) {
        var data = event.data;
        if (event.source !== target || event.origin !== candidate.origin) return;
        if (!data || typeof data !== 'object' || data.velk !== 'compose-result' || data.req !== req) return;
        done(data);
      }
      window.addEventListener('message', heard);
      timer = setTimeout(function () { done(null); }, waitMs);
      try {
        target.postMessage({velk: 'compose', req: req, text: String(config.text), submit: config.submit === true},
          candidate.origin);
      } catch (e) {
        done({velk: 'compose-result', req: req, ok: false, error: noComposer});
      }
    });
  }

  function copy(data) {
    var out = {};
    for (var k in data) if (Object.prototype.hasOwnProperty.call(data, k)) out[k] = data[k];
    return out;
  }

  return (async function () {
    try {
      var found = candidates();
      if (!found.length) return JSON.stringify({ok: false, error: noFrame});
      var run = 'ag' + Date.now() + '_';
      var tried = [];
      for (var n = 0; n < found.length; n++) {
        var candidate = found[n];
        var answer = await ask(candidate, run + (n + 1) + '_' + token());
        if (answer === null) {
          // It may have typed and sent the prompt after all: another frame would show it twice.
          tried.push(candidate.surface + ':timeout');
          return JSON.stringify({ok: false, error: silent, surface: candidate.surface, tried: tried});
        }
        if (answer.ok !== true && typeof answer.error === 'string' && answer.error.indexOf('no chat composer') === 0) {
          tried.push(candidate.surface + ':empty');
          continue;
        }
        var result = copy(answer);
        result.surface = candidate.surface;
        result.tried = tried;
        return JSON.stringify(result);
      }
      return JSON.stringify({ok: false, error: noComposer, tried: tried});
    } catch (e) {
      return JSON.stringify({ok: false, error: 'compose script failed: ' + e});
    }
  })();
})
