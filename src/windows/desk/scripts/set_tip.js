// Fills the tooltip window's card just before the window is shown, so it never shows the card
// of the tab hovered before: args is {favicon, title, url}.
(function (args) {
  if (window.__setTip) window.__setTip(args.favicon, args.title, args.url);
})
