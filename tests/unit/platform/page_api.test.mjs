// The page-side scripts of the desktop layer, run under Node: the page's script
// and the relay in two worlds over one document, as WebKit keeps them, with a
// fake message handler in the relay's world only. How calls are written (the key,
// packed byte arrays, uploads, size caps), how answers are read, what the relay
// lets through, and that nothing the page can hook ever sees a secret.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import vm from "node:vm";

const SRC = join(dirname(fileURLToPath(import.meta.url)), "..", "..", "..", "src", "platform");
const SCRIPT = readFileSync(join(SRC, "page_api.js"), "utf8");
const RELAY = readFileSync(join(SRC, "page_relay.js"), "utf8");
const KEY = "k3y0123456789abcdef0123456789abcdef0123456789abcd";
const CHANNEL = "c4a77e1f0123456789abcdef01234567";
const UPLOAD_KEY = "u9104d0123456789abcdef0123456789";

// What each world gets: its own Event, CustomEvent and EventTarget (internals in
// private fields, out of reach of the page's hooks) over the one document whose
// listeners `shared` keeps. A listener sees an event as its own world makes it.
const WORLD = `(function (shared) {
  'use strict';
  const S = String;
  class Event {
    #type; #bubbles; #cancelable; #composed; #prevented = false; #onPrevent = null;
    // Every member of the options, as WebIDL reads a dictionary.
    constructor(type, init) {
      this.#type = S(type);
      this.#bubbles = !!(init && init.bubbles);
      this.#cancelable = !!(init && init.cancelable);
      this.#composed = !!(init && init.composed);
    }
    get type() { return this.#type; }
    get cancelable() { return this.#cancelable; }
    get defaultPrevented() { return this.#prevented; }
    preventDefault() {
      if (!this.#cancelable) return;
      this.#prevented = true;
      if (this.#onPrevent) this.#onPrevent();
    }
    static internals(e) { return { type: e.#type, cancelable: e.#cancelable }; }
    static watch(e, fn) { e.#onPrevent = fn; }
  }
  class CustomEvent extends Event {
    #detail;
    constructor(type, init) { super(type, init); this.#detail = init && init.detail !== undefined ? init.detail : null; }
    get detail() { return this.#detail; }
    static detailOf(e) { return #detail in e ? e.#detail : null; }
  }
  const internals = Event.internals, watch = Event.watch, detailOf = CustomEvent.detailOf;
  delete Event.internals; delete Event.watch; delete CustomEvent.detailOf;
  const world = {
    make(type, detail, cancelable, onPrevent) {
      const e = new CustomEvent(type, { detail, cancelable });
      watch(e, onPrevent);
      return e;
    },
  };
  class EventTarget {
    addEventListener(type, fn) { shared.add(world, S(type), fn); }
    removeEventListener(type, fn) { shared.remove(S(type), fn); }
    dispatchEvent(e) { const i = internals(e); return shared.dispatch(i.type, detailOf(e), i.cancelable); }
  }
  globalThis.Event = Event;
  globalThis.CustomEvent = CustomEvent;
  globalThis.EventTarget = EventTarget;
  globalThis.document = new EventTarget();
})`;

function documentListeners() {
  let listeners = [];
  return {
    add(world, type, fn) { listeners.push({ world, type, fn }); },
    remove(type, fn) { listeners = listeners.filter((l) => l.type !== type || l.fn !== fn); },
    dispatch(type, detail, cancelable) {
      let prevented = false;
      for (const l of listeners.filter((x) => x.type === type)) {
        try { l.fn(l.world.make(type, detail, cancelable, () => { prevented = true; })); } catch (e) { console.error(e); }
      }
      return !prevented;
    },
  };
}

function fill(source, { maxText, maxPacked, upload }) {
  return source.replaceAll("__KEY__", KEY)
    .replaceAll("__CHANNEL__", CHANNEL)
    .replaceAll("__UPLOAD_KEY__", UPLOAD_KEY)
    .replaceAll("__HANDLER__", "ostrelinIpc")
    .replaceAll("__UPLOAD__", upload ? "ostrelin://ipc/bytes/" : "")
    .replaceAll("__MAX_TEXT__", String(maxText))
    .replaceAll("__MAX_PACKED__", String(maxPacked))
    .replaceAll("__MARKS__", "false");
}

