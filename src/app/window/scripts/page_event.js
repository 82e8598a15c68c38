// A CustomEvent on the page's window: args is {name, detail} (detail may be left out).
(function (args) {
  window.dispatchEvent(new CustomEvent(args.name, { detail: args.detail }));
})
