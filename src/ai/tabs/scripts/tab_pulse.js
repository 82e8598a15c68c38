// Draws the eye to the front tab of the active editor group with one short glow: "pulsed", or
// "no-tab" when no tab is in front.
(function () {
  var tab = document.querySelector('.editor-group-container.active .tab.active') ||
    document.querySelector('.editor-group-container .tab.active');
  if (!tab) return 'no-tab';
  if (!document.getElementById('td-attn-style')) {
    var style = document.createElement('style');
    style.id = 'td-attn-style';
    style.textContent = '@keyframes tdAttn { from { box-shadow: inset 0 0 0 2px rgba(0,184,177,.95); } ' +
      'to { box-shadow: inset 0 0 0 2px rgba(0,184,177,0); } } ' +
      '.td-attn { animation: tdAttn 1.2s ease-out 1; }';
    (document.head || document.documentElement).appendChild(style);
  }
  tab.classList.remove('td-attn');
  void tab.offsetWidth;
  tab.classList.add('td-attn');
  setTimeout(function () { tab.classList.remove('td-attn'); }, 1400);
  return 'pulsed';
})()
