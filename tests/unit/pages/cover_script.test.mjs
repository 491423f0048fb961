// The resource window's cover script under Node, in a sandbox with a small fake
// DOM: which messages it posts to the shell for the page's quiz layout and its
// native full-screen calls.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import vm from "node:vm";

const PAGES_DIR =
  process.env.OSTRELIN_PAGES_DIR || join(dirname(fileURLToPath(import.meta.url)), "..", "..", "..", "pages");
const COVER = readFileSync(join(PAGES_DIR, "cover.js"), "utf8");

function classList(initial = []) {
  const set = new Set(initial);
  return {
    contains: (c) => set.has(c),
    add: (c) => set.add(c),
    remove: (c) => set.delete(c),
  };
}

function listeners() {
  const all = [];
  return {
    addEventListener(type, fn, capture) {
      all.push({ type, fn, capture: !!capture });
    },
    fire(type, event = {}) {
      for (const l of all.filter((x) => x.type === type)) l.fn({ type, ...event });
    },
    all,
  };
}

// A page in the resource window; `handler` false leaves out the shell's message handler.
function page({ path = "/ressurs/1", handler = true, documentElement = true, postThrows = false } = {}) {
  const posted = [];
  const observers = [];
  const calls = [];
  const win = listeners();
  const doc = listeners();
  const elements = {};

  class Element {
    requestFullscreen(...args) {
      calls.push({ name: "requestFullscreen", self: this, args });
      document.fullscreenElement = this;
      return "request-result";
    }
    webkitRequestFullscreen() {
      calls.push({ name: "webkitRequestFullscreen", self: this });
      document.webkitFullscreenElement = this;
    }
  }
  class Document {
    exitFullscreen() {
      calls.push({ name: "exitFullscreen", self: this });
      this.fullscreenElement = null;
      return "exit-result";
    }
    webkitExitFullscreen() {
      this.webkitFullscreenElement = null;
    }
  }
  const document = Object.assign(new Document(), {
    documentElement: documentElement ? { tag: "html" } : null,
    fullscreenElement: null,
    webkitFullscreenElement: null,
    visibilityState: "visible",
    hasFocus: () => false,
    getElementById: (id) => elements[id] || null,
    addEventListener: doc.addEventListener,
  });
  class MutationObserver {
    constructor(fn) {
      this.fn = fn;
    }
    observe(target, options) {
      observers.push({ fn: this.fn, target, options });
    }
  }
  const sandbox = {
    document,
    location: { pathname: path },
    Element,
    Document,
    MutationObserver,
    addEventListener: win.addEventListener,
  };
  sandbox.window = sandbox;
  if (handler)
    sandbox.webkit = {
      messageHandlers: {
        ostrelinCover: {
          postMessage(text) {
            if (postThrows) throw new Error("handler gone");
            posted.push(text);
          },
        },
      },
    };
  vm.createContext(sandbox);
  const load = () => vm.runInContext(COVER, sandbox);
  const mutate = () => observers.forEach((o) => o.fn([]));
  const container = (...classes) => {
    elements["exercise-container"] = { classList: classList(classes) };
    return elements["exercise-container"];
  };
  return { sandbox, document, posted, observers, calls, win, doc, load, mutate, container, Element };
}

const covers = (posted) => posted.filter((m) => !m.startsWith("log:"));

test("cover: a page load posts 0 first and installs once", () => {
  const p = page();
  p.load();
  p.load();
  assert.deepEqual(p.posted, ["0"]);
  assert.equal(p.observers.length, 1);
  assert.deepEqual(JSON.parse(JSON.stringify(p.observers[0].options)), {
    attributes: true,
    subtree: true,
    attributeFilter: ["class"],
  });
  assert.equal(p.observers[0].target, p.document.documentElement);
});

test("cover: the quiz container in its fixed layout covers, hidden or unfixed releases", () => {
  const p = page();
  p.load();
  const el = p.container("fixed");
  p.mutate();
  p.mutate(); // the same state posts nothing new
  el.classList.add("hidden");
  p.mutate();
  el.classList.remove("hidden");
  p.mutate();
  el.classList.remove("fixed");
  p.mutate();
  p.mutate();
  assert.deepEqual(p.posted, ["0", "1", "0", "1", "0"]);
});

