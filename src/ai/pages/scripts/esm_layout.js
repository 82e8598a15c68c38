// The editor's layout: its groups with their tabs and share of the width, and which side bars
// show; "" outside the workbench.
(function () {
  var groups = Array.prototype.slice.call(document.querySelectorAll('.editor-group-container'));
  if (!groups.length) return '';
  function wide(sel) { var e = document.querySelector(sel); return !!e && e.getBoundingClientRect().width > 8; }
  function tall(sel) { var e = document.querySelector(sel); return !!e && e.getBoundingClientRect().height > 8; }
  var total = groups.reduce(function (sum, g) { return sum + g.getBoundingClientRect().width; }, 0);
  var empty = 0;
  var detail = groups.map(function (g) {
    var tabs = Array.prototype.slice.call(g.querySelectorAll('.tab'));
    var labels = tabs.map(function (t) { return String(t.getAttribute('aria-label') || t.textContent || '').trim(); });
    var active = null;
    tabs.forEach(function (t, i) { if (t.classList.contains('active')) active = labels[i].slice(0, 60); });
    if (!tabs.length) empty++;
    return {
      tabs: tabs.length,
      claude_tabs: labels.filter(function (l) { return /claude/i.test(l); }).length,
      empty: !tabs.length,
      width_pct: total > 0 ? Math.round(g.getBoundingClientRect().width * 100 / total) : 0,
      active_tab: active
    };
  });
  return JSON.stringify({
    groups: groups.length,
    empty_groups: empty,
    bars: { activity: wide('.part.activitybar'), primary: wide('.part.sidebar'), secondary: wide('.part.auxiliarybar'), panel: tall('.part.panel') },
    detail: detail
  });
})()
