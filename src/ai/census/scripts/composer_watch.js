// A chat web view's composer watch: reports when the chat box gains focus, when a prompt is sent
// (Enter on a non-empty box, or the send button) and the unsent draft once typing pauses.
// Installed once per frame ("already" afterwards); "" in frames without a chat box.
// Called with the record queue of record_queue.js.
(function (records) {
  var href = String(location.href);
  if (!/localhost:\d+\/stable-/.test(href) && href.indexOf('vscode-webview') < 0) return '';
  var box = document.querySelector('div[role="textbox"]') || document.querySelector('[contenteditable]') ||
    document.querySelector('textarea:not([readonly])');
  if (!box) return '';
  if (window.__tdAiWatch) return 'already';
  window.__tdAiWatch = true;
  var idMatch = href.match(/[?&]id=([0-9a-fA-F-]+)/);
  var webviewId = idMatch ? idMatch[1] : '';
  if (!Array.isArray(window.__tdAiThreadsListeners)) window.__tdAiThreadsListeners = [];

  var DRAFT_MS = 1200;
  var DRAFT_MAX = 20000;
  var TITLE_MAX = 60;
  var cut = records.cut;
  var deliver = records.deliver;
  function send(event) {
    deliver({ event: event, webview_id: webviewId, title: cut(document.title, TITLE_MAX), ts: Date.now() });
  }
  function __tdAiThreads_readComposer() {
    if (box.value !== undefined && box.value !== null) return String(box.value);
    if (box.textContent !== undefined && box.textContent !== null) return String(box.textContent);
    return '';
  }

  function __tdAiThreads_onComposerFocus() {
    send('composer_focus');
  }
  function __tdAiThreads_onComposerEnter(e) {
    if (e.key !== 'Enter' || e.shiftKey) return;
    if (__tdAiThreads_readComposer().trim()) send('prompt_submitted');
  }
  window.__tdAiDraftTimer = null;
  window.__tdAiDraftLast = __tdAiThreads_readComposer();
  function __tdAiThreads_onComposerInput() {
    if (window.__tdAiDraftTimer !== null) clearTimeout(window.__tdAiDraftTimer);
    window.__tdAiDraftTimer = setTimeout(function () {
      window.__tdAiDraftTimer = null;
      var text = __tdAiThreads_readComposer();
      if (text === window.__tdAiDraftLast) return;
      window.__tdAiDraftLast = text;
      deliver({
        event: 'composer_draft', webview_id: webviewId, title: cut(document.title, TITLE_MAX),
        draft: cut(text, DRAFT_MAX), ts: Date.now()
      });
    }, DRAFT_MS);
  }
  function __tdAiThreads_onSendButtonClick(e) {
    var button = e.target && e.target.closest ? e.target.closest('button') : null;
    if (!button) return;
    var aria = String(button.getAttribute('aria-label') || '').toLowerCase();
    var cls = typeof button.className === 'string' ? button.className : String(button.getAttribute('class') || '');
    if (aria.indexOf('send') >= 0 || aria.indexOf('submit') >= 0 || cls.indexOf('sendButton') >= 0) {
      send('prompt_submitted');
    }
  }

  box.addEventListener('focusin', __tdAiThreads_onComposerFocus);
  box.addEventListener('keydown', __tdAiThreads_onComposerEnter);
  document.addEventListener('click', __tdAiThreads_onSendButtonClick, true);
  box.addEventListener('input', __tdAiThreads_onComposerInput);

  var owner = 'AI Threads panel';
  window.__tdAiThreadsListeners.push(
    { owner: owner, kind: 'addEventListener', name: '__tdAiThreads_onComposerFocus', target: 'composer (focusin)',
      emits: 'composer_focus' },
    { owner: owner, kind: 'addEventListener', name: '__tdAiThreads_onComposerEnter', target: 'composer (keydown)',
      emits: 'prompt_submitted (non-empty Enter)' },
    { owner: owner, kind: 'addEventListener', name: '__tdAiThreads_onSendButtonClick',
      target: 'document (click, capture)', emits: 'prompt_submitted (send button)' },
    { owner: owner, kind: 'addEventListener', name: '__tdAiThreads_onComposerInput', target: 'composer (input)',
      emits: 'composer_draft (debounced 1.2s)' });
  return 'attached';
})
