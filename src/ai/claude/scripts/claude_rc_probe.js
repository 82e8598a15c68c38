// Read-only: the Remote Control state this chat page shows. Only a Claude chat page answers: one
// with a compose input and Claude's own compose markup (the "Message input" box or the send
// control's permission mode). Any other page, the editor's workbench with its text areas or
// another agent's chat included, answers {"skip": true}, so that it cannot pass for a Claude chat
// without Remote Control and get an active session toggled off. On a Claude chat page the last
// line of the page text that mentions Remote Control decides: on when it says active or connected
// and not off; and the last Remote Control link in the text is reported ("" when there is none).
(function () {
  var claude = document.querySelector('[aria-label="Message input"],[data-permission-mode]');
  if (!claude || !document.querySelector('div[role="textbox"],textarea')) return JSON.stringify({ skip: true });
  var text = (document.body && document.body.innerText) || '';
  var lines = text.match(/.*remote control.*/ig) || [];
  var last = lines.length ? lines[lines.length - 1] : '';
  var off = /disabled|disconnected|turned off|stopped|off\b/i.test(last);
  var on = /active|connected/i.test(last) && !off;
  var links = text.match(/https:\/\/claude\.ai\/code\/session_[A-Za-z0-9_-]+/g) || [];
  return JSON.stringify({ has: lines.length > 0, on: on, off: off, url: links.length ? links[links.length - 1] : '' });
})()
