/*
 * Holds the page side of the bridge as one script, which does nothing when it is already installed
 * or the native message handler is absent. A call stores its promise under a fresh id before
 * posting the message, so the answer always finds it. Answers and events return through deliver as
 * arrays: 0 with event and payload, 1 with call id and result, and any other first element with
 * call id and error. A refused post also rejects the promise, but only while its entry is still
 * pending, so each call settles once.
 */
#include "framework/bridge_script.hpp"

namespace pellix {

namespace {

// Listener registration goes through "plugin:event|listen" so that it passes the same
// permission check as every plugin call; the handler is attached when that answer is
// delivered, synchronously, so it sees exactly the events queued after it.
constexpr std::string_view script = R"js((() => {
  if (window.__PELLIX__) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.pellixIpc;
  if (!handler) return;
  const pending = new Map();
  const listeners = new Map();
  let nextCall = 1;
  let nextListener = 1;

  const errorText = (e) => (typeof e === 'string' ? e : String(e && e.message !== undefined ? e.message : e));

  function call(cmd, args, onSuccess) {
    return new Promise((resolve, reject) => {
      const id = nextCall++;
      let text;
      try {
        text = JSON.stringify({ id, cmd: String(cmd), args: args === undefined ? {} : args });
      } catch (e) {
        reject(errorText(e));
        return;
      }
      pending.set(id, { resolve, reject, onSuccess });
      handler.postMessage(text).catch((e) => {
        if (pending.delete(id)) reject(errorText(e));
      });
    });
  }

  // The handlers of an event as they stood when it was dispatched: one added meanwhile waits
  // for the next event, one removed meanwhile is skipped. The list is made again only when the
  // handlers change, not for each of the thousands of events a second.
  const snapshots = new Map();

  function dispatch(event, payload) {
    const handlers = listeners.get(event);
    if (!handlers) return;
    let list = snapshots.get(event);
    if (!list) snapshots.set(event, (list = Array.from(handlers)));
    for (const [id, fn] of list) {
      if (!handlers.has(id)) continue;
      try {
        fn({ event, id, payload });
      } catch (e) {
        console.error(e);
      }
    }
  }

  // The program hands over each batch as one JSON text: data, never code of its own.
  function deliver(batch) {
    for (const item of JSON.parse(batch)) {
      if (item[0] === 0) {
        dispatch(item[1], item[2]);
        continue;
      }
      const entry = pending.get(item[1]);
      if (!entry) continue;
      pending.delete(item[1]);
      if (item[0] === 1) {
        if (entry.onSuccess) entry.onSuccess(item[2]);
        entry.resolve(item[2]);
      } else {
        entry.reject(item[2]);
      }
    }
  }

  function invoke(cmd, args) {
    return call(cmd, args);
  }

  function listen(event, fn) {
    if (typeof fn !== 'function') return Promise.reject('listen needs a handler function');
    const id = nextListener++;
    const name = String(event);
    return call('plugin:event|listen', { event: name, handler: id }, () => {
      let handlers = listeners.get(name);
      if (!handlers) listeners.set(name, (handlers = new Map()));
      handlers.set(id, fn);
      snapshots.delete(name);
    }).then(() => () => {
      const handlers = listeners.get(name);
      if (!handlers || !handlers.delete(id)) return Promise.resolve(null);
      snapshots.delete(name);
      if (handlers.size === 0) listeners.delete(name);
      return call('plugin:event|unlisten', { event: name, eventId: id });
    });
  }

  Object.defineProperty(window, '__PELLIX_IPC__', { value: Object.freeze({ deliver }) });
  Object.defineProperty(window, '__PELLIX__', { value: Object.freeze({ invoke, listen }), enumerable: true });
})();
)js";

}  // namespace

// The view points at a constant, so it stays valid for the whole run. When changing the script,
// keep onSuccess ahead of resolve and outside any then: in the batch [[1,7,1],[0,"tick",5]], call
// 7 being a listen for "tick", the handler must be attached before the loop reaches the second
// item. A then callback would run only after the whole batch, and that event would be lost.
std::string_view bridge_script() { return script; }

}  // namespace pellix
