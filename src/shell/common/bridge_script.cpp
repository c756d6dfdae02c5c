/*
 * Assembles the page's injected script from three raw-string pieces: a head that defines toText
 * and opens `const transport = (`, one transport expression chosen by BridgeTransport, and a tail
 * that calls it with toText. The transports differ only in how messages travel. WebKit replies
 * through the handler's promise and receives events through window.__tolvaneDeliver, while the
 * WebView one matches answers to requests by its own numeric ids. The shared tail keeps a listener
 * set per event name and holds the last unheard event per name until someone listens. It also
 * turns a left press on a drag-region element into a drag message.
 */
#include "shell/common/bridge.h"

namespace tolvane::shell {

namespace {

// Each transport is an expression giving (toText) => ({ send, drag, onEvent }):
// send(request) resolves with the command's answer or rejects with its text; onEvent
// registers the one function events go to.
constexpr const char* k_webkit_transport = R"JS((toText) => {
  const handlers = window.webkit.messageHandlers;
  const invokeHandler = handlers.tolvaneInvoke;
  const windowHandler = handlers.tolvaneWindow;
  let onEvent = () => {};
  Object.defineProperty(window, "__tolvaneDeliver", {
    value: (event, payloadText) => {
      let payload;
      try { payload = JSON.parse(payloadText); } catch { return; }
      onEvent(String(event), payload);
    },
  });
  return {
    send: (request) => {
      let message;
      try { message = JSON.stringify(request); } catch (e) { return Promise.reject(toText(e)); }
      return invokeHandler.postMessage(message).then((answer) => JSON.parse(answer), (e) => { throw toText(e); });
    },
    drag: () => windowHandler.postMessage("drag"),
    onEvent: (fn) => { onEvent = fn; },
  };
})JS";

// Answers and events both arrive on the message event as parsed objects. An object with a string
// event goes to onEvent. Otherwise pending maps each request id to its promise callbacks, so an
// answer with an unknown id, or a second answer for the same id, is dropped. nextId starts at 1,
// and a missing ok resolves with null.
constexpr const char* k_webview_transport = R"JS((toText) => {
  const webview = window.chrome.webview;
  const pending = new Map();
  let nextId = 1;
  let onEvent = () => {};
  webview.addEventListener("message", (e) => {
    const m = e.data;
    if (!m || typeof m !== "object") return;
    if (typeof m.event === "string") { onEvent(m.event, m.payload); return; }
    const waiting = pending.get(m.id);
    if (!waiting) return;
    pending.delete(m.id);
    if (typeof m.error === "string") waiting.reject(m.error);
    else waiting.resolve(m.ok === undefined ? null : m.ok);
  });
  return {
    send: (request) => new Promise((resolve, reject) => {
      const id = nextId++;
      try {
        const message = JSON.stringify({ id, ...request });
        pending.set(id, { resolve, reject });
        webview.postMessage(message);
      } catch (e) {
        pending.delete(id);
        reject(toText(e));
      }
    }),
    drag: () => webview.postMessage(JSON.stringify({ window: "drag" })),
    onEvent: (fn) => { onEvent = fn; },
  };
})JS";

// Left open after `(` so that the transport expression completes `const transport = (...)`; the
// tail closes it.
constexpr const char* k_body_head = R"JS((() => {
  "use strict";
  const toText = (e) => (typeof e === "string" ? e : e && typeof e.message === "string" ? e.message : String(e));
  const transport = ()JS";

// Starts with `)(toText)`, which closes the head's parenthesis and calls the chosen transport.
// Delivery loops over a copy of each set ([...set]), so a handler that unsubscribes during
// delivery does not disturb the loop.
constexpr const char* k_body_tail = R"JS()(toText);
  const listeners = new Map();
  // The last event of each name that came while nobody listened for it: the shell may
  // send one (the close request to a page built for it) before the page's script has run.
  const unheard = new Map();

  // Resolves with the command's JSON answer, rejects with its text.
  const invoke = (cmd, args) =>
    transport.send(args === undefined ? { cmd: String(cmd) } : { cmd: String(cmd), args });

  // Resolves with a function that stops listening.
  const listen = (event, handler) => {
    if (typeof handler !== "function") return Promise.reject("handler must be a function");
    const name = String(event);
    if (!listeners.has(name)) listeners.set(name, new Set());
    listeners.get(name).add(handler);
    if (unheard.has(name)) {
      const payload = unheard.get(name);
      unheard.delete(name);
      // After the caller has its answer, as an event that just came would be.
      setTimeout(() => {
        try { handler(payload); } catch (e) { console.error(e); }
      }, 0);
    }
    return Promise.resolve(() => { listeners.get(name)?.delete(handler); });
  };

  transport.onEvent((event, payload) => {
    const set = listeners.get(event);
    if (!set || set.size === 0) {
      unheard.set(event, payload);
      return;
    }
    for (const handler of [...set]) {
      try { handler(payload); } catch (e) { console.error(e); }
    }
  });

  Object.defineProperty(window, "tolvaneShell", { value: Object.freeze({ invoke, listen }) });

  // Pressing an element that itself carries the drag-region marker moves the window.
  window.addEventListener("mousedown", (e) => {
    if (e.button !== 0 || e.detail > 1) return;
    if (!(e.target instanceof Element) || !e.target.hasAttribute("data-drag-region")) return;
    e.preventDefault();
    transport.drag();
  }, true);
})();
)JS";

}  // namespace

std::string bridge_script(BridgeTransport transport) {
    // The pieces only parse in this order: head, transport, tail.
    std::string s = k_body_head;
    s += transport == BridgeTransport::webkit ? k_webkit_transport : k_webview_transport;
    s += k_body_tail;
    return s;
}

}  // namespace tolvane::shell
