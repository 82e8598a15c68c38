// The trimmed label of every tab of every editor group, in document order.
(function () {
  if (!document.querySelector('.monaco-workbench')) return JSON.stringify({ ok: false });
  var tabs = document.querySelectorAll('.monaco-workbench .tabs-container .tab');
  var labels = [];
  for (var i = 0; i < tabs.length; i++) {
    var name = tabs[i].querySelector('.label-name');
    labels.push(name ? String(name.textContent || '').trim() : '');
  }
  return JSON.stringify({ ok: true, labels: labels });
})()
