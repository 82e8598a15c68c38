// The icon a tab's page declares: of the link[rel~="icon"] elements with an href, the first with
// the best type (svg over png over anything else), as an absolute address; the origin's
// /favicon.ico when there is none or anything fails.
(function () {
  try {
    var best = null;
    var bestScore = 0;
    var links = document.querySelectorAll('link[rel~="icon"]');
    for (var i = 0; i < links.length; i++) {
      var link = links[i];
      if (!link.getAttribute('href')) continue;
      var type = (link.getAttribute('type') || '').toLowerCase();
      var score = type.indexOf('svg') >= 0 ? 3 : type.indexOf('png') >= 0 ? 2 : 1;
      if (score > bestScore) {
        best = link;
        bestScore = score;
      }
    }
    if (best) return best.href;
  } catch (e) {}
  return location.origin + '/favicon.ico';
})
