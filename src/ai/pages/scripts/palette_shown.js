// "yes" while the command palette is on screen, else "no".
(function () {
  var widget = document.querySelector('.quick-input-widget');
  return widget && widget.style.display !== 'none' && widget.offsetParent !== null ? 'yes' : 'no';
})()
