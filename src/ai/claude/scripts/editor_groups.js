// The editor-group layout of the workbench: each group container in document order, whether it
// holds no editor and whether it is the focused one. Only the workbench answers: a chat frame that
// mimics its groups has no .monaco-workbench and answers {ok:false}.
(function () {
  var all = document.querySelectorAll('.monaco-workbench .editor-group-container');
  if (!all.length) return JSON.stringify({ ok: false });
  var groups = [];
  for (var i = 0; i < all.length; i++) {
    groups.push({ i: i, empty: all[i].classList.contains('empty'), active: all[i].classList.contains('active') });
  }
  return JSON.stringify({ ok: true, groups: groups });
})()
