// One operation of the main window's URL-routing preferences: {op: "get"|"set"|"remove"|"clear",
// domain, destination, label}. Answers the page's JSON text, or a refusal while the page has not
// mounted its preferences.
(function (call) {
  var prefs = window.__tdUrlRoutingPrefs;
  if (!prefs) {
    if (call.op === 'get') return '{"domains":{}}';
    var error = call.op === 'set' ? 'prefs hook not ready (TD main window not mounted)' : 'prefs hook not ready';
    return JSON.stringify({ ok: false, error: error });
  }
  if (call.op === 'get') return prefs.get();
  if (call.op === 'set') return prefs.set(call.domain, call.destination, call.label);
  if (call.op === 'remove') return prefs.remove(call.domain);
  return prefs.clear();
})
