// Where a long typing pass stands: whether it still runs, and its answer once it has one. `run`
// names the pass, so a later pass's answer is never taken for this one's.
(function (run) {
  var r = window.__tdInjectResult;
  return JSON.stringify({
    injecting: window.__tdInjecting === true,
    mine: window.__tdInjectRun === run,
    result: r && r.run === run ? r.answer : null
  });
})
