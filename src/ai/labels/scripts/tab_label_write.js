// Puts a name on the workbench tab at a position: args is {g: group, t: tab, name}. Answers "ok",
// "gone" when no tab is there, or "" outside the workbench.
(function (a) {
  var gs = document.querySelectorAll('.editor-group-container');
  if (!gs.length) return '';
  var g = gs[a.g];
  var t = g && g.querySelectorAll('.tab')[a.t];
  if (!t) return 'gone';
  t.setAttribute('data-velk-name', a.name);
  var e = t.querySelector('.tab-label .label-name');
  if (e && a.name) e.textContent = a.name;
  return 'ok';
})
