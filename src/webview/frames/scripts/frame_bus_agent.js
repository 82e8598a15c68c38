// The frame bus agent: one per document, in the isolated "tessaren-framebus" world. It long-polls
// the desktop side through the tessarenFrameBus reply handler; each reply is the next command to
// run (in this frame or in a same-origin child frame without an agent of its own), and each
// answer rides on the following poll. The configuration arrives as one JSON object.
(function (config) {
  'use strict';
  if (window.__tessarenFrameBusAgent) return;
  window.__tessarenFrameBusAgent = true;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var bus = handlers && handlers.tessarenFrameBus;
  if (!bus) return;

  var settleMs = config && typeof config.settleMs === 'number' ? config.settleMs : 45000;
  var retryMs = config && typeof config.retryMs === 'number' ? config.retryMs : 3000;
  var ctx = Math.floor(Math.random() * 21474830) + 1;
  var doc = document;

  function mark() {
    try {
      if (doc.documentElement && doc.documentElement.getAttribute('data-tfb') !== String(ctx)) {
        doc.documentElement.setAttribute('data-tfb', String(ctx));
      }
    } catch (e) { /* a document without an element gets its mark on the next poll */ }
  }
  mark();

  // Same-origin descendants that nobody else owns, depth first, at most 99.
  function coveredFrames() {
    var out = [];
    function walk(win, prefix) {
      var count;
      try { count = win.frames.length; } catch (e) { return; }
      for (var i = 0; i < count && out.length < 99; i++) {
        var child, childDoc, owned;
        try {
          child = win.frames[i];
          childDoc = child.document;
          if (!childDoc || !childDoc.documentElement) continue;
          owned = !!child.__tessarenFrameBusAgent || childDoc.documentElement.hasAttribute('data-tfb');
        } catch (e) {
          continue;
        }
        if (owned) continue;
        var path = prefix === '' ? String(i) : prefix + '.' + i;
        var url = '';
        try { url = String(child.location.href); } catch (e) { url = ''; }
        out.push({ path: path, url: url });
        walk(child, path);
      }
    }
    walk(window, '');
    return out;
  }

  function frameAt(path) {
    var win = window;
    path.split('.').forEach(function (index) { win = win.frames[Number(index)]; });
    return win;
  }

  function success(cmd, result) {
    var answer = { req: cmd.req, sub: typeof cmd.sub === 'string' ? cmd.sub : '', ok: true, json: false, value: '' };
    if (typeof result === 'string') {
      answer.value = result;
    } else if (result !== undefined) {
      var text = JSON.stringify(result);
      answer.json = true;
      answer.value = text === undefined ? '' : text;
    }
    return answer;
  }

  function failure(cmd, error) {
    var text;
    try {
      text = error && typeof error.message === 'string' ? error.message : String(error);
    } catch (e) {
      text = 'error';
    }
    return { req: cmd.req, sub: typeof cmd.sub === 'string' ? cmd.sub : '', ok: false, value: text };
  }

  function run(cmd) {
    return new Promise(function (resolve) {
      var result;
      try {
        result = cmd.sub ? frameAt(cmd.sub).eval(cmd.js) : (0, eval)(cmd.js);
        if (!result || typeof result.then !== 'function') {
          resolve(success(cmd, result));
          return;
        }
      } catch (e) {
        resolve(failure(cmd, e));
        return;
      }
      var timer = null;
      var limit = new Promise(function (_, reject) {
        timer = setTimeout(function () {
          reject(new Error("the script's promise did not settle within " + Math.floor(settleMs / 1000) + 's'));
        }, settleMs);
      });
      Promise.race([Promise.resolve(result), limit]).then(function (value) {
        clearTimeout(timer);
        try { resolve(success(cmd, value)); } catch (e) { resolve(failure(cmd, e)); }
      }, function (error) {
        clearTimeout(timer);
        resolve(failure(cmd, error));
      });
    });
  }

  // Leaving (a navigation, a removed frame): tell the desktop side, so it stops waiting for us,
  // and poll no more, so the answer to our last poll can't make us count as live again. A page
  // kept in the back-forward cache comes back with a pageshow and polls again. document.open()
  // drops the window's listeners, so each poll adds them again (a function is registered once).
  var left = false;
  function leave() {
    left = true;
    try { bus.postMessage(JSON.stringify({ op: 'bye', ctx: ctx })); } catch (e) { /* already detached */ }
  }
  function back(event) {
    if (!event.persisted || !left) return;
    left = false;
    poll();
  }

  var pending = null;
  function poll() {
    // A detached document stops here, so that the engine can free it.
    if (doc.defaultView === null || left) return;
    window.addEventListener('pagehide', leave);
    window.addEventListener('pageshow', back);
    mark();
    var record = { op: 'poll', ctx: ctx, origin: String(location.origin), url: String(location.href), subs: coveredFrames() };
    if (pending) {
      record.res = pending;
      pending = null;
    }
    var sent;
    try {
      sent = bus.postMessage(JSON.stringify(record));
    } catch (e) {
      setTimeout(poll, retryMs);
      return;
    }
    Promise.resolve(sent).then(function (reply) {
      var cmd = null;
      if (typeof reply === 'string' && reply !== '') {
        try { cmd = JSON.parse(reply); } catch (e) { cmd = null; }
      }
      if (!cmd || typeof cmd !== 'object' || typeof cmd.js !== 'string') {
        poll();
        return;
      }
      run(cmd).then(function (answer) {
        pending = answer;
        poll();
      });
    }, function () {
      setTimeout(poll, retryMs);
    });
  }
  poll();
})
