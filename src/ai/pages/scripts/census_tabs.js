// The editor's own view of its tabs: the editor groups, the AI conversation tabs in each with
// their agent, the front tab, and the chat web views lying over each group. Reads the editor
// extension's tab list from __TD_EXT_TABS when the builder supplied one.
(function () {
  var groupsEl = document.querySelectorAll('.editor-group-container');
  if (!groupsEl.length) return JSON.stringify({ ok: false, reason: 'workbench-not-rendered' });
  var ext = (typeof __TD_EXT_TABS !== 'undefined' && __TD_EXT_TABS) ? __TD_EXT_TABS : null;

  // At most n UTF-16 units, never half of a surrogate pair: a lone half makes the whole answer
  // text unparsable, and the census would lose every row for one emoji in one title.
  function cut(text, n) {
    var s = String(text);
    if (s.length <= n) return s;
    var code = s.charCodeAt(n - 1);
    return s.slice(0, code >= 0xd800 && code <= 0xdbff ? n - 1 : n);
  }
  var UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;
  var SHELLS = ['bash', 'sh', 'zsh', 'fish', 'pwsh', 'powershell', 'cmd', 'dash', 'ash'];
  var AGENTS = ['claude', 'codex', 'kimi', 'antigravity'];
  function titleKind(title) {
    if (/^claude( tui)?$/i.test(title)) return 'claude';
    if (/^codex( tui)?$/i.test(title)) return 'codex';
    if (/^kimi(-cli)?( tui)?$/i.test(title)) return 'kimi';
    return '';
  }

  var containers = Array.prototype.slice.call(document.querySelectorAll('.webview-overlay-content'));
  var named = document.querySelectorAll('iframe[name]');
  for (var n = 0; n < named.length; n++) {
    var parent = named[n].parentElement;
    if (parent && parent.id && parent.id === named[n].getAttribute('name') && containers.indexOf(parent) < 0) containers.push(parent);
  }
  var overlays = [];
  containers.forEach(function (c) {
    var frame = c.querySelector('iframe');
    if (!frame || !c.id) return;
    var r = c.getBoundingClientRect();
    if (r.width < 20 || r.height < 20) return;
    overlays.push({ id: c.id, vis: getComputedStyle(frame).visibility !== 'hidden', cx: r.left + r.width / 2, cy: r.top + r.height / 2 });
  });

  var groups = [];
  var unclassified = [];
  var fromExtension = false;
  for (var gi = 0; gi < groupsEl.length; gi++) {
    var g = groupsEl[gi];
    var focused = g.classList.contains('active');
    var gr = g.getBoundingClientRect();
    var mine = overlays.filter(function (o) { return o.cx >= gr.left && o.cx <= gr.right && o.cy >= gr.top && o.cy <= gr.bottom; });
    var front = mine.find(function (o) { return o.vis; });
    var wvFront = front ? front.id : '';
    var wvPool = mine.map(function (o) { return o.id; });
    var domTabs = g.querySelectorAll('.tab');
    var extTabs = ext ? ext.filter(function (e) { return e && e.groupIndex === gi; }) : [];
    var threads = [];
    var other = 0;
    var group = { group: gi, focused: focused, threads: threads, other_tabs: 0 };

    if (extTabs.length > domTabs.length) {
      fromExtension = true;
      extTabs.forEach(function (e) {
        var title = String(e.label || '').trim();
        var type = '';
        var tui = false;
        var resSid = '';
        var res = '';
        if (e.kind === 'claude' || e.kind === 'kimi' || e.kind === 'antigravity') type = e.kind;
        else if (e.kind === 'codex') {
          type = 'codex';
          resSid = String(e.sessionId || '');
          res = cut(resSid, 80);
        } else if (e.kind === 'terminal') {
          type = titleKind(title);
          tui = !!type;
        }
        if (!type) { other++; return; }
        threads.push({
          tid: 'g' + gi + 't' + e.tabIndex, label: cut(title, 80), type: type, active: !!e.active, tui: tui,
          ext_res: String(e.resource || ''), res_sid: resSid, res: res, wv: e.active ? wvFront : '', wv_pool: wvPool,
          tab_group: gi, tab_index: e.tabIndex, tab_sel: '', from_extension: true
        });
      });
      group.other_tabs = other;
      group.tab_strip = 'single';
      groups.push(group);
      continue;
    }

    for (var ti = 0; ti < domTabs.length; ti++) {
      var tab = domTabs[ti];
      var labelEl = tab.querySelector('.label-name');
      var title = String((labelEl && labelEl.textContent) || tab.getAttribute('aria-label') || '').trim();
      var res = String(tab.getAttribute('data-resource-name') || '');
      var type = '';
      var tui = false;
      var resSid = '';
      if (/^webview-.*claude/i.test(res)) type = 'claude';
      else if (/^webview-.*kimi/i.test(res)) type = 'kimi';
      else if (/^webview-.*codex/i.test(res)) type = 'codex';
      else if (UUID.test(res)) { type = 'codex'; resSid = res; }
      if (!type) {
        var mark = tab.getAttribute('data-velk-ai');
        if (AGENTS.indexOf(mark) >= 0) type = mark;
      }
      if (!type && extTabs.length) {
        var hit = extTabs.find(function (e) { return e.tabIndex === ti && e.label === title; }) ||
          extTabs.find(function (e) { return e.label === title; });
        if (hit && AGENTS.indexOf(hit.kind) >= 0) type = hit.kind;
      }
      if (!type && /^webview-.*jetski/i.test(res)) type = 'antigravity';
      if (!type && (res === '' || /^\d+$/.test(res))) {
        var tl = tab.querySelector('.tab-label');
        var cls = String((tl && tl.getAttribute('class')) || '');
        var shell = SHELLS.indexOf(title.toLowerCase()) >= 0;
        if (!shell && /(^|\s)terminal-tab(\s|$)/.test(cls)) {
          if (/(^|\s)codicon-sparkle(\s|$)/.test(cls)) type = 'claude';
          else if (/(^|\s)codicon-circuit-board(\s|$)/.test(cls)) type = 'codex';
          else if (/(^|\s)codicon-robot(\s|$)/.test(cls)) type = 'kimi';
        }
        if (!type && !shell) type = titleKind(title);
        tui = !!type;
      }
      if (!type && res === 'new') {
        var lower = title.toLowerCase();
        if (lower.indexOf('claude') >= 0) type = 'claude';
        else if (lower.indexOf('codex') >= 0) type = 'codex';
        else if (lower.indexOf('kimi') >= 0) type = 'kimi';
      }
      if (!type && extTabs.length) {
        var near = extTabs.find(function (e) { return e.tabIndex === ti && String(e.label || '').trim() === title; });
        if (near && (near.kind === 'claude' || near.kind === 'kimi' || near.kind === 'codex')) type = near.kind;
      }
      var active = tab.classList.contains('active');
      if (!type) {
        other++;
        if (title) unclassified.push({ group: gi, tab: ti, label: cut(title, 80), res: cut(res, 60), active: active });
        continue;
      }
      var same = extTabs.find(function (e) { return e.tabIndex === ti && String(e.label || '').trim() === title; });
      threads.push({
        tid: 'g' + gi + 't' + ti, label: cut(title, 80), type: type, active: active, tui: tui,
        ext_res: same ? String(same.resource || '') : '', res_sid: resSid, res: cut(res, 80),
        wv: active ? wvFront : '', wv_pool: wvPool, tab_group: gi, tab_index: ti,
        tab_sel: '.editor-group-container:nth-of-type(' + (gi + 1) + ') .tab:nth-child(' + (ti + 1) + ')'
      });
    }
    group.other_tabs = other;
    groups.push(group);
  }
  return JSON.stringify({ ok: true, groups: groups, unclassified: unclassified, tabs_from: fromExtension ? 'extension' : 'tab-strip' });
})()
