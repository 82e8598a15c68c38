// Runs in a page shown through a web-view proxy host: tells the parent frame the page's real
// address and scroll position, and scrolls back to a position the parent asks for. The proxy
// writes the real origin into `origin` as a JSON string literal.
(function () {
  var origin = __ORIGIN__;
  var timer = null;
  function report() {
    timer = null;
    try {
      window.parent.postMessage({
        type: "__velk_webview",
        url: origin + location.pathname + location.search + location.hash,
        scrollX: window.scrollX,
        scrollY: window.scrollY
      }, "*");
    } catch (e) {}
  }
  function schedule() {
    if (timer !== null) clearTimeout(timer);
    timer = setTimeout(report, 150);
  }
  ["pushState", "replaceState"].forEach(function (name) {
    var own = history[name];
    history[name] = function () {
      var result = own.apply(this, arguments);
      schedule();
      return result;
    };
  });
  window.addEventListener("load", schedule);
  window.addEventListener("scroll", schedule, { passive: true });
  window.addEventListener("hashchange", schedule);
  window.addEventListener("popstate", schedule);
  window.addEventListener("message", function (event) {
    if (event.source !== window.parent) return;
    var data = event.data;
    if (!data || data.type !== "__velk_webview_restore") return;
    window.scrollTo(Number(data.scrollX) || 0, Number(data.scrollY) || 0);
  });
})();
