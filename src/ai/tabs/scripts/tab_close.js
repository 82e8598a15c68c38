// Closes the first tab (document order) whose resource name equals the given one by its own close
// control, as a user's click would, so the editor runs its normal close path (save prompts, close
// listeners): "clicked", "no-close-control" or "not-found". The name is compared through
// getAttribute, so no character of it can reach a query.
(function (resource) {
  var tabs = document.querySelectorAll('.editor-group-container .tab');
  for (var i = 0; i < tabs.length; i++) {
    if ((tabs[i].getAttribute('data-resource-name') || '') !== resource) continue;
    var control = tabs[i].querySelector('.action-label.codicon-close, .tab-actions .action-label, .codicon-close');
    if (!control) return 'no-close-control';
    ['mousedown', 'mouseup', 'click'].forEach(function (type) {
      control.dispatchEvent(new MouseEvent(type, { bubbles: true, cancelable: true, view: window }));
    });
    return 'clicked';
  }
  return 'not-found';
})
