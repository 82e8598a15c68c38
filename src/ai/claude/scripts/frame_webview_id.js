// The web-view id this frame's own address names in its id= parameter; "" when it names none.
(function () {
  var m = String(location.href).match(/[?&]id=([0-9a-fA-F-]+)/);
  return m ? m[1] : '';
})()