test("cover: a quiz container already fixed when the script starts covers at once", () => {
  const p = page();
  p.container("fixed");
  p.load();
  assert.deepEqual(p.posted, ["0", "1"]);
});

test("cover: native full screen covers through the wrapped calls and their events", () => {
  const p = page();
  p.load();
  const target = new p.sandbox.Element();
  const result = target.requestFullscreen({ navigationUI: "hide" });
  assert.equal(result, "request-result");
  assert.equal(p.calls[0].self, target);
  assert.deepEqual(p.calls[0].args, [{ navigationUI: "hide" }]);
  assert.deepEqual(covers(p.posted), ["0", "1"]);

  p.doc.fire("fullscreenchange"); // still full screen: nothing new
  assert.deepEqual(covers(p.posted), ["0", "1"]);

  assert.equal(p.document.exitFullscreen(), "exit-result");
  assert.equal(p.calls[1].self, p.document);
  assert.deepEqual(covers(p.posted), ["0", "1", "0"]);
});

test("cover: leaving full screen from outside (Escape) releases on the change event", () => {
  const p = page();
  p.load();
  new p.sandbox.Element().webkitRequestFullscreen();
  p.doc.fire("webkitfullscreenchange"); // entering, as the browser reports it
  p.document.webkitFullscreenElement = null;
  p.doc.fire("webkitfullscreenchange");
  assert.deepEqual(covers(p.posted), ["0", "1", "0"]);
});

test("cover: the word trainer loses native full screen but its quiz is still followed", () => {
  const p = page({ path: "/app/vokabilon/ovelse" });
  p.load();
  assert.equal(typeof p.sandbox.Element.prototype.requestFullscreen, "undefined");
  assert.equal(typeof p.sandbox.Element.prototype.webkitRequestFullscreen, "undefined");
  p.container("fixed");
  p.mutate();
  assert.deepEqual(p.posted, ["0", "1"]);

  const other = page({ path: "/app/vokabilon" }); // no trailing slash: not the trainer
  other.load();
  assert.equal(typeof other.sandbox.Element.prototype.requestFullscreen, "function");
});

test("cover: focus, blur, visibility and full-screen changes are logged, in the capture phase", () => {
  const p = page();
  p.load();
  for (const [where, type] of [
    [p.win, "blur"],
    [p.win, "focus"],
    [p.doc, "visibilitychange"],
    [p.doc, "fullscreenchange"],
  ]) {
    assert.ok(
      where.all.some((l) => l.type === type && l.capture),
      `${type} is listened to in the capture phase`,
    );
  }
  p.win.fire("blur");
  p.document.fullscreenElement = {};
  p.document.visibilityState = "hidden";
  p.doc.fire("visibilitychange");
  assert.deepEqual(
    p.posted.filter((m) => m.startsWith("log:")),
    ["log:blur vis=visible focus=false fs=false", "log:visibilitychange vis=hidden focus=false fs=true"],
  );
});

test("cover: without the shell's handler, or with one that throws, the page runs on", () => {
  const bare = page({ handler: false });
  assert.doesNotThrow(() => bare.load());
  bare.container("fixed");
  assert.doesNotThrow(() => bare.mutate());
  assert.equal(new bare.sandbox.Element().requestFullscreen(), "request-result");

  const broken = page({ postThrows: true });
  assert.doesNotThrow(() => broken.load());
  assert.doesNotThrow(() => broken.win.fire("blur"));
});

test("cover: before the document element exists, watching starts at DOMContentLoaded", () => {
  const p = page({ documentElement: false });
  p.container("fixed");
  p.load();
  assert.deepEqual(p.posted, ["0"]);
  assert.equal(p.observers.length, 0);
  p.document.documentElement = { tag: "html" };
  p.doc.fire("DOMContentLoaded");
  assert.equal(p.observers.length, 1);
  assert.deepEqual(p.posted, ["0", "1"]);
});
