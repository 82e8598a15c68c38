// Reads back the label of the workbench tab at a position: args is {g: group, t: tab, name}.
// Answers {"here": that tab's trimmed label, "any": whether any tab shows the name, itself or its
// start cut with "…"}, or "" outside the workbench.
(function (a) {
  var gs = document.querySelectorAll('.editor-group-container');
  if (!gs.length) return '';
  var g = gs[a.g];
  var t = g && g.querySelectorAll('.tab')[a.t];
  var e = t && t.querySelector('.tab-label .label-name');
  var here = e ? (e.textContent || '').trim() : '';
  var any = [].some.call(document.querySelectorAll('.tabs-container .tab .label-name'), function (x) {
    var v = (x.textContent || '').trim();
    return v === a.name || (v.slice(-1) === '\u2026' && a.name.indexOf(v.slice(0, -1).trim()) === 0);
  });
  return JSON.stringify({ here: here, any: any });
})