// A top-level document with both scripts injected; `reply` answers each message
// the relay posts. With `fetch`, the page can upload to the shell's scheme and
// `fetched` records it. relay: false leaves the relay out until startRelay().
function load({ reply = () => '{"ok":null}', maxText = 1 << 20, maxPacked = 1 << 20, fetch = null, relay = true } = {}) {
  const posted = [];
  const fetched = [];
  const shared = documentListeners();
  const window = { console };
  if (fetch) {
    window.fetch = (url, options) => {
      fetched.push({ url, options });
      return fetch(url, options);
    };
    window.crypto = globalThis.crypto;
  }
  window.window = window;
  const context = vm.createContext(window);
  vm.runInContext(WORLD, context)(shared);
  vm.runInContext(fill(SCRIPT, { maxText, maxPacked, upload: !!fetch }), context);
  function startRelay() {
    const own = {
      console,
      webkit: {
        messageHandlers: {
          ostrelinIpc: {
            postMessage(message) {
              posted.push(message);
              return Promise.resolve(reply(message));
            },
          },
        },
      },
    };
    own.window = own;
    const relayContext = vm.createContext(own);
    vm.runInContext(WORLD, relayContext)(shared);
    vm.runInContext(fill(RELAY, { maxText, maxPacked, upload: !!fetch }), relayContext);
  }
  if (relay) startRelay();
  // Runs code as the page's own script, after the injection.
  const page = (code) => vm.runInContext(code, context);
  return { posted, fetched, page, api: window.__OSTRELIN__, startRelay };
}

const plain = (v) => JSON.parse(JSON.stringify(v));
const envelopeOf = (message) => JSON.parse(typeof message === "string" ? message : message[0]);

test("a call is the key, the command, the arguments and the raw flag", async () => {
  const { posted, page, api } = load({ reply: () => '{"ok":{"x":1}}' });
  assert.deepEqual(plain(await api.core.invoke("log_to_terminal", { msg: "hei" })), { x: 1 });
  assert.equal(posted.length, 1);
  assert.deepEqual(envelopeOf(posted[0]), { s: KEY, c: "log_to_terminal", a: { msg: "hei" }, r: false });
  await api.core.invoke("exit_app");
  assert.deepEqual(envelopeOf(posted[1]), { s: KEY, c: "exit_app", a: null, r: false });
  // A byte buffer of the page's own (its realm's ArrayBuffer) instead of named arguments.
  await api.core.invoke("save_resource", page("new Uint8Array([1, 2]).buffer"));
  assert.deepEqual(envelopeOf(posted[2]), { s: KEY, c: "save_resource", a: [1, 2], r: true });
});

for (const uploads of [false, true]) {
test("no function the page can hook sees the key" + (uploads ? " (byte arrays uploaded)" : ""), async () => {
  const { posted, fetched, page, api } = load(uploads ? { fetch: async () => ({}) } : {});
  // What the hooks saw is kept outside the page's realm, out of reach of its own hooks.
  const seen = [];
  page("globalThis").record = (s) => seen.push(s);
  // Everything a hostile page can put in the way after the injection.
  page(`
    const record = globalThis.record;
    const stringify = JSON.stringify, StringCtor = String;
    let busy = false;  // the hooks' own work must not run the hooks again
    const note = (v) => {
      if (busy) return;
      busy = true;
      let s;
      try { s = StringCtor(stringify(v)); } catch (e) { s = StringCtor(v); }
      record(s);
      busy = false;
    };
    Object.prototype.toJSON = function () { note(this); return this; };
    String.prototype.toJSON = function () { note(this); return String(this); };
    Object.defineProperty(Array.prototype, '1', { set(v) { note(this); note(v); }, configurable: true });
    Object.defineProperty(Object.prototype, 's', { set(v) { note(v); }, configurable: true });
    for (const name of ['push', 'join', 'concat', 'map', 'slice']) {
      const real = Array.prototype[name];
      Array.prototype[name] = function (...a) { note(this); note(a); return real.apply(this, a); };
    }
    const realApply = Function.prototype.apply;
    Function.prototype.apply = function (t, a) { note(a); return realApply.call(this, t, a); };
    JSON.stringify = (v) => { note(v); return '{}'; };
    String.prototype.concat = function (...a) { note(a); return ''; };
    const realCharCodeAt = String.prototype.charCodeAt;
    String.prototype.charCodeAt = function (i) { note(String(this)); return realCharCodeAt.call(this, i); };
    // The event machinery between the page's script and the relay.
    const realDispatch = EventTarget.prototype.dispatchEvent, realListen = EventTarget.prototype.addEventListener;
    EventTarget.prototype.dispatchEvent = function (e) { note(e.type); note(e.detail); return realDispatch.call(this, e); };
    EventTarget.prototype.addEventListener = function (t, f) { note(t); return realListen.call(this, t, f); };
    const detail = Object.getOwnPropertyDescriptor(CustomEvent.prototype, 'detail').get;
    Object.defineProperty(CustomEvent.prototype, 'detail', { get() { const d = detail.call(this); note(d); return d; }, configurable: true });
    for (const k of ['detail', 'cancelable', 'bubbles', 'composed'])
      Object.defineProperty(Object.prototype, k, { get() { note(this); return undefined; }, configurable: true });
  `);
  const bytes = Array.from({ length: 3000 }, (_, i) => i % 256);
  await api.core.invoke("save_file_copy", { filename: "tindrase-a.docx", bytes, nested: { deep: [{ x: 1 }] } });
  await api.event.listen("ping", () => {});
  await api.event.emit("ping", { n: 1 });
  // The hooks were live: they saw the page's own arguments go by.
  assert.ok(seen.some((s) => s.includes("deep")), "the hooks never ran");
  for (const s of seen)
    for (const secret of [KEY, CHANNEL, UPLOAD_KEY]) assert.ok(!s.includes(secret), "a hook saw a secret: " + s.slice(0, 120));
  // The calls still went out whole, with the key.
  assert.equal(posted.length, 3);
  for (const m of posted) assert.equal(envelopeOf(m).s, KEY);
  assert.equal(fetched.length, uploads ? 1 : 0);
});
}

