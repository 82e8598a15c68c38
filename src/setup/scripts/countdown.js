// A full-page countdown over the main page that removes itself at zero. args: {seconds, message};
// the message is placed as text, never as markup. Answers "countdown-started".
(function (args) {
  var n = args.seconds;
  var msg = args.message;
  var layer = document.createElement('div');
  layer.id = 'td-countdown';
  layer.style.cssText = 'position:fixed;inset:0;background:rgba(26,26,46,0.92);z-index:99999;display:flex;' +
    'flex-direction:column;align-items:center;justify-content:center;font-family:Inter,sans-serif';
  var num = document.createElement('div');
  num.id = 'td-countdown-num';
  num.style.cssText = 'font-size:120px;font-weight:700;color:#00b8b1;text-shadow:0 0 40px rgba(0,184,177,0.6)';
  num.textContent = String(n);
  var text = document.createElement('div');
  text.style.cssText = 'font-size:18px;color:#8b949e;margin-top:16px';
  text.textContent = msg;
  layer.appendChild(num);
  layer.appendChild(text);
  document.body.appendChild(layer);
  var timer = setInterval(function () {
    n -= 1;
    if (n > 0) {
      num.textContent = String(n);
    } else {
      clearInterval(timer);
      layer.remove();
    }
  }, 1000);
  return 'countdown-started';
})
