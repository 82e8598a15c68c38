// The trimmed text of the first workbench tab with this resource name, at most 60 characters; ""
// when there is none or outside the workbench. The name is compared through getAttribute, never
// put into a selector.
(function (resource) {
  if (!document.querySelector('.monaco-workbench')) return '';
  var tabs = document.querySelectorAll('.editor-group-container .tab');
  for (var i = 0; i < tabs.length; i++) {
    if ((tabs[i].getAttribute('data-resource-name') || '') === resource) {
      return (tabs[i].textContent || '').trim().slice(0, 60);
    }
  }
  return '';
})
