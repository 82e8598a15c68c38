// Injected into the top frame of every standalone window's tab: Ctrl+Shift+L asks the native side
// to show or hide the window's chrome bar, through the tab's own message handler (the native side
// knows the window by the tab's web view).
(function () {
  try {
    window.addEventListener('keydown', function (ev) {
      if (ev.ctrlKey && ev.shiftKey && (ev.key === 'L' || ev.key === 'l')) {
        ev.preventDefault();
        try { window.webkit.messageHandlers.tdChromeToggle.postMessage(true); } catch (e) {}
      }
    }, true);
  } catch (e) {}
})
