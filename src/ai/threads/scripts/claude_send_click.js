// Presses the Claude panel's send button: "clicked", or why not ("no_input", "no_button", "busy"
// while a turn runs, "disabled").
(function () {
  var e = document.querySelector('div[role="textbox"][aria-label="Message input"]');
  if (!e) return 'no_input';
  var f = e.closest('form');
  var b = f ? (f.querySelector('button[type="submit"][aria-label="Send message"]') ||
               f.querySelector('button[type="submit"][aria-label*="send" i]') ||
               f.querySelector('button[type="submit"]:not([aria-label])')) : null;
  if (!b) return 'no_button';
  if (/stop|interrupt|cancel/i.test(b.getAttribute('aria-label') || '')) return 'busy';
  if (b.disabled || b.getAttribute('aria-disabled') === 'true') return 'disabled';
  b.click();
  return 'clicked';
})()
