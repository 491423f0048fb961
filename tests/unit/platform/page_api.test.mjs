// The page-side script of the desktop layer, run under Node with a fake message
// handler: how calls are written (the key, packed byte arrays, size caps), how
// answers are read, and that nothing the page can hook ever sees the window's key.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import vm from "node:vm";

const SCRIPT = readFileSync(join(dirname(fileURLToPath(import.meta.url)), "..", "..", "..", "src", "platform", "page_api.js"), "utf8");
const KEY = "k3y0123456789abcdef0123456789abcdef0123456789abcd";

// A top-level document with the script injected; `reply` answers each posted message.
// With `fetch`, the page can upload to the shell's scheme and `fetched` records it.
function load({ reply = () => '{"ok":null}', maxText = 1 << 20, maxPacked = 1 << 20, fetch = null } = {}) {
  const posted = [];
  const fetched = [];
  const window = {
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
    console,
  };
  if (fetch) {
    window.fetch = (url, options) => {
      fetched.push({ url, options });
      return fetch(url, options);
    };
    window.crypto = globalThis.crypto;
  }
  window.window = window;
  const context = vm.createContext(window);
  const source = SCRIPT.replaceAll("__KEY__", KEY)
    .replaceAll("__HANDLER__", "ostrelinIpc")
    .replaceAll("__UPLOAD__", fetch ? "ostrelin://ipc/bytes/" : "")
    .replaceAll("__MAX_TEXT__", String(maxText))
    .replaceAll("__MAX_PACKED__", String(maxPacked))
    .replaceAll("__MARKS__", "false");
  vm.runInContext(source, context);
  // Runs code as the page's own script, after the injection.
  const page = (code) => vm.runInContext(code, context);
  return { posted, fetched, page, api: window.__OSTRELIN__ };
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
  `);
  const bytes = Array.from({ length: 3000 }, (_, i) => i % 256);
  await api.core.invoke("save_file_copy", { filename: "tindrase-a.docx", bytes, nested: { deep: [{ x: 1 }] } });
  await api.event.listen("ping", () => {});
  await api.event.emit("ping", { n: 1 });
  // The hooks were live: they saw the page's own arguments go by.
  assert.ok(seen.some((s) => s.includes("deep")), "the hooks never ran");
  for (const s of seen) assert.ok(!s.includes(KEY), "a hook saw the key: " + s.slice(0, 120));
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
  for (const [i, f] of fetched.entries()) {
    assert.match(f.url, /^ostrelin:\/\/ipc\/bytes\/[0-9a-f]{32}$/);
    assert.equal(f.options.method, "POST");
    assert.equal(f.options.mode, "no-cors");
    assert.equal(f.options.credentials, "omit");
    assert.deepEqual(Array.from(f.options.body), i === 0 ? bytes : Array(2000).fill(255));
  }
  assert.notEqual(tokens[0], tokens[1]);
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

test("events reach the handlers registered for them", async () => {
  const { page, api } = load();
  const got = [];
  await api.event.listen("ping", (e) => got.push(plain(e)));
  const stop = await api.event.listen("ping", () => got.push("second"));
  stop();
  page('window.__OSTRELIN_DELIVER__("ping", {"n": 1}); window.__OSTRELIN_DELIVER__("pong", null);');
  assert.deepEqual(got, [{ event: "ping", payload: { n: 1 } }]);
});
