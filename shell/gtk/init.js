// Injected by the window program at the start of every page (top frame only).
// Defines the page's private bridge to the shell; ui/src/platform/host.ts is
// its only user. The text of this file is hashed into the page's policy, so it
// must not vary at run time.
(function () {
  "use strict";
  if (window.__TESSARY_SHELL__) return;
  var channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tessary;
  var callbacks = new Map();
  var nextCallback = 1;

  // The shell answers only the calls of this page's own frame: this script
  // runs there first, asks for the page's key before anything else can, and
  // sends it with every call.
  // Answers arrive as the result's JSON text, a string, or, for a failure,
  // as an array holding the JSON string of the failure text. The page parses
  // them itself (no script literals).
  function answer(reply) {
    if (typeof reply === "string") return reply.length ? JSON.parse(reply) : null;
    throw JSON.parse(reply[0]);
  }

  var key = channel ? channel.postMessage({ hello: true }).then(answer) : null;
  if (key) key.catch(function () {});  // each call reports a refusal itself

  function invoke(cmd, args) {
    if (!channel) return Promise.reject("the shell's command channel is not available");
    var text;
    try {
      text = JSON.stringify(args === undefined ? {} : args);
    } catch (err) {
      return Promise.reject("arguments of " + cmd + " are not JSON: " + String(err));
    }
    return key.then(function (k) {
      return channel.postMessage({ cmd: String(cmd), args: text, key: k });
    }).then(answer, function (err) {
      throw typeof err === "string" ? err : String(err && err.message ? err.message : err);
    });
  }

  function registerCallback(fn) {
    var id = nextCallback++;
    callbacks.set(id, fn);
    return id;
  }

  function unregisterCallback(id) {
    callbacks.delete(id);
  }

  // Called by the shell for each event a listener of this page asked for.
  function deliver(handlerIds, event, payloadText) {
    var payload = null;
    try {
      payload = payloadText.length ? JSON.parse(payloadText) : null;
    } catch (err) {
      console.error("event " + event + " carried no JSON payload", err);
      return;
    }
    for (var i = 0; i < handlerIds.length; i++) {
      var fn = callbacks.get(handlerIds[i]);
      if (fn) {
        try {
          fn({ event: event, payload: payload });
        } catch (err) {
          console.error("listener of " + event + " failed", err);
        }
      }
    }
  }

  Object.defineProperty(window, "__TESSARY_SHELL__", {
    value: Object.freeze({
      invoke: invoke,
      registerCallback: registerCallback,
      unregisterCallback: unregisterCallback,
      deliver: deliver,
    }),
    writable: false,
    configurable: false,
  });
})();
