(function () {
  var button = document.querySelector("button[type='submit'][data-permission-mode]");
  if (!button) return 'no-button';
  if (button.disabled || button.getAttribute('aria-disabled') === 'true') return 'disabled';
  button.click();
  return 'clicked';
})()
