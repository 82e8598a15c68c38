// The id of the conversation the chat view shows, from the composer's or the last answer's
// marker; "" when it shows none.
(function () {
  var el = document.querySelector('[data-above-composer-conversation-id],[data-response-annotation-conversation]');
  return el
    ? el.getAttribute('data-above-composer-conversation-id') ||
        el.getAttribute('data-response-annotation-conversation') ||
        ''
    : '';
})()
