// Brings a tab to the front as a user's click would. With a position (group >= 0) the tab there
// is clicked only while its label still agrees with the wanted one (containment either way, case
// ignored; an empty wanted label or tab label always agrees); without one, the first tab whose
// label agrees is clicked. A frame without the workbench answers "", so a chat frame that mimics
// its tabs never answers for it. The wanted label arrives as a JSON string literal.
(function (want, gi, ti) {
  if (!document.querySelector('.monaco-workbench')) return '';
  var search = want.toLowerCase();
  var answer = function (value) { return JSON.stringify(value); };
  var labelOf = function (tab) {
    var name = tab.querySelector('.label-name');
    return name ? (name.textContent || '').trim() : '';
  };
  var press = function (tab) {
    tab.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
    tab.dispatchEvent(new MouseEvent('mouseup', { bubbles: true }));
    tab.click();
  };
  if (gi >= 0) {
    var group = document.querySelectorAll('.editor-group-container')[gi];
    if (!group) return answer({ ok: false, error: 'group ' + gi + ' gone (re-census)' });
    var tab = group.querySelectorAll('.tab')[ti];
    if (!tab) return answer({ ok: false, error: 'tab ' + ti + ' gone from group ' + gi + ' (re-census)' });
    var label = labelOf(tab);
    var lower = label.toLowerCase();
    if (search && lower.indexOf(search) < 0 && search.indexOf(lower) < 0) {
      return answer({ ok: false, error: 'tab at ' + gi + ':' + ti + ' is now "' + label + '", expected "' + want +
        '" (layout changed, re-census)' });
    }
    press(tab);
    return answer({ ok: true, clicked: label, tid: 'g' + gi + 't' + ti });
  }
  // Guards against a success for a tab nobody named: neither a position nor a label clicks nothing.
  if (search) {
    var tabs = document.querySelectorAll('.tabs-container .tab');
    for (var i = 0; i < tabs.length; i++) {
      var shown = labelOf(tabs[i]);
      var low = shown.toLowerCase();
      if (low && (low.indexOf(search) >= 0 || search.indexOf(low) >= 0)) {
        press(tabs[i]);
        return answer({ ok: true, clicked: shown });
      }
    }
  }
  return answer({ ok: false, error: 'no tab matching label' });
})
