// Whether this frame shows the Claude panel in any of its sign-in or chat screens.
(function (args) {
  var text = document.body ? document.body.innerText || '' : '';
  if (text.toLowerCase().indexOf('continue in browser') >= 0) return 'panel';
  if (text.indexOf(args.label) >= 0) return 'panel';
  if (document.querySelector('[aria-label="Message input"]')) return 'panel';
  return '';
})
