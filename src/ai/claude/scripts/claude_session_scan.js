// Read-only: the editor tabs whose label names Claude (the label: its aria-label, else its text),
// and how many chat text areas this frame shows.
(function () {
  var sessions = [];
  var tabs = document.querySelectorAll('.tab, [role="tab"]');
  for (var i = 0; i < tabs.length; i++) {
    var tab = tabs[i];
    var label = tab.getAttribute('aria-label') || tab.textContent || '';
    if (label.indexOf('Claude') < 0 && label.indexOf('claude') < 0) continue;
    sessions.push({
      name: Array.from(label.trim()).slice(0, 60).join(''),
      active: tab.classList.contains('active') || tab.getAttribute('aria-selected') === 'true'
    });
  }
  var chatInputs = document.querySelectorAll(
    'textarea[placeholder*="message"], textarea[placeholder*="Claude"], .chat-input textarea').length;
  return JSON.stringify({ sessions: sessions, chatInputs: chatInputs });
})()
