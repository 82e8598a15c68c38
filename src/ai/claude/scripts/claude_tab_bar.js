// The workbench tab bar as the user sees it: every tab of every editor group in document order,
// with its label, whether it is the active tab and whether it has unsaved changes. A frame
// without a tab bar says so ("workbench-not-rendered"), which the caller's test never accepts.
(function () {
  if (!document.querySelector('.tabs-container')) {
    return JSON.stringify({ ok: false, tabs: [], reason: 'workbench-not-rendered' });
  }
  var tabs = [];
  var all = document.querySelectorAll('.tabs-container .tab');
  for (var i = 0; i < all.length; i++) {
    var tab = all[i];
    var name = tab.querySelector('.label-name');
    tabs.push({
      index: i,
      label: name ? String(name.textContent || '') : '',
      active: tab.classList.contains('active'),
      dirty: String(tab.getAttribute('class') || '').indexOf('dirty') >= 0
    });
  }
  return JSON.stringify({ ok: true, count: tabs.length, tabs: tabs });
})()
