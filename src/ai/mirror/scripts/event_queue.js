// Empties the page's queue of listener events and hands over what it held, as one JSON array;
// "" when nothing waits (most polls), so idle pages cost next to nothing.
(function () {
  var queued = window.__tdAiEvents;
  if (!Array.isArray(queued) || queued.length === 0) return '';
  window.__tdAiEvents = [];
  return JSON.stringify(queued);
})()
