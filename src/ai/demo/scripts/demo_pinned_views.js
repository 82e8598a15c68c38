// Pins or unpins Search, Source Control and Run and Debug in the editor's stored activity-bar
// state (the workbench reads it when it loads). Answers, as JSON text, {"wrote", "changed",
// "pinned"} or {"err"}.
function (args) {
  var KEY = 'workbench.activity.pinnedViewlets2';
  var VIEWS = ['workbench.view.search', 'workbench.view.scm', 'workbench.view.debug'];
  return new Promise(function (resolve) {
    var answered = false;
    function answer(value) {
      if (answered) return;
      answered = true;
      resolve(JSON.stringify(value));
    }
    var open;
    try {
      open = indexedDB.open('vscode-web-state-db-global');
    } catch (e) {
      answer({ err: 'indexedDB: ' + e });
      return;
    }
    // No such database yet: creating an empty one here would leave the editor a store without its
    // table, so the creation is undone and there is nothing to change.
    open.onupgradeneeded = function () {
      try { open.transaction.abort(); } catch (e) { /* already ending */ }
      answer({ err: 'no pinnedViewlets2' });
    };
    open.onerror = function () {
      answer({ err: 'indexedDB: ' + (open.error ? open.error.message : 'open failed') });
    };
    open.onsuccess = function () {
      var db = open.result;
      var tx;
      try {
        tx = db.transaction('ItemTable', 'readwrite');
      } catch (e) {
        db.close();
        answer({ err: 'no pinnedViewlets2' });
        return;
      }
      var store = tx.objectStore('ItemTable');
      var changed = [];
      var wrote = false;
      tx.oncomplete = function () {
        db.close();
        if (wrote) answer({ wrote: true, changed: changed, pinned: args.pinned });
      };
      tx.onabort = tx.onerror = function () {
        db.close();
        answer(wrote ? { wrote: false, changed: changed, pinned: args.pinned }
                     : { err: 'indexedDB: ' + (tx.error ? tx.error.message : 'transaction failed') });
      };
      var read = store.get(KEY);
      read.onsuccess = function () {
        var raw = read.result;
        if (raw === undefined || raw === null) {
          answer({ err: 'no pinnedViewlets2' });
          return;
        }
        var list;
        try {
          list = JSON.parse(raw);
        } catch (e) {
          answer({ err: 'pinnedViewlets2 is not JSON' });
          return;
        }
        if (!Array.isArray(list)) {
          answer({ err: 'pinnedViewlets2 is not a list' });
          return;
        }
        list.forEach(function (entry) {
          if (entry && VIEWS.indexOf(entry.id) >= 0 && entry.pinned !== args.pinned) {
            entry.pinned = args.pinned;
            changed.push(entry.id);
          }
        });
        wrote = true;
        store.put(JSON.stringify(list), KEY);
      };
    };
  });
}
