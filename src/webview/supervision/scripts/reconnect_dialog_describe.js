(function () {
  var box = document.querySelector('.monaco-dialog-box');
  var dialog = box ? (box.textContent || '').replace(/\s+/g, ' ') : '';
  dialog = Array.from(dialog).slice(0, 160).join('');
  var loaded = 0;
  try {
    loaded = Math.floor(performance.timeOrigin) || 0;
  } catch (e) {
    loaded = 0;
  }
  var url = Array.from(String(location.href)).slice(0, 80).join('');
  return 'url=' + url + ' loaded=' + loaded + ' visibility=' + document.visibilityState + ' dialog="' + dialog + '"';
})()
