// What the two in-page watches share: the cut of a text to a record's limit and the delivery of a
// record (to the desktop's push function, else to a bounded queue the census drains). Handed to
// each watch as its argument.
(function () {
  // Records wait here only while nothing drains the page; the oldest go first beyond this.
  var QUEUE_MAX = 1000;

  // At most n UTF-16 units, never half of a surrogate pair (a lone half is not valid JSON text
  // for the desktop side, which would lose the whole record).
  function cut(text, n) {
    var s = String(text);
    if (s.length <= n) return s;
    var code = s.charCodeAt(n - 1);
    return s.slice(0, code >= 0xd800 && code <= 0xdbff ? n - 1 : n);
  }
  function deliver(record) {
    var push = window.__tdAiPush;
    if (typeof push === 'function') {
      try {
        push(JSON.stringify(record));
        return;
      } catch (e) {}
    }
    if (!Array.isArray(window.__tdAiEvents)) window.__tdAiEvents = [];
    window.__tdAiEvents.push(record);
    if (window.__tdAiEvents.length > QUEUE_MAX) window.__tdAiEvents.splice(0, window.__tdAiEvents.length - QUEUE_MAX);
  }
  return { cut: cut, deliver: deliver };
})()
