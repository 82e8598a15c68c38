// Fills the agent's question card in this frame and submits it. Called with the answer items
// ([{q, picks, other}...]) as its one argument; answers the JSON text of {ok, submitted, answered,
// error} or of a failure {ok: false, error, answered, ...}. The card is read anew at every step:
// it re-renders as questions are answered and moves on by itself after a single-select pick.
(function (answers) {
  function norm(s) { return String(s == null ? '' : s).replace(/\s+/g, ' ').trim().toLowerCase(); }
  function trimmed(el) { return el ? String(el.textContent || '').trim() : ''; }
  function sleep(ms) { return new Promise(function (done) { setTimeout(done, ms); }); }
  function currentCard() {
    var card = document.querySelector('[class*="permissionRequestContainer_"]');
    return card && card.querySelector('[class*="questionBlock_"]') ? card : null;
  }
  function tabsOf(card) { return Array.prototype.slice.call(card.querySelectorAll('button[class*="navTab_"]')); }
  function optionsOf(card) {
    return Array.prototype.slice.call(card.querySelectorAll(
      '[class*="optionsContainer_"] [role="radio"], [class*="optionsContainer_"] [role="checkbox"]'));
  }
  function labelOf(box) { return trimmed(box.querySelector('[class*="optionLabel_"]') || box); }
  function findOption(boxes, pick) {
    if (/^[0-9]+$/.test(pick)) {
      var at = Number(pick);
      return at < boxes.length ? boxes[at] : null;
    }
    var wanted = norm(pick);
    // An empty pick names no option (it would otherwise "start" every label).
    if (!wanted) return null;
    var labels = boxes.map(function (box) { return norm(labelOf(box)); });
    var exact = labels.indexOf(wanted);
    if (exact >= 0) return boxes[exact];
    for (var i = 0; i < labels.length; i++) if (labels[i].indexOf(wanted) === 0) return boxes[i];
    return null;
  }

  var answered = [];
  function fail(error, extra) {
    var out = { ok: false, error: error, answered: answered };
    for (var key in extra || {}) out[key] = extra[key];
    return JSON.stringify(out);
  }

  return (async function () {
    if (!currentCard()) return JSON.stringify({ ok: false, error: 'no question is showing here any more' });
    var items = Array.isArray(answers) ? answers : [];
    for (var i = 0; i < items.length; i++) {
      var item = items[i] || {};
      var card = currentCard();
      if (!card) return fail('no question is showing here any more');
      var tabs = tabsOf(card);
      var headers = tabs.map(trimmed);
      var qi = typeof item.q === 'number' ? item.q : i;
      if (typeof item.q === 'string') {
        var wantedHeader = norm(item.q);
        qi = headers.map(norm).indexOf(wantedHeader);
        if (qi < 0) return fail('no question with the header ' + JSON.stringify(item.q), { headers: headers });
      }
      if (tabs.length > 1) {
        if (!(Number.isInteger(qi) && qi >= 0 && qi < tabs.length)) {
          return fail('there is no question ' + (qi + 1) + ' (there are ' + tabs.length + ')');
        }
        tabs[qi].click();
        await sleep(250);
      } else if (qi !== 0) {
        return fail('there is only one question');
      }
      var other = item.other === undefined ? null : item.other;
      var picks = (Array.isArray(item.picks) ? item.picks : []).map(String);
      if (other !== null) picks.push('Other');
      var picked = [];
      for (var p = 0; p < picks.length; p++) {
        card = currentCard() || card;
        var boxes = optionsOf(card);
        var box = findOption(boxes, picks[p]);
        if (!box) {
          return fail('question ' + (qi + 1) + ' has no option ' + JSON.stringify(picks[p]),
                      { options: boxes.map(labelOf) });
        }
        if (box.getAttribute('aria-checked') !== 'true') {
          box.click();
          await sleep(200);
        }
        picked.push(labelOf(box));
      }
      if (other !== null) {
        card = currentCard() || card;
        var input = card.querySelector('[class*="otherInput_"]');
        if (!input) return fail('the Other text box did not appear');
        // Through the element type's own setter, so the page's framework sees a typed value.
        var proto = input.tagName === 'TEXTAREA' ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
        Object.getOwnPropertyDescriptor(proto, 'value').set.call(input, String(other));
        input.dispatchEvent(new Event('input', { bubbles: true }));
        await sleep(150);
      }
      answered.push({ question: qi + 1, header: tabs.length ? headers[qi] : null, picked: picked, other: other });
      // A single-select pick moves the card on by itself 300 ms later.
      await sleep(400);
    }
    var card = currentCard();
    if (!card) return fail('no question is showing here any more');
    var submit = null;
    var buttons = card.querySelectorAll('button');
    for (var b = 0; b < buttons.length && !submit; b++) {
      if (String(buttons[b].textContent || '').toLowerCase().indexOf('submit answers') >= 0) submit = buttons[b];
    }
    if (!submit) return fail('no Submit answers button');
    if (submit.disabled) {
      var unanswered = tabsOf(card).filter(function (tab) {
        return String(tab.getAttribute('class') || '').indexOf('navTabAnswered_') < 0;
      }).map(trimmed);
      return fail('Submit answers is still disabled: some questions have no answer yet', { unanswered: unanswered });
    }
    submit.click();
    var gone = false;
    for (var check = 0; check < 20 && !gone; check++) {
      await sleep(150);
      gone = !document.querySelector('[class*="questionBlock_"]');
    }
    return JSON.stringify({
      ok: gone, submitted: true, answered: answered,
      error: gone ? null : 'the question is still showing after Submit answers'
    });
  })();
})
