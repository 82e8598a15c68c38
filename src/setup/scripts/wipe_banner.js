// Opens the set-up panel with its virgin-reset section and names the wipe in the document title,
// so that the window shows what is under way. args: {title}.
(function (args) {
  window.__tdSetSetupPanel && window.__tdSetSetupPanel(true);
  setTimeout(function () {
    window.__tdSetVirginMenu && window.__tdSetVirginMenu(true);
    document.title = args.title;
  }, 100);
})
