// Presses Codex's first-run onboarding forward: the last visible Next or Continue button, at most
// once per page every 2.5 s. Answers a JSON text; a page without onboarding answers
// codex_first_run false.
(function () {
  try {
    var text = document.body ? (document.body.innerText || '') : '';
    if (!/Codex in your IDE|Turn TODOs into Codex tasks|Decide how much autonomy you want to grant|Codex can make mistakes|Powered by your ChatGPT account|Powered by GitHub Copilot/.test(text)) {
      return JSON.stringify({codex_first_run: false});
    }
    var root = document.documentElement;
    var last = Number(root.getAttribute('data-td-cx-press') || 0) || 0;
    if (Date.now() - last < 2500) {
      return JSON.stringify({codex_first_run: true, clicked: false, settling: true});
    }
    var candidates = Array.prototype.filter.call(document.querySelectorAll('button'), function (b) {
      var label = String(b.innerText || b.textContent || '').trim();
      if (!/^(Next|Continue)$/i.test(label) || b.disabled) return false;
      var r = b.getBoundingClientRect();
      return r.width > 0 && r.height > 0;
    });
    if (!candidates.length) return JSON.stringify({codex_first_run: true, clicked: false});
    var button = candidates[candidates.length - 1];
    var label = String(button.innerText || button.textContent || '').trim();
    root.setAttribute('data-td-cx-press', String(Date.now()));
    button.click();
    return JSON.stringify({codex_first_run: true, clicked: true, label: label});
  } catch (e) {
    return JSON.stringify({codex_first_run: false, error: String(e)});
  }
})()
