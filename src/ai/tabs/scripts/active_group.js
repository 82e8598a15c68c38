// The index of the active editor group; 0 when none is marked but groups exist, else -1.
(function () {
  var groups = document.querySelectorAll('.editor-group-container');
  for (var g = 0; g < groups.length; g++) {
    if (groups[g].classList.contains('active')) return String(g);
  }
  return groups.length ? '0' : '-1';
})()
