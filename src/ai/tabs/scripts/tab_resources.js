// Every tab's resource name in tab-strip order; a tab without one keeps its place as "".
JSON.stringify(Array.prototype.map.call(document.querySelectorAll('.editor-group-container .tab'), function (tab) {
  return tab.getAttribute('data-resource-name') || '';
}))
