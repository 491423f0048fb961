#include "platform/page_api.h"

namespace platform {
namespace {

// Runs in the top-level document only, before the page's own scripts. It keeps
// its own references to what it calls so that a page script that replaces
// JSON.stringify or postMessage later cannot read the secret.
constexpr const char* kScript = R"JS((function () {
  'use strict';
  if (window.__OSTRELIN__) return;
  var secret = '__SECRET__';
  var mh = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers['__HANDLER__'];
  if (!mh) return;
  var post = mh.postMessage.bind(mh);
  var stringify = JSON.stringify, parse = JSON.parse;
  var PromiseCtor = Promise;
  var arrayFrom = Array.from;
  function invoke(cmd, args) {
    var a = args === undefined ? null : args, raw = false, msg;
    try {
      if (a instanceof ArrayBuffer) { a = arrayFrom(new Uint8Array(a)); raw = true; }
      else if (ArrayBuffer.isView(a)) { a = arrayFrom(new Uint8Array(a.buffer, a.byteOffset, a.byteLength)); raw = true; }
      msg = stringify({ s: secret, c: String(cmd), a: a, r: raw });
    } catch (e) {
      return PromiseCtor.reject(String(e && e.message || e));
    }
    return post(msg).then(function (reply) {
      var r = parse(reply);
      if (Object.prototype.hasOwnProperty.call(r, 'err')) throw r.err;
      return r.ok;
    });
  }
  var listeners = new Map();
  var nextId = 1;
  function deliver(name, payload) {
    listeners.forEach(function (l) {
      if (l.name !== name) return;
      try { l.handler({ event: name, payload: payload }); } catch (e) { console.error(e); }
    });
  }
  Object.defineProperty(window, '__OSTRELIN_DELIVER__', { value: deliver, writable: false, configurable: false });
  function unlisten(id) { listeners.delete(id); }
  function listen(name, handler) {
    return invoke('plugin:event|listen', { event: String(name) }).then(function () {
      var id = nextId++;
      listeners.set(id, { name: String(name), handler: handler });
      return function () { unlisten(id); };
    });
  }
  function emit(name, payload) {
    return invoke('plugin:event|emit', { event: String(name), payload: payload === undefined ? null : payload });
  }
  function startDragging() { return invoke('plugin:window|start_dragging', {}); }
  var api = {
    core: Object.freeze({ invoke: invoke }),
    event: Object.freeze({ listen: listen, unlisten: unlisten, emit: emit }),
    window: Object.freeze({ startDragging: startDragging })
  };
  Object.defineProperty(window, '__OSTRELIN__', { value: Object.freeze(api), writable: false, configurable: false, enumerable: true });
})();)JS";

void replace_all(std::string& s, const std::string& from, const std::string& to) {
  for (std::size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
}

}  // namespace

std::string page_api_script(const std::string& handler_name, const std::string& secret) {
  std::string s = kScript;
  replace_all(s, "__SECRET__", secret);
  replace_all(s, "__HANDLER__", handler_name);
  return s;
}

}  // namespace platform
