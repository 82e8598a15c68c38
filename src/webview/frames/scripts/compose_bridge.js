// The editor's page types a prompt into the Antigravity chat box, which sits in a foreign frame
// it cannot reach, by posting it a "compose" message. Only the editor's own origin is heard.
// Frame-bus world, every frame; the configuration carries the code-server port.
(function (config) {
  'use strict';
  if (window.__tdComposeBridge) return;
  window.__tdComposeBridge = true;
  var port = config && config.port;
  var trusted = ['http://localhost:' + port, 'http://127.0.0.1:' + port];

  function squash(s) { return String(s || '').replace(/\s+/g, ' ').trim(); }
  // The first n characters (code points, not UTF-16 halves).
  function first(s, n) { return Array.from(s).slice(0, n).join(''); }
  function enabledSend() {
    var list = document.querySelectorAll('button[aria-label="Send message"]');
    for (var i = 0; i < list.length; i++) if (!list[i].disabled) return list[i];
    return null;
  }
  function composer() {
    return document.querySelector('[data-lexical-editor="true"][contenteditable="true"]') ||
      document.querySelector('[contenteditable="true"][aria-label="Message input"]');
  }

  window.addEventListener('message', function (event) {
    var data = event.data;
    if (!data || typeof data !== 'object' || data.velk !== 'compose') return;
    if (trusted.indexOf(event.origin) < 0) return;
    var source = event.source;
    var origin = event.origin;
    function reply(fields) {
      var message = {velk: 'compose-result', req: data.req};
      for (var k in fields) message[k] = fields[k];
      try { source.postMessage(message, origin); } catch (e) { /* the asker is gone */ }
    }
    function guarded(step) {
      return function () {
        try { step(); } catch (e) { reply({ok: false, error: 'typing failed: ' + e}); }
      };
    }
    var box = composer();
    if (!box) { reply({ok: false, error: 'no chat composer in this frame'}); return; }
    var wanted = squash(data.text);

    function selectAll() {
      box.focus();
      var range = document.createRange();
      range.selectNodeContents(box);
      var selection = window.getSelection();
      selection.removeAllRanges();
      selection.addRange(range);
    }
    function finish() {
      if (!data.submit) {
        reply({ok: true, submitted: false, typed: first(String(box.textContent || '').trim(), 80)});
        return;
      }
      var send = enabledSend();
      var via = 'enter';
      if (send) {
        send.click();
        via = 'button';
      } else {
        box.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', code: 'Enter', keyCode: 13, which: 13,
          bubbles: true, cancelable: true}));
      }
      setTimeout(guarded(function () {
        reply({ok: true, submitted: squash(box.textContent) === '', via: via});
      }), 1200);
    }
    function attempt(n) {
      selectAll();
      setTimeout(guarded(function () {
        if (n > 1 && squash(box.textContent)) document.execCommand('delete');
        setTimeout(guarded(function () {
          if (n > 1) selectAll();
          document.execCommand('insertText', false, String(data.text == null ? '' : data.text));
          setTimeout(guarded(function () {
            if (squash(box.textContent) === wanted) { finish(); return; }
            if (n < 3) { attempt(n + 1); return; }
            reply({ok: false, error: 'the composer holds different text',
              typed: first(String(box.textContent || '').trim(), 80), attempts: 3});
          }), 350);
        }), n > 1 ? 120 : 0);
      }), 80);
    }
    guarded(function () { attempt(1); })();
  });
})
