// Navigates a pane left on the engine's error page back to the address it meant to show: args is
// {address}. Answers "reloading".
(function (args) {
  location.replace(args.address);
  return 'reloading';
})
