(function () {
  // A chat web view whose page shows Codex's start-up error, named by the id in its address.
  var href = String(location.href);
  if (!/vscode-webview|localhost:\d+\/stable-/.test(href)) return '';
  var text = document.body ? String(document.body.innerText || '') : '';
  if (text.indexOf('could not start its user interface') < 0 && text.indexOf('Codex could not start') < 0) return '';
  var found = /[?&]id=([0-9a-f-]{16,})/i.exec(href);
  return JSON.stringify({td_cx_dead: true, wid: found ? found[1] : ''});
})()
