// An event from native code to this page's bridge, when the page has one: args is
// {event, payload, source}.
(function (args) {
  const bridge = window.__TD_BRIDGE__;
  if (bridge) bridge.__dispatch(args.event, args.payload, args.source);
})
