// The workbench's tab watch: one observer that reports tab activation, opening, closing and
// renaming, and an ordered snapshot of every editor group's tabs, as they happen. Installed once
// per page ("already" afterwards); "" in any page that is not the workbench.
// Called with the record queue of record_queue.js.
(function (records) {
  if (!document.querySelector('.editor-group-container')) return '';
  if (window.__tdAiTabWatch) return 'already';
  window.__tdAiTabWatch = true;
  if (!Array.isArray(window.__tdAiThreadsListeners)) window.__tdAiThreadsListeners = [];

  var SNAPSHOT_MS = 60;
  var REPEAT_MS = 400;
  var LABEL_MAX = 80;
  var cut = records.cut;
  var deliver = records.deliver;
  function push(event, label, extra) {
    var record = { event: event, label: cut(label, LABEL_MAX), ts: Date.now() };
    if (extra) for (var k in extra) if (Object.prototype.hasOwnProperty.call(extra, k)) record[k] = extra[k];
    deliver(record);
  }
  function labelOf(tab) {
    var name = tab && tab.querySelector ? tab.querySelector('.label-name') : null;
    return name ? String(name.textContent || '').trim() : '';
  }
  function hasClass(node, name) {
    return !!(node && node.classList && node.classList.contains(name));
  }
  function position(tab) {
    var group = tab.closest('.editor-group-container');
    var groups = Array.prototype.slice.call(document.querySelectorAll('.editor-group-container'));
    var tabs = group ? Array.prototype.slice.call(group.querySelectorAll('.tab')) : [];
    return { group: groups.indexOf(group), tab: tabs.indexOf(tab) };
  }

  var lastKey = null;
  var lastAt = 0;
  function reportActivation(tab) {
    try {
      var at = position(tab);
      var label = labelOf(tab);
      var key = at.group + ':' + at.tab + ':' + label;
      var now = Date.now();
      if (key === lastKey && now - lastAt < REPEAT_MS) return;
      lastKey = key;
      lastAt = now;
      push('tab_foreground', label, { group: at.group, tab: at.tab, tid: 'g' + at.group + 't' + at.tab });
    } catch (e) {}
  }

  var snapshotTimer = null;
  var snapshotReason = '';
  var lastSnapshot = '';
  function groupsNow() {
    var groups = [];
    document.querySelectorAll('.editor-group-container').forEach(function (container, g) {
      var tabs = [];
      container.querySelectorAll('.tab').forEach(function (tab, i) {
        tabs.push({ i: i, label: cut(labelOf(tab), LABEL_MAX), active: tab.classList.contains('active') });
      });
      groups.push({ group: g, focused: container.classList.contains('active'), tabs: tabs });
    });
    return groups;
  }
  function requestSnapshot(reason) {
    snapshotReason = reason;
    if (snapshotTimer !== null) clearTimeout(snapshotTimer);
    snapshotTimer = setTimeout(function () {
      snapshotTimer = null;
      try {
        var groups = groupsNow();
        var text = JSON.stringify(groups);
        if (text === lastSnapshot) return;
        lastSnapshot = text;
        push('tabs_snapshot', snapshotReason, { groups: groups });
      } catch (e) {}
    }, SNAPSHOT_MS);
  }

  function wordActive(value) {
    return /(^|\s)active(\s|$)/.test(String(value || ''));
  }
  function __tdAiThreads_onTabMutation(records) {
    records.forEach(function (m) {
      if (m.type === 'childList') {
        m.removedNodes.forEach(function (node) { if (hasClass(node, 'tab')) push('tab_closed', labelOf(node)); });
        m.addedNodes.forEach(function (node) { if (hasClass(node, 'tab')) push('tab_opened', labelOf(node)); });
        if (m.addedNodes.length || m.removedNodes.length) requestSnapshot('childList');
        var target = m.target && m.target.nodeType === 1 ? m.target : m.target && m.target.parentElement;
        var name = target ? target.closest('.label-name') : null;
        var tab = name ? name.closest('.tab') : null;
        if (tab) {
          var at = position(tab);
          push('tab_renamed', String(name.textContent || '').trim(), { tid: 'g' + at.group + 't' + at.tab });
        }
        return;
      }
      if (m.type !== 'attributes' || !m.target.classList) return;
      if (wordActive(m.oldValue)) return;
      if (m.target.classList.contains('tab') && m.target.classList.contains('active')) {
        reportActivation(m.target);
        requestSnapshot('activate');
      }
    });
  }

  var observer = new MutationObserver(__tdAiThreads_onTabMutation);
  observer.observe(document.body, {
    subtree: true, childList: true, attributes: true, attributeFilter: ['class'], attributeOldValue: true
  });
  requestSnapshot('attach');
  window.__tdAiThreads_tabObserver = observer;
  window.__tdAiThreadsListeners.push({
    owner: 'AI Threads panel', kind: 'MutationObserver', name: '__tdAiThreads_tabObserver',
    target: 'document.body (workbench)',
    watches: 'tab class transitions + tab open/close/rename (childList, attributeOldValue)',
    emits: 'tab_foreground, tab_opened, tab_closed, tab_renamed'
  });
  return 'attached';
})
