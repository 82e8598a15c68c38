// Reloads every editor frame of the main window by giving it its own address again.
(function () {
  document.querySelectorAll('iframe.vis-studio-iframe').forEach(f => { f.src = f.src });
  return '';
})
