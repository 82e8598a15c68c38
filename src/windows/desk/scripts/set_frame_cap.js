// A browser window's frame cap for its content page, when the page takes one: args is {cap}
// (frames per second; 0 for none).
(function (args) {
  if (window.__tdSetFrameCap) window.__tdSetFrameCap(args.cap);
})
