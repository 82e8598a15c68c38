(function () {
  var input = document.querySelector("[aria-label='Message input']");
  return !input || String(input.textContent || '').trim() === '';
})()
