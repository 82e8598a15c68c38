// The AI cursor overlay of the main window, installed once per page, then one call:
// {op: "move", x, y, label, hide_ms} shows it at (x, y) CSS pixels of the viewport with the label
// and hides it again hide_ms after the last move, {op: "hide"} hides it. The pages' pointer
// commands install an overlay of their own (windows/desk/scripts/page_cursor.js); whichever came
// first in a page holds its cursor, and each moves it with its own hiding delay.
(function (call) {
  if (!window.__tdAiCursor) {
    window.__tdAiCursor = true;
    var box = document.createElement('div');
    box.id = 'td-ai-cursor';
    box.style.cssText = 'position:fixed;z-index:999999;pointer-events:none;transition:left 0.15s,top 0.15s;display:none;';
    var halo = document.createElement('div');
    halo.style.cssText = 'position:absolute;left:-16px;top:-16px;width:40px;height:40px;border-radius:50%;' +
      'background:rgba(0,184,177,0.15);border:2px solid rgba(0,184,177,0.4);animation:tdP 1.5s ease-in-out infinite;';
    box.appendChild(halo);
    var svgNs = 'http://www.w3.org/2000/svg';
    var arrow = document.createElementNS(svgNs, 'svg');
    arrow.setAttribute('width', '20');
    arrow.setAttribute('height', '28');
    arrow.setAttribute('viewBox', '0 0 20 28');
    arrow.style.cssText = 'position:absolute;left:0;top:0;filter:drop-shadow(0 0 6px rgba(0,184,177,0.7));';
    var path = document.createElementNS(svgNs, 'path');
    path.setAttribute('d', 'M1 1L1 22L6.5 16.5L10.5 26L14 24.5L10 15L17 15Z');
    path.setAttribute('fill', '#00b8b1');
    path.setAttribute('stroke', '#004d49');
    path.setAttribute('stroke-width', '1.2');
    path.setAttribute('stroke-linejoin', 'round');
    arrow.appendChild(path);
    box.appendChild(arrow);
    var label = document.createElement('div');
    label.id = 'td-ai-cursor-label';
    label.style.cssText = 'position:absolute;top:32px;left:8px;white-space:nowrap;font:11px monospace;color:#00b8b1;' +
      'background:rgba(13,17,23,0.92);padding:2px 10px;border-radius:4px;border:1px solid rgba(0,184,177,0.6);' +
      'display:none;';
    box.appendChild(label);
    document.body.appendChild(box);
    var style = document.createElement('style');
    style.textContent = '@keyframes tdP{0%{transform:scale(1);opacity:0.7}50%{transform:scale(1.5);opacity:0.2}' +
      '100%{transform:scale(1);opacity:0.7}}';
    document.head.appendChild(style);
    window.__tdMoveCursor = function (x, y, t, hideMs) {
      box.style.left = x + 'px';
      box.style.top = y + 'px';
      box.style.display = 'block';
      if (t) {
        label.textContent = t;
        label.style.display = 'block';
      } else {
        label.style.display = 'none';
      }
      clearTimeout(window.__tdCursorTimeout);
      window.__tdCursorTimeout = setTimeout(function () { box.style.display = 'none'; }, hideMs);
    };
    window.__tdHideCursor = function () { box.style.display = 'none'; };
  }
  if (call.op === 'move') window.__tdMoveCursor(call.x, call.y, call.label, call.hide_ms);
  else window.__tdHideCursor();
  return '';
})
