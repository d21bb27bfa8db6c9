// The shell's page-side core: defines window.__ZZ_INTERNALS__ over the script message handler.
// Runs at document start in the main frame, before any script of the page.
(function () {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, '__ZZ_INTERNALS__')) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var port = handlers && handlers.__zz_ipc__;
  // Bound now, before any script of the page runs, so the key below never passes through
  // anything the page could have replaced.
  var post = port ? port.postMessage.bind(port) : null;
  var meta = { label: /*__ZZ_LABEL__*/'' };
  // This page load's key: the shell takes a message as our page's only when it carries it.
  // Frames and pages of other origins are never given it.
  var key = /*__ZZ_KEY__*/'';
  var callbacks = new Map();
  var nextCallback = 1;
  // Calls waiting for their answer, by number: the shell answers at once in the message's
  // reply, or later through settle().
  var calls = new Map();
  var nextCall = 1;

  function toText(e) {
    if (typeof e === 'string') return e;
    if (e && typeof e.message === 'string') return e.message;
    return String(e);
  }

  function bytesToBase64(view) {
    var bytes = new Uint8Array(view.buffer || view, view.byteOffset || 0, view.byteLength);
    var s = '';
    for (var i = 0; i < bytes.length; i += 0x8000) {
      s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return btoa(s);
  }

  function finish(call, text) {
    var envelope;
    try { envelope = JSON.parse(text); } catch (e) { call.reject('Malformed reply to ' + call.cmd); return; }
    if (envelope && envelope.ok === true) call.resolve(envelope.value === undefined ? null : envelope.value);
    else call.reject(envelope && typeof envelope.error === 'string' ? envelope.error : 'Unknown error');
  }

  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      if (!post) { reject('IPC is not available in this page'); return; }
      if (typeof cmd !== 'string') { reject('The command name must be a text'); return; }
      var id = nextCall++;
      var message = { cmd: cmd, key: key, call: String(id) };
      try {
        if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
          message.bytes = bytesToBase64(args);
        } else {
          message.args = JSON.stringify(args === undefined ? {} : args);
        }
      } catch (e) {
        reject('The arguments of ' + cmd + ' cannot be sent: ' + toText(e));
        return;
      }
      calls.set(id, { cmd: cmd, resolve: resolve, reject: reject });
      post(message).then(function (reply) {
        // No text: the answer comes later, through settle().
        if (typeof reply !== 'string') return;
        var call = calls.get(id);
        if (!call) return;
        calls.delete(id);
        finish(call, reply);
      }, function (e) {
        if (calls.delete(id)) reject(toText(e));
      });
    });
  }

  // Called by the shell with the answer to call `id` of the document whose key is `k`.
  function settle(id, k, text) {
    if (k !== key) return;
    var call = calls.get(id);
    if (!call) return;
    calls.delete(id);
    finish(call, text);
  }

  function transformCallback(fn, once) {
    var id = nextCallback++;
    callbacks.set(id, { fn: fn, once: !!once });
    return id;
  }

  function unregisterCallback(id) { callbacks.delete(id); }

  function runCallback(id, payload) {
    var entry = callbacks.get(id);
    if (!entry) return;
    if (entry.once) callbacks.delete(id);
    try { entry.fn(payload); } catch (e) { console.error('callback ' + id + ' failed:', e); }
  }

  var internals = {
    invoke: invoke,
    transformCallback: transformCallback,
    unregisterCallback: unregisterCallback,
    runCallback: runCallback,
    settle: settle,
    metadata: Object.freeze({
      currentWindow: Object.freeze({ label: meta.label }),
      currentWebview: Object.freeze({ label: meta.label })
    })
  };
  Object.defineProperty(window, '__ZZ_INTERNALS__', {
    value: Object.freeze(internals), writable: false, configurable: false, enumerable: false
  });

  // The high-level global object of the shell; the page itself uses its own front-end module.
  var zz = {
    core: { invoke: invoke, transformCallback: transformCallback },
    event: {
      listen: function (event, fn) {
        var handler = transformCallback(fn);
        return invoke('plugin:event|listen', { event: event, target: { kind: 'Any' }, handler: handler })
          .then(function (eventId) {
            return function () {
              unregisterCallback(handler);
              return invoke('plugin:event|unlisten', { event: event, eventId: eventId });
            };
          });
      },
      emit: function (event, payload) { return invoke('plugin:event|emit', { event: event, payload: payload }); }
    },
    app: {
      getVersion: function () { return invoke('plugin:app|version'); },
      getName: function () { return invoke('plugin:app|name'); }
    },
    window: {
      hide: function () { return invoke('plugin:window|hide', { label: meta.label }); },
      startDragging: function () { return invoke('plugin:window|start_dragging', { label: meta.label }); }
    }
  };
  Object.defineProperty(window, '__ZZ__', { value: zz, writable: false, configurable: false });

  // Elements marked as drag regions move the window; a double click asks for the maximize toggle.
  document.addEventListener('mousedown', function (e) {
    if (e.button !== 0 || !(e.target instanceof Element)) return;
    var region = e.target.closest('[data-zz-drag-region]');
    if (!region) return;
    if (e.detail === 2) invoke('plugin:window|internal_toggle_maximize', { label: meta.label }).catch(function () {});
    else invoke('plugin:window|start_dragging', { label: meta.label }).catch(function () {});
  }, true);
})();
