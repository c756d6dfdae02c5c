// The script object the page talks through, injected before any page script runs.
namespace tolvane::shell {

// Returns one fixed script for WebKit only. It defines window.tolvaneShell and
// window.__tolvaneDeliver directly against the tolvaneInvoke and tolvaneWindow handlers, with no
// separate transport layer.
const char* bridge_script() {
    // deliver drops an event when no listener set exists for its name, and parses the payload text
    // only after that check, so an event sent before any listen call is lost. An invoke whose
    // arguments cannot be stringified rejects with the error's text instead of throwing. Answers
    // arrive as JSON text and are parsed, and a failed reply rejects with its text.
    return R"JS((() => {
  "use strict";
  const handlers = window.webkit.messageHandlers;
  const invokeHandler = handlers.tolvaneInvoke;
  const windowHandler = handlers.tolvaneWindow;
  const listeners = new Map();
  const toText = (e) => (typeof e === "string" ? e : e && typeof e.message === "string" ? e.message : String(e));

  // Resolves with the command's JSON answer, rejects with its text.
  const invoke = (cmd, args) => {
    let message;
    try {
      message = JSON.stringify(args === undefined ? { cmd: String(cmd) } : { cmd: String(cmd), args });
    } catch (e) {
      return Promise.reject(toText(e));
    }
    return invokeHandler.postMessage(message).then(
      (answer) => JSON.parse(answer),
      (e) => { throw toText(e); });
  };

  // Resolves with a function that stops listening.
  const listen = (event, handler) => {
    if (typeof handler !== "function") return Promise.reject("handler must be a function");
    const name = String(event);
    if (!listeners.has(name)) listeners.set(name, new Set());
    listeners.get(name).add(handler);
    return Promise.resolve(() => { listeners.get(name)?.delete(handler); });
  };

  const deliver = (event, payloadText) => {
    const set = listeners.get(event);
    if (!set) return;
    let payload;
    try { payload = JSON.parse(payloadText); } catch { return; }
    for (const handler of [...set]) {
      try { handler(payload); } catch (e) { console.error(e); }
    }
  };

  Object.defineProperty(window, "tolvaneShell", { value: Object.freeze({ invoke, listen }) });
  Object.defineProperty(window, "__tolvaneDeliver", { value: deliver });

  // Pressing an element that itself carries the drag-region marker moves the window.
  window.addEventListener("mousedown", (e) => {
    if (e.button !== 0 || e.detail > 1) return;
    if (!(e.target instanceof Element) || !e.target.hasAttribute("data-drag-region")) return;
    e.preventDefault();
    windowHandler.postMessage("drag");
  }, true);
})();
)JS";
}

}  // namespace tolvane::shell
