// Installs tab keep's input listeners once per page and answers the last input it knows of: the
// Explorer guard's record, its own, or 1 while the page counts as activated by the user; else 0.
(function () {
  var w = window;
  if (!w.__velkTabKeepHook) {
    w.__velkTabKeepHook = 1;
    var f = function (e) {
      if (e.isTrusted) w.__velkTabKeepInput = Date.now();
    };
    ['pointerdown', 'mousedown', 'keydown'].forEach(function (t) {
      w.addEventListener(t, f, true);
    });
  }
  var u = navigator.userActivation;
  return w.__velkLastUserInput || w.__velkTabKeepInput || (u && u.isActive ? 1 : 0) || 0;
})()
