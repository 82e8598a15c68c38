// How many tabs each editor group's tab strip holds, groups in document order, so that a position
// in the whole tab strip can be told as a group and a position within it.
(function () {
  var all = document.querySelectorAll('.monaco-workbench .editor-group-container');
  if (!all.length) return JSON.stringify({ ok: false });
  var counts = [];
  for (var i = 0; i < all.length; i++) counts.push(all[i].querySelectorAll('.tabs-container .tab').length);
  return JSON.stringify({ ok: true, counts: counts });
})()
