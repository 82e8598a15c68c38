// The palette's top row as a screen reader hears it (its text when it has no label), at most 140
// characters; "" without a row.
(function () {
  var row = document.querySelector('.quick-input-widget .monaco-list-row');
  if (!row) return '';
  return (row.getAttribute('aria-label') || row.textContent || '').slice(0, 140);
})()
