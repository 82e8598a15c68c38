(function () {
  if (window.__velkExplorerGuard) return 'already';
  window.__velkExplorerGuard = 1;
  var lastInput = 0;
  function input() {
    lastInput = Date.now();
    window.__velkLastUserInput = lastInput;
  }
  document.addEventListener('pointerdown', input, true);
  document.addEventListener('keydown', input, true);
  function explorerShown() {
    var bar = document.querySelector('.part.sidebar');
    if (!bar || !bar.offsetWidth || getComputedStyle(bar).display === 'none') return false;
    var title = bar.querySelector('.composite.title h2, .title-label h2');
    return !!title && /explorer/i.test(title.textContent || '');
  }
  function closeExplorer() {
    var button = Array.prototype.find.call(
      document.querySelectorAll('.activitybar .action-item a, .activitybar .action-label'), function (el) {
        return (el.getAttribute('aria-label') || '').toLowerCase().indexOf('explorer') === 0;
      });
    if (!button) return false;
    button.click();
    return true;
  }
  var wasShown = false;
  function check() {
    var shown = explorerShown();
    if (shown && !wasShown) {
      // The user opened it only when they acted just before; anything else is the editor restoring it.
      if (Date.now() - lastInput > 2000) {
        if (closeExplorer()) {
          wasShown = false;
          window.__velkExplorerByUser = false;
          return;
        }
      } else {
        window.__velkExplorerByUser = true;
      }
    }
    if (!shown) window.__velkExplorerByUser = false;
    wasShown = shown;
  }
  var root = document.querySelector('.monaco-workbench') || document.body;
  new MutationObserver(function () {
    clearTimeout(window.__velkEgT);
    window.__velkEgT = setTimeout(check, 120);
  }).observe(root, { subtree: true, childList: true, attributes: true, attributeFilter: ['class', 'style'] });
  check();
  return 'installed';
})()
