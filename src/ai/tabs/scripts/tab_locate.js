// Where the first tab (document order) with a resource name sits: "<group>,<groups>", or with
// `position` "<group>,<tab>"; no such tab gives "-1,<groups>" or "-1,-1". The name is compared
// through getAttribute, so no character of it can reach a query.
(function (resource, position) {
  var groups = document.querySelectorAll('.editor-group-container');
  for (var g = 0; g < groups.length; g++) {
    var tabs = groups[g].querySelectorAll('.tab');
    for (var t = 0; t < tabs.length; t++) {
      if ((tabs[t].getAttribute('data-resource-name') || '') === resource) {
        return position ? g + ',' + t : g + ',' + groups.length;
      }
    }
  }
  return position ? '-1,-1' : '-1,' + groups.length;
})
