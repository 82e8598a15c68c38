// The AI cursor of the pages' pointer commands in the main page, installed once per page load,
// then moved: args is {x, y, label}. When another script already installed the overlay this
// load (the control API's cursor routes), that one is moved instead, told the delay too: its
// mover hides the cursor after the delay it is handed, at once without one.
(function (args) {
  if (!window.__tdAiCursor) {
    window.__tdAiCursor = true;
    var box = document.createElement('div');
    box.id = 'td-ai-cursor';
    box.style.cssText = 'position:fixed;z-index:999999;pointer-events:none;transition:left 0.15s,top 0.15s;display:none;';
    var svgNs = 'http://www.w3.org/2000/svg';
    var arrow = document.createElementNS(svgNs, 'svg');
    arrow.setAttribute('width', '20');
    arrow.setAttribute('height', '28');
    arrow.setAttribute('viewBox', '0 0 20 28');
    arrow.style.cssText = 'position:absolute;left:0;top:0;filter:drop-shadow(0 0 4px rgba(0,184,177,0.6));';
    var path = document.createElementNS(svgNs, 'path');
    path.setAttribute('d', 'M1 1L1 22L6.5 16.5L10.5 26L14 24.5L10 15L17 15Z');
    path.setAttribute('fill', '#00b8b1');
    path.setAttribute('stroke', '#004d49');
    path.setAttribute('stroke-width', '1.2');
    path.setAttribute('stroke-linejoin', 'round');
    arrow.appendChild(path);
    box.appendChild(arrow);
    var ring = document.createElement('div');
    ring.style.cssText = 'position:absolute;left:-4px;top:-4px;width:16px;height:16px;border-radius:50%;' +
      'box-sizing:border-box;border:1.5px solid rgba(0,184,177,0.4);animation:tdCursorPulse 1.5s infinite;';
    box.appendChild(ring);
    var label = document.createElement('div');
    label.id = 'td-ai-cursor-label';
    label.style.cssText = 'position:absolute;top:30px;left:8px;white-space:nowrap;font:10px monospace;color:#00b8b1;' +
      'background:rgba(13,17,23,0.9);padding:2px 8px;border-radius:3px;border:1px solid #00b8b1;display:none;';
    box.appendChild(label);
    document.body.appendChild(box);
    var style = document.createElement('style');
    style.textContent = '@keyframes tdCursorPulse{0%{transform:scale(1);opacity:0.6}50%{transform:scale(1.6);opacity:0}' +
      '100%{transform:scale(1);opacity:0.6}}';
    document.head.appendChild(style);
    // A caller that names another delay (the cursor routes' overlay, moved by them) gets it.
    window.__tdMoveCursor = function (x, y, text, hideMs) {
      box.style.left = x + 'px';
      box.style.top = y + 'px';
      box.style.display = 'block';
      if (text) {
        label.textContent = text;
        label.style.display = 'block';
      } else {
        label.style.display = 'none';
      }
      clearTimeout(window.__tdCursorTimeout);
      window.__tdCursorTimeout = setTimeout(function () { box.style.display = 'none'; }, hideMs || 5000);
    };
    window.__tdHideCursor = function () { box.style.display = 'none'; };
  }
  window.__tdMoveCursor(args.x, args.y, args.label, 5000);
  return '';
})
