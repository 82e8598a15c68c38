// The web view shown in front of the focused editor group: the id of the shown web-view container
// whose centre lies inside that group, as the census names a tab's web view; "" when the group
// shows none. The chat frames' own addresses carry the same id.
(function () {
  if (!document.querySelector('.monaco-workbench')) return JSON.stringify({ ok: false });
  var group = document.querySelector('.monaco-workbench .editor-group-container.active');
  if (!group) return JSON.stringify({ ok: true, wv: '' });
  var containers = Array.prototype.slice.call(document.querySelectorAll('.webview-overlay-content'));
  var named = document.querySelectorAll('iframe[name]');
  for (var n = 0; n < named.length; n++) {
    var parent = named[n].parentElement;
    if (parent && parent.id && parent.id === named[n].getAttribute('name') && containers.indexOf(parent) < 0) containers.push(parent);
  }
  var g = group.getBoundingClientRect();
  for (var i = 0; i < containers.length; i++) {
    var c = containers[i];
    var frame = c.querySelector('iframe');
    if (!frame || !c.id) continue;
    var r = c.getBoundingClientRect();
    if (r.width < 20 || r.height < 20) continue;
    if (getComputedStyle(frame).visibility === 'hidden') continue;
    var cx = r.left + r.width / 2;
    var cy = r.top + r.height / 2;
    if (cx >= g.left && cx <= g.right && cy >= g.top && cy <= g.bottom) return JSON.stringify({ ok: true, wv: c.id });
  }
  return JSON.stringify({ ok: true, wv: '' });
})()
