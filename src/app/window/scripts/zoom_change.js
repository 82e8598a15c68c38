// A new zoom level, kept in window.__tdZoom and announced as "td-zoom": args is {zoom}.
(function (args) {
  window.__tdZoom = args.zoom;
  window.dispatchEvent(new CustomEvent('td-zoom', { detail: args.zoom }));
})
