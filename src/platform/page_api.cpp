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
  var fromCharCode = String.fromCharCode, toBase64 = window.btoa.bind(window), fromBase64 = window.atob.bind(window);
  var hasOwnProperty = Object.prototype.hasOwnProperty;
  function hasOwn(o, k) { return hasOwnProperty.call(o, k); }
  // Long arrays of byte values travel packed as base64 beside the arguments;
  // the shell sees the same array of numbers.
  function isBytes(v) {
    if (!Array.isArray(v) || v.length < 1024) return false;
    for (var i = 0; i < v.length; i++) {
      var x = v[i];
      if (typeof x !== 'number' || x < 0 || x > 255 || Math.floor(x) !== x) return false;
    }
    return true;
  }
  function pack(v) {
    var u = new Uint8Array(v), parts = [];
    for (var i = 0; i < u.length; i += 8192) parts.push(fromCharCode.apply(null, u.subarray(i, i + 8192)));
    return toBase64(parts.join(''));
  }
  function unpack(text) {
    var s = fromBase64(text), u = new Uint8Array(s.length);
    for (var i = 0; i < s.length; i++) u[i] = s.charCodeAt(i);
    return arrayFrom(u);
  }
  function invoke(cmd, args) {
    var a = args === undefined ? null : args, raw = false, packed = null, msg;
    try {
      if (a instanceof ArrayBuffer) { a = arrayFrom(new Uint8Array(a)); raw = true; }
      else if (ArrayBuffer.isView(a)) { a = arrayFrom(new Uint8Array(a.buffer, a.byteOffset, a.byteLength)); raw = true; }
      else if (a && typeof a === 'object' && !Array.isArray(a)) {
        var rest = null;
        for (var k in a) {
          if (!hasOwn(a, k) || !isBytes(a[k])) continue;
          if (!packed) { packed = {}; rest = {}; for (var k2 in a) if (hasOwn(a, k2)) rest[k2] = a[k2]; }
          packed[k] = pack(a[k]);
          delete rest[k];
        }
        if (packed) a = rest;
      }
      msg = stringify(packed ? { s: secret, c: String(cmd), a: a, r: raw, b: packed } : { s: secret, c: String(cmd), a: a, r: raw });
    } catch (e) {
      return PromiseCtor.reject(String(e && e.message || e));
    }
    return post(msg).then(function (reply) {
      var r = parse(reply);
      if (hasOwn(r, 'err')) throw r.err;
      if (hasOwn(r, 'okb')) return unpack(r.okb);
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
