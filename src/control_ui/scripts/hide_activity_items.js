// Hides the Search, Source Control and Run and Debug items of the editor's activity bar.
(function () {
  var bar = document.querySelector('.activitybar');
  if (!bar) return 'NO_BAR';
  var style = document.getElementById('td-hide-activity');
  if (!style) {
    style = document.createElement('style');
    style.id = 'td-hide-activity';
    document.head.appendChild(style);
  }
  style.textContent = '.activitybar [aria-label^="Search"], .activitybar [aria-label^="Source Control"], ' +
    '.activitybar [aria-label^="Run and Debug"] { display: none !important; }';
  return 'HIDDEN';
})
