// Recovers a shell page whose start-up scripts failed to load: reloads once without the cached
// page, and on a second failure in the same session shows why instead of an empty window.
(function () {
  try {
    if (window.top !== window) return;
    var host = location.hostname, port = location.port;
    if (!(host === "tessaren-app.localhost" || (host === "localhost" && port === "1420"))) return;
    var KEY = "td-boot-retry";
    var DOWNLOAD_PAGE = "https://tessaren.velk.dev/download";
    var params = new URLSearchParams(location.search);
    var testFail = params.has("td_test_boot_fail") && !sessionStorage.getItem(KEY);
    var firstError = "";
    var done = false;
    var started = function () { return !testFail && window.__tdBooted === true; };
    var loadFailure = function (text) {
      var t = String(text || "").toLowerCase();
      return ["dynamically imported module", "importing a module script failed", "failed to fetch", "reading 'env'",
              "loading chunk", "_app/immutable"].some(function (m) { return t.indexOf(m) >= 0; });
    };
    var report = function (text) {
      try {
        var bridge = window.__TD_BRIDGE__;
        if (bridge && bridge.invoke) Promise.resolve(bridge.invoke("log_frontend_error", { error: text })).catch(function () {});
      } catch (e) {}
    };
    var failScreen = function () {
      report("[BOOT FAILED] the interface did not start after a retry" + (firstError ? ": " + firstError : ""));
      var layer = document.createElement("div");
      layer.setAttribute("data-td-boot-failed", "1");
      layer.style.cssText = "position:fixed;inset:0;z-index:2147483647;background:#1f2125;color:#e6ebf0;" +
        "font:15px/1.5 system-ui,sans-serif;padding:48px;";
      var box = document.createElement("div");
      box.style.maxWidth = "720px";
      var h = document.createElement("h1");
      h.style.cssText = "font-size:22px;font-weight:600;margin:0 0 12px 0;";
      h.textContent = "Tessaren could not start its interface";
      var p1 = document.createElement("p");
      p1.style.cssText = "opacity:.85;margin:0 0 16px 0;";
      p1.appendChild(document.createTextNode("The app is running, but the screen did not load. First error seen: "));
      var code = document.createElement("code");
      code.style.fontFamily = "monospace";
      code.textContent = firstError ? firstError.slice(0, 300) : "none reported";
      p1.appendChild(code);
      var p2 = document.createElement("p");
      p2.style.cssText = "opacity:.85;margin:0;";
      p2.textContent = "Restart Tessaren. If it comes back, install the current version from " + DOWNLOAD_PAGE;
      box.appendChild(h); box.appendChild(p1); box.appendChild(p2); layer.appendChild(box);
      (document.body || document.documentElement).appendChild(layer);
    };
    var retry = function (reason) {
      if (done || started()) return;
      done = true;
      if (sessionStorage.getItem(KEY)) { failScreen(); return; }
      sessionStorage.setItem(KEY, "1");
      report("[BOOT RETRY] " + reason + (firstError ? ": " + firstError : "") + " (reloading once without the cached page)");
      var url = new URL(location.href);
      url.searchParams.delete("td_test_boot_fail");
      url.searchParams.set("td_boot", String(Date.now()));
      location.replace(url.toString());
    };
    window.addEventListener("error", function (e) {
      var msg = (e && e.message) || (e && e.target && (e.target.src || e.target.href)) || "";
      if (!firstError && msg) firstError = String(msg);
      if (!started() && loadFailure(msg + " " + ((e && e.filename) || ""))) {
        setTimeout(function () { retry("a script failed to load before the interface started"); }, 300);
      }
    }, true);
    window.addEventListener("unhandledrejection", function (e) {
      var r = e && e.reason;
      var text = String((r && (r.stack || r.message)) || r || "").split("\n")[0];
      if (!firstError && text) firstError = text;
      if (!started() && loadFailure(text)) {
        setTimeout(function () { retry("the start-up import chain failed"); }, 300);
      }
    });
    if (testFail) setTimeout(function () { firstError = "test: td_test_boot_fail"; retry("test hook"); }, 1500);
    setTimeout(function () {
      if (!started()) retry("nothing started within 20 s");
      else sessionStorage.removeItem(KEY);
    }, 20000);
  } catch (e) {}
})();