test("long arrays of byte values travel packed beside the arguments", async () => {
  const { posted, api } = load();
  const bytes = Array.from({ length: 5000 }, (_, i) => (i * 7) % 256);
  await api.core.invoke("save_file_copy", { filename: "tindrase-a.docx", bytes });
  const [text, packed, ...rest] = posted[0];
  assert.deepEqual(rest, []);
  assert.deepEqual(JSON.parse(text), { s: KEY, c: "save_file_copy", a: { filename: "tindrase-a.docx" }, r: false, b: ["bytes"] });
  assert.equal(packed.length, bytes.length);
  assert.deepEqual(Array.from(packed, (c) => c.charCodeAt(0)), bytes);

  // Short arrays, and arrays holding anything but whole numbers 0..255, stay JSON for the shell to judge.
  for (const odd of [Array(1023).fill(1), [...Array(2000).fill(1), 256], [...Array(2000).fill(1), 1.5],
                     [...Array(2000).fill(1), "7"], [...Array(2000).fill(1), -1], [...Array(2000).fill(1), null]]) {
    await api.core.invoke("save_resource", { name: "r", bytes: odd });
    const m = posted[posted.length - 1];
    assert.equal(typeof m, "string");
    assert.equal(JSON.parse(m).a.bytes.length, odd.length);
  }
});

test("long arrays of byte values go ahead of their call to the shell's scheme", async () => {
  const { posted, fetched, api } = load({ fetch: async () => ({}) });
  const bytes = Array.from({ length: 5000 }, (_, i) => (i * 7) % 256);
  await api.core.invoke("save_file_copy", { filename: "tindrase-a.docx", bytes, more: Array(2000).fill(255) });
  assert.equal(fetched.length, 2);
  const tokens = fetched.map((f) => f.url.slice("ostrelin://ipc/bytes/".length));
  // Each body: the window's upload key, the document's name, then the bytes.
  const heads = [];
  for (const [i, f] of fetched.entries()) {
    assert.match(f.url, /^ostrelin:\/\/ipc\/bytes\/[0-9a-f]{32}$/);
    assert.equal(f.options.method, "POST");
    assert.equal(f.options.mode, "no-cors");
    assert.equal(f.options.credentials, "omit");
    const body = Array.from(f.options.body);
    heads.push(String.fromCharCode(...body.slice(0, 64)));
    assert.deepEqual(body.slice(64), i === 0 ? bytes : Array(2000).fill(255));
  }
  assert.notEqual(tokens[0], tokens[1]);
  assert.match(heads[0], new RegExp("^" + UPLOAD_KEY + "[0-9a-f]{32}$"));
  assert.equal(heads[1], heads[0]);
  // Another document has a name of its own.
  const other = load({ fetch: async () => ({}) });
  await other.api.core.invoke("save_resource", { name: "r", bytes });
  assert.notEqual(String.fromCharCode(...Array.from(other.fetched[0].options.body).slice(0, 64)), heads[0]);
  // The call itself is one text naming the uploads; the key goes with it and nowhere else.
  assert.equal(typeof posted[0], "string");
  assert.deepEqual(JSON.parse(posted[0]), {
    s: KEY, c: "save_file_copy", a: { filename: "tindrase-a.docx" }, r: false, b: ["bytes", "more"], u: tokens,
  });
  for (const f of fetched) assert.ok(!(f.url + JSON.stringify(f.options)).includes(KEY));

  // A page that cannot upload packs the arrays beside the text instead.
  const failing = load({ fetch: async () => { throw new TypeError("Load failed"); } });
  await failing.api.core.invoke("save_resource", { name: "r", bytes });
  assert.equal(failing.fetched.length, 1);
  const [text, packed] = failing.posted[0];
  assert.deepEqual(JSON.parse(text).b, ["bytes"]);
  assert.equal(JSON.parse(text).u, undefined);
  assert.deepEqual(Array.from(packed, (c) => c.charCodeAt(0)), bytes);
});

