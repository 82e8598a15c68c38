// Takes the set-up banner off the main page. args: {} (none are needed).
(function () {
  try {
    var banner = document.getElementById("tessaren-setup-drama");
    if (banner) banner.remove();
    return JSON.stringify({ ok: true, removed: !!banner });
  } catch (e) {
    return JSON.stringify({ ok: false, error: String(e) });
  }
})
