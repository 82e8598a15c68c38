// Every tab of the workbench's strip in document order as a JSON list: {r: its resource name, a:
// whether it is in the home group}. The argument is the home group's number.
(function (home) {
  var out = [];
  var gs = document.querySelectorAll('.editor-group-container');
  for (var g = 0; g < gs.length; g++) {
    var ts = gs[g].querySelectorAll('.tab');
    for (var i = 0; i < ts.length; i++) {
      out.push({ r: ts[i].getAttribute('data-resource-name') || '', a: g === home });
    }
  }
  return JSON.stringify(out);
})
