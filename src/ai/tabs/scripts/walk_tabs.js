// Every editor tab, group by group in document order, for the tab walk: its label (the trimmed
// .label-name text, at most 40 characters) and whether it looks like an AI conversation (an
// agent's name in the label, or an icon that is not a file's, a walkthrough's or a settings
// page's). Only the workbench answers: any other page would report an editor without tabs.
(function () {
  if (!document.querySelector('.monaco-workbench')) return '';
  var groups = [];
  var containers = document.querySelectorAll('.editor-group-container');
  for (var g = 0; g < containers.length; g++) {
    var tabs = containers[g].querySelectorAll('.tab');
    var list = [];
    for (var t = 0; t < tabs.length; t++) {
      var name = tabs[t].querySelector('.label-name');
      var label = name ? (name.textContent || '').trim() : '';
      label = label.slice(0, 40);
      var ai = /claude|codex|kimi/i.test(label);
      if (!ai) {
        var icon = tabs[t].querySelector('.monaco-icon-label');
        var kind = icon ? icon.getAttribute('class') || '' : '';
        ai = !!icon && !/file-icon|getting.?started|walkthrough|settings|keybindings/i.test(kind);
      }
      list.push({ label: label, ai: ai });
    }
    groups.push(list);
  }
  return JSON.stringify({ ok: true, groups: groups });
})()
