(function () {
  var bar = document.querySelector('.part.sidebar');
  if (!bar || !bar.offsetWidth || getComputedStyle(bar).display === 'none') return 'hidden';
  if (window.__velkExplorerByUser) return 'user:explorer';
  var title = bar.querySelector('.composite.title h2, .title-label h2');
  return 'shown:' + (title ? (title.textContent || '').trim().toLowerCase() : '');
})()