test("answers: values, error texts and packed bytes", async () => {
  const answers = ['{"ok":"path"}', '{"err":"file too large"}', "B\u0000\u00ff\u0041", '{"ok":null}'];
  const { api } = load({ reply: () => answers.shift() });
  assert.equal(await api.core.invoke("a"), "path");
  await assert.rejects(api.core.invoke("b"), (e) => e === "file too large");
  assert.deepEqual(plain(await api.core.invoke("c")), [0, 255, 65]);
  assert.equal(await api.core.invoke("d"), null);
});

test("a call larger than the shell reads never leaves the page", async () => {
  const { posted, api } = load({ maxText: 1000, maxPacked: 4000 });
  await assert.rejects(api.core.invoke("save_recovery", { data: "x".repeat(2000) }),
                       (e) => e === "IPC refused: unreadable message (larger than 1000 bytes)");
  await assert.rejects(api.core.invoke("save_resource", { name: "r", bytes: Array(5000).fill(0) }),
                       (e) => e === "IPC refused: unreadable message (packed bytes larger than 4000 bytes)");
  assert.equal(posted.length, 0);
  await api.core.invoke("save_resource", { name: "r", bytes: Array(4000).fill(0) });
  assert.equal(posted.length, 1);
});

test("the relay posts only calls that open with the key, within the sizes", async () => {
  const { posted, page } = load({ maxText: 1000, maxPacked: 4000 });
  // A page script that somehow knew the channel still needs the key, where the envelope puts it.
  let id = 100;
  const ask = (parts) => page(`new Promise((resolve) => {
    const C = ${JSON.stringify(CHANNEL)}, id = ${id++};
    document.addEventListener(C + ':' + id, (e) => resolve(e.detail));
    for (const p of ${JSON.stringify(parts)}) document.dispatchEvent(new CustomEvent(C + ':part', { detail: p, cancelable: true }));
    document.dispatchEvent(new CustomEvent(C + ':send', { detail: id, cancelable: true }));
  })`);
  const keyed = '{"s":"' + KEY + '","c":"log_to_terminal","a":{"msg":"x"},"r":false}';
  const noKey = '{"err":"IPC refused: not from the top-level document"}';
  const cases = [
    [['{"c":"log_to_terminal","a":{},"r":false}'], noKey],
    [['{"c":"log_to_terminal","s":"' + KEY + '"}'], noKey],
    [['{"s":"' + KEY.slice(0, 20) + '","c":"x"}'], noKey],
    [[keyed.slice(0, -1) + ',"pad":"' + "x".repeat(1000) + '"}'], '{"err":"IPC refused: unreadable message (larger than 1000 bytes)"}'],
    [[keyed, "x".repeat(3000), "x".repeat(1001)], '{"err":"IPC refused: unreadable message (packed bytes larger than 4000 bytes)"}'],
    [[keyed, ...Array(64).fill("x")], '{"err":"IPC refused: unreadable message (not a call)"}'],
    [[], '{"err":"IPC refused: unreadable message (not a call)"}'],
  ];
  for (const [parts, refusal] of cases) assert.equal(await ask(parts), refusal, JSON.stringify(parts).slice(0, 80));
  assert.equal(posted.length, 0);
  assert.equal(await ask([keyed, "ab"]), '{"ok":null}');
  assert.deepEqual(plain(posted), [[keyed, "ab"]]);
});

test("calls made before the relay starts wait for it, in order", async () => {
  const { posted, api, startRelay } = load({ relay: false, reply: (m) => JSON.stringify({ ok: JSON.parse(m).a.msg }) });
  const first = api.core.invoke("log_to_terminal", { msg: "one" });
  const second = api.core.invoke("log_to_terminal", { msg: "two" });
  await new Promise((r) => setTimeout(r, 10));
  assert.equal(posted.length, 0);
  startRelay();
  assert.deepEqual([await first, await second], ["one", "two"]);
  assert.equal(await api.core.invoke("log_to_terminal", { msg: "three" }), "three");
  assert.equal(posted.length, 3);
});

test("events reach the handlers registered for them", async () => {
  const { page, api } = load();
  const got = [];
  await api.event.listen("ping", (e) => got.push(plain(e)));
  const stop = await api.event.listen("ping", () => got.push("second"));
  stop();
  page('window.__OSTRELIN_DELIVER__("ping", {"n": 1}); window.__OSTRELIN_DELIVER__("pong", null);');
  assert.deepEqual(got, [{ event: "ping", payload: { n: 1 } }]);
});
