// The agent's question card in this frame, as the answering step needs to see it: the question
// tab headers, the current question and its option labels. A frame without a card answers "".
(function () {
  var card = document.querySelector('[class*="permissionRequestContainer_"]');
  if (!card || !card.querySelector('[class*="questionBlock_"]')) return '';
  function trimmed(el) { return el ? String(el.textContent || '').trim() : ''; }
  var headers = [];
  var tabs = card.querySelectorAll('button[class*="navTab_"]');
  for (var i = 0; i < tabs.length; i++) headers.push(trimmed(tabs[i]));
  var options = [];
  var boxes = card.querySelectorAll('[class*="optionsContainer_"] [role="radio"], [class*="optionsContainer_"] [role="checkbox"]');
  for (var j = 0; j < boxes.length; j++) {
    var label = boxes[j].querySelector('[class*="optionLabel_"]');
    options.push(trimmed(label || boxes[j]));
  }
  return JSON.stringify({
    href: String(location.href),
    headers: headers,
    question: trimmed(card.querySelector('[class*="questionTextLarge_"]')),
    options: options
  });
})()
