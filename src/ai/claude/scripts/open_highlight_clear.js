// Removes the open-button highlight: the button's class, one callout and the style sheet. Only the
// button and the callout count as something removed.
(function () {
  var removed = false;
  var btn = document.querySelector('.td-open-hl');
  if (btn) {
    btn.classList.remove('td-open-hl');
    btn.style.position = '';
    removed = true;
  }
  var tip = document.getElementById('td-open-hl-tip');
  if (tip) {
    tip.remove();
    removed = true;
  }
  var style = document.getElementById('td-claude-open-hl');
  if (style) style.remove();
  return removed ? 'CLEANED' : 'NONE';
})()
