// The page-side global window.__OSTRELIN__ (core.invoke, event.listen/unlisten/emit,
// window.startDragging), injected into the top-level document of every page of
// every window, before the page's own scripts.
//
// The shell's message handler is not in the page's world: calls go to the relay
// (page_relay.js) in the shell's private world of the same document, as events
// of a channel whose name only the two scripts know, and the relay posts them on.
// Frames get neither script, so nothing a frame does reaches the shell.
//
// The window's key proves to the shell that a call came from here. No function
// the page can reach or replace ever sees it, nor the channel's name or the
// upload key: everything this script calls later was taken at injection, the
// envelope holding the key is assembled by hand from primitive strings (a toJSON
// or a setter that the page puts on a prototype sees only the page's own data),
// and the events' options are objects without a prototype.
(function () {
  'use strict';
  if (window.__OSTRELIN__) return;
  var key = '__KEY__';
  var CHANNEL = '__CHANNEL__', UPLOAD_KEY = '__UPLOAD_KEY__';
  var MAX_TEXT = __MAX_TEXT__, MAX_PACKED = __MAX_PACKED__;
  var doc = window.document, CustomEventCtor = window.CustomEvent, EventTargetProto = window.EventTarget && EventTarget.prototype;
  if (!doc || !CustomEventCtor || !EventTargetProto) return;
  var dispatchEvent = EventTargetProto.dispatchEvent, addListener = EventTargetProto.addEventListener;
  var removeListener = EventTargetProto.removeEventListener;
  var detailOf = Object.getOwnPropertyDescriptor(CustomEventCtor.prototype, 'detail').get;
  var createObject = Object.create;
  var stringify = JSON.stringify, parse = JSON.parse;
  var PromiseCtor = Promise, MapCtor = Map, StringCtor = String, ArrayCtor = Array, U8 = Uint8Array;
  var ArrayBufferCtor = ArrayBuffer, isView = ArrayBuffer.isView, isArray = Array.isArray, arrayFrom = Array.from;
  var apply = Reflect.apply, defineProperty = Object.defineProperty;
  var fromCharCode = String.fromCharCode, charCodeAt = String.prototype.charCodeAt, join = Array.prototype.join;
  var subarray = U8.prototype.subarray, setBytes = U8.prototype.set;
  var hasOwnProperty = Object.prototype.hasOwnProperty;
  var promiseAll = Promise.all.bind(Promise);
  var fetchFn = typeof window.fetch === 'function' ? window.fetch.bind(window) : null;
  var getRandomValues = window.crypto && window.crypto.getRandomValues ? window.crypto.getRandomValues.bind(window.crypto) : null;
  var UPLOAD = '__UPLOAD__', HEX = '0123456789abcdef';
  // Phase marks for the bench, in a test build launched to time its calls; nothing otherwise.
  var perf = window.performance, markFn = __MARKS__ && perf && perf.mark ? perf.mark.bind(perf) : null;
  function mark(phase) { if (markFn) markFn('ostrelin-ipc:' + phase); }
  if (!getRandomValues || !UPLOAD || !UPLOAD_KEY) fetchFn = null;
  function hasOwn(o, k) { return apply(hasOwnProperty, o, [k]); }
  function reject(text) { return PromiseCtor.reject(text); }
  function put(array, index, value) {
    defineProperty(array, index, { value: value, writable: true, enumerable: true, configurable: true });
  }

  // A long array of byte values as bytes, after room for the upload's header, or
  // null when it is anything else.
  function asBytes(v) {
    if (!isArray(v) || v.length < 1024) return null;
    var n = v.length, u = new U8(HEADER + n);
    for (var i = 0; i < n; i++) {
      var x = v[i];
      if ((x | 0) !== x || x < 0 || x > 255) return null;
      u[HEADER + i] = x;
    }
    return u;
  }
  // The bytes after the header as a string of characters U+0000..U+00FF, one per byte.
  function pack(u) {
    var parts = [];
    for (var i = HEADER, n = 0; i < u.length; i += 8192, n++) put(parts, n, apply(fromCharCode, null, apply(subarray, u, [i, i + 8192])));
    return apply(join, parts, ['']);
  }
  function unpack(s) {
    var n = s.length - 1, out = new ArrayCtor(n);
    for (var i = 0; i < n; i++) out[i] = s.charCodeAt(i + 1);
    return out;
  }
  function answer(reply) {
    mark('answered');
    if (typeof reply !== 'string') throw 'IPC answer unreadable';
    if (reply.charCodeAt(0) === 66) return unpack(reply);  // "B": bytes
    var r = parse(reply);
    if (hasOwn(r, 'err')) throw r.err;
    return r.ok;
  }

  // Byte arrays go ahead of their call to the shell's scheme, as they are, under
  // a token that only this call names; a page that cannot upload packs them instead.
  // Each upload begins with the window's upload key, which frames do not have, and
  // this document's own name, so that the shell counts it against this document.
  function token() {
    var r = new U8(16), t = '';
    getRandomValues(r);
    for (var i = 0; i < 16; i++) t += HEX[r[i] >> 4] + HEX[r[i] & 15];
    return t;
  }
  var HEADER = 64, HEAD = new U8(HEADER);
  if (getRandomValues) {
    var head = UPLOAD_KEY + token();
    for (var h = 0; h < HEADER; h++) HEAD[h] = apply(charCodeAt, head, [h]);
  }
  function upload(t, bytes) {
    apply(setBytes, bytes, [HEAD, 0]);
    return fetchFn(UPLOAD + t, { method: 'POST', body: bytes, mode: 'no-cors', credentials: 'omit', cache: 'no-store' });
  }
  function quoted(list) {
    var out = '[';
    for (var i = 0; i < list.length; i++) out += (i ? ',' : '') + stringify(list[i]);
    return out + ']';
  }
  // The relay answers each call by an event of its own. Until the relay has said it
  // is there (the two scripts start in either order), calls wait for it.
  var UNAVAILABLE = '{"err":"IPC unavailable: the shell\'s relay is not in this page"}';
  var nextCall = 1, waiting = [], ready = false;
  function event(type, detail) {
    var options = createObject(null);
    options.detail = detail;
    options.cancelable = true;
    return new CustomEventCtor(CHANNEL + type, options);
  }
  // True when the relay took the message (it cancels what it takes).
  function toRelay(message, id) {
    if (typeof message === 'string') {
      apply(dispatchEvent, doc, [event(':part', message)]);
    } else {
      for (var i = 0; i < message.length; i++) apply(dispatchEvent, doc, [event(':part', message[i])]);
    }
    return !apply(dispatchEvent, doc, [event(':send', id)]);
  }
  function post(message) {
    return new PromiseCtor(function (resolve) {
      var id = nextCall++, type = CHANNEL + ':' + id;
      function answered(e) {
        apply(removeListener, doc, [type, answered]);
        resolve(apply(detailOf, e, []));
      }
      function unheard() {
        apply(removeListener, doc, [type, answered]);
        resolve(UNAVAILABLE);
      }
      apply(addListener, doc, [type, answered]);
      if (toRelay(message, id)) {
        ready = true;
      } else if (ready) {
        unheard();
      } else {
        put(waiting, waiting.length, function () { if (!toRelay(message, id)) unheard(); });
      }
    });
  }
  apply(addListener, doc, [CHANNEL + ':ready', function () {
    if (ready) return;
    ready = true;
    var queued = waiting;
    waiting = [];
    for (var i = 0; i < queued.length; i++) queued[i]();
  }]);
  function send(message) { return post(message).then(answer); }

  function invoke(cmd, args) {
    var a = args === undefined ? null : args, raw = false, names = [], arrays = [], size = 0, text;
    try {
      if (a instanceof ArrayBufferCtor) { a = apply(arrayFrom, ArrayCtor, [new U8(a)]); raw = true; }
      else if (isView(a)) { a = apply(arrayFrom, ArrayCtor, [new U8(a.buffer, a.byteOffset, a.byteLength)]); raw = true; }
      else if (a && typeof a === 'object' && !isArray(a)) {
        var rest = null;
        for (var k in a) {
          if (!hasOwn(a, k)) continue;
          var bytes = asBytes(a[k]);
          if (!bytes) continue;
          if (!rest) { rest = {}; for (var k2 in a) if (hasOwn(a, k2)) rest[k2] = a[k2]; }
          put(names, names.length, StringCtor(k));
          put(arrays, arrays.length, bytes);
          size += bytes.length - HEADER;
          delete rest[k];
        }
        if (rest) a = rest;
      }
      var argsText = stringify(a);
      if (typeof argsText !== 'string') argsText = 'null';
      text = '{"s":"' + key + '","c":' + stringify(StringCtor(cmd)) + ',"a":' + argsText + ',"r":' + (raw ? 'true' : 'false');
      // The shell would refuse it too; this way the message never leaves the page.
      if (text.length > MAX_TEXT) return reject('IPC refused: unreadable message (larger than ' + MAX_TEXT + ' bytes)');
      if (size > MAX_PACKED) return reject('IPC refused: unreadable message (packed bytes larger than ' + MAX_PACKED + ' bytes)');
    } catch (e) {
      return reject(StringCtor(e && e.message || e));
    }
    mark('bytes');
    if (!names.length) return send(text + '}');
    text += ',"b":' + quoted(names);
    function packed() {
      var message = [text + '}'];
      for (var j = 0; j < arrays.length; j++) put(message, j + 1, pack(arrays[j]));
      return send(message);
    }
    if (!fetchFn) return packed();
    var tokens = [], uploads = [];
    try {
      for (var j = 0; j < arrays.length; j++) {
        put(tokens, j, token());
        put(uploads, j, upload(tokens[j], arrays[j]));
      }
    } catch (e) {
      return packed();
    }
    return promiseAll(uploads).then(function () { mark('uploaded'); return send(text + ',"u":' + quoted(tokens) + '}'); }, packed);
  }

  var listeners = new MapCtor();
  var nextId = 1;
  function deliver(name, payload) {
    listeners.forEach(function (l) {
      if (l.name !== name) return;
      try { l.handler({ event: name, payload: payload }); } catch (e) { console.error(e); }
    });
  }
  defineProperty(window, '__OSTRELIN_DELIVER__', { value: deliver, writable: false, configurable: false });
  function unlisten(id) { listeners.delete(id); }
  function listen(name, handler) {
    return invoke('plugin:event|listen', { event: StringCtor(name) }).then(function () {
      var id = nextId++;
      listeners.set(id, { name: StringCtor(name), handler: handler });
      return function () { unlisten(id); };
    });
  }
  function emit(name, payload) {
    return invoke('plugin:event|emit', { event: StringCtor(name), payload: payload === undefined ? null : payload });
  }
  function startDragging() { return invoke('plugin:window|start_dragging', {}); }
  var api = {
    core: Object.freeze({ invoke: invoke }),
    event: Object.freeze({ listen: listen, unlisten: unlisten, emit: emit }),
    window: Object.freeze({ startDragging: startDragging })
  };
  defineProperty(window, '__OSTRELIN__', { value: Object.freeze(api), writable: false, configurable: false, enumerable: true });
})();
