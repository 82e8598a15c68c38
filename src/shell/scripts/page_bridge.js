// The page bridge of the application shell, injected at document start into the top frame of
// every web view. It installs window.__TD_BRIDGE__ only in pages of our own origins:
//
//   invoke(command, args)          -> Promise of the command's JSON answer; rejects with a text
//   listen(event, handler)         -> Promise of a function that stops listening
//   once(event, handler)           -> the same, for the first event only
//   emit(event, payload)           -> to native listeners and every window
//   emitTo(label, event, payload)  -> to native listeners and one window
//   windowLabel, webviewLabel      -> this page's labels
//   window.<operation>(args)       -> operations on this page's own window
//
// Handlers receive {event, payload, id, source}. Calls carry a per-view token that only this
// script knows, so frames of other origins cannot call native commands. The configuration comes
// in as the one argument.
(function (config) {
  'use strict';
  try {
    if (window.top !== window) return;
    const origin = location.protocol + '//' + location.host;
    if (config.origins.indexOf(origin) < 0) return;
    const channel = window.webkit && window.webkit.messageHandlers &&
        window.webkit.messageHandlers[config.handler];
    if (!channel || window.__TD_BRIDGE__) return;

    const errorText = (error) => {
      if (typeof error === 'string') return error;
      if (error && typeof error.message === 'string') return error.message;
      return String(error);
    };

    function invoke(command, args) {
      let message;
      try {
        message = JSON.stringify({
          token: config.token,
          cmd: String(command),
          args: args === undefined || args === null ? {} : args,
        });
      } catch (error) {
        return Promise.reject(errorText(error));
      }
      return channel.postMessage(message).then(
          (text) => (typeof text === 'string' && text !== '' ? JSON.parse(text) : null),
          (error) => { throw errorText(error); });
    }

    const listeners = new Map();  // event -> Map(id -> handler)
    let nextId = 1;

    function unlisten(event, id) {
      const set = listeners.get(event);
      if (set) {
        set.delete(id);
        if (set.size === 0) listeners.delete(event);
      }
    }

    function listen(event, handler) {
      const name = String(event);
      const id = nextId++;
      if (!listeners.has(name)) listeners.set(name, new Map());
      listeners.get(name).set(id, handler);
      return Promise.resolve(() => unlisten(name, id));
    }

    function once(event, handler) {
      const name = String(event);
      const id = nextId++;
      if (!listeners.has(name)) listeners.set(name, new Map());
      listeners.get(name).set(id, (record) => {
        unlisten(name, id);
        handler(record);
      });
      return Promise.resolve(() => unlisten(name, id));
    }

    function dispatch(event, payload, source) {
      const set = listeners.get(event);
      if (!set) return;
      for (const [id, handler] of Array.from(set.entries())) {
        try {
          handler({event, payload, id, source});
        } catch (error) {
          console.error('[bridge] listener of ' + event + ' failed:', error);
        }
      }
    }

    const windowOperations = {};
    for (const op of config.windowOperations) {
      const name = op.replace(/_([a-z])/g, (m, c) => c.toUpperCase());
      windowOperations[name] = (args) => invoke('shell:window|' + op, args);
    }

    const bridge = Object.freeze({
      invoke,
      listen,
      once,
      emit: (event, payload) => invoke('shell:event|emit', {event: String(event), payload: payload === undefined ? null : payload}),
      emitTo: (label, event, payload) => invoke('shell:event|emit_to', {
        target: String(label), event: String(event), payload: payload === undefined ? null : payload}),
      windowLabel: config.windowLabel,
      webviewLabel: config.webviewLabel,
      window: Object.freeze(windowOperations),
      __dispatch: dispatch,
    });
    Object.defineProperty(window, '__TD_BRIDGE__', {value: bridge, enumerable: false, configurable: false, writable: false});
  } catch (error) {
    // A page without the bridge works as it does outside the shell.
  }
})
