// The zoom level the page starts with, set once per page: args is {zoom}.
(function (args) {
  if (window.__tdZoomInit !== true) {
    window.__tdZoomInit = true;
    window.__tdZoom = args.zoom;
  }
})
