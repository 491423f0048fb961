// The scripts of the built-in pages and of the page bridge, run under Node in a
// sandbox with a small fake window, document and framework API. The real web view
// is exercised elsewhere; this checks the scripts' own decisions.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import vm from "node:vm";

const PAGES_DIR =
  process.env.OSTRELIN_PAGES_DIR || join(dirname(fileURLToPath(import.meta.url)), "..", "..", "..", "pages");
const read = (name) => readFileSync(join(PAGES_DIR, name), "utf8");

const PROD = "https://prod.origin.test";
const STAGING = "https://staging.origin.test";

// Values built inside the sandbox belong to its realm; compare them by shape.
const plain = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));

function fakeFramework({ core = true, event = true, invokeResult } = {}) {
  const calls = [];
  const listeners = [];
  const dragCalls = [];
  const api = {};
  if (core) {
    api.core = {
      invoke(command, args) {
        calls.push({ command, args });
        return invokeResult ? invokeResult(command, args) : Promise.resolve(null);
      },
    };
  }
  if (event) {
    api.event = {
      listen(name, handler) {
        listeners.push({ name, handler });
        return Promise.resolve(() => {});
      },
    };
  }
  api.window = { startDragging: () => (dragCalls.push(1), Promise.resolve()) };
  const emit = (name, payload) => {
    for (const l of listeners) if (l.name === name) l.handler({ event: name, payload });
  };
  return { api, calls, listeners, dragCalls, emit };
}

function fakeElement(id, text) {
  const classes = new Set();
  const listeners = {};
  return {
    id,
    textContent: text,
    hidden: false,
    disabled: false,
    style: { display: "", width: "" },
    classList: {
      toggle(name, force) {
        const on = force === undefined ? !classes.has(name) : Boolean(force);
        if (on) classes.add(name);
        else classes.delete(name);
        return on;
      },
      contains: (name) => classes.has(name),
    },
    addEventListener(type, fn) {
      (listeners[type] ||= []).push(fn);
    },
    fire(type, ev = {}) {
      for (const fn of listeners[type] || []) fn(ev);
    },
  };
}

// A document holding every element with an id in the markup, with its initial text
// and its hidden attribute.
function fakeDocument(html) {
  const elements = {};
  const re = /<(\w+)([^>]*\bid="([^"]+)"[^>]*)>([^<]*)/g;
  for (const m of html.matchAll(re)) {
    const el = fakeElement(m[3], m[4]);
    el.hidden = /\shidden(\s|$)/.test(m[2]);
    elements[m[3]] = el;
  }
  const docListeners = {};
  return {
    elements,
    getElementById: (id) => elements[id] || null,
    addEventListener(type, fn) {
      (docListeners[type] ||= []).push(fn);
    },
    fire(type, ev) {
      for (const fn of docListeners[type] || []) fn(ev);
    },
  };
}

// Runs one script in a fresh sandbox; answers the sandbox and what it recorded.
function run(script, { html = "", framework, language = "nb-NO", bridge, href = "ostrelin://offline" } = {}) {
  const timers = [];
  const replaced = [];
  const warnings = [];
  const document = fakeDocument(html);
  const sandbox = {
    document,
    navigator: { language },
    location: { href, replace: (url) => replaced.push(url) },
    setTimeout: (fn, ms) => timers.push({ fn, ms }),
    console: { warn: (...args) => warnings.push(args), log() {}, error() {} },
  };
  sandbox.window = sandbox;
  if (framework) sandbox.__OSTRELIN__ = framework.api;
  if (bridge !== undefined) sandbox.ostrelinVexo = bridge;
  vm.createContext(sandbox);
  vm.runInContext(script, sandbox);
  return { sandbox, document, el: document.elements, timers, replaced, warnings };
}

function pageScript(html) {
  const m = html.match(/<script>([\s\S]*?)<\/script>/);
  assert.ok(m, "page has an inline script");
  return m[1];
}

const tick = () => new Promise((resolve) => setImmediate(resolve));

// ---------------------------------------------------------------- bridge

const BRIDGE = read("bridge.js")
  .replaceAll("__VEXO_ENV__", "staging")
  .replaceAll("__VEXO_VERSION__", "1.0.30")
  .replaceAll("__VEXO_SHA__", "ed86992")
  .replaceAll("__VEXO_PLATFORM__", "macos");

test("bridge: members in order, facts filled in", () => {
  const fw = fakeFramework();
  const { sandbox } = run(BRIDGE, { framework: fw });
  const v = sandbox.ostrelinVexo;
  assert.deepEqual(Object.keys(v), [
    "vexoEnv", "vexoVersion", "vexoSha", "vexoPlatform", "beginLockdown", "endLockdown", "deliverOffline",
    "openAuthPopup", "openResourceWindow", "openVendorWindow", "closeVendorWindows", "appHasFocus", "closeApp",
    "attest", "saveTextCopy", "saveFileCopy", "log", "sebStatus", "launchSeb", "fokusShortMinute",
    "fokusClockStart", "fokusClockState", "fokusClockExtend", "fokusClockStop", "fokusClockMove",
    "fokusClockPanelStrip", "onLockDropped",
  ]);
  assert.equal(v.vexoEnv, "staging");
  assert.equal(v.vexoVersion, "1.0.30");
  assert.equal(v.vexoSha, "ed86992");
  assert.equal(v.vexoPlatform, "macos");
  assert.equal(v.fokusShortMinute, true);
});

test("bridge: each method calls its command with its argument object", () => {
  const cases = [
    ["beginLockdown", [], "begin_lockdown", undefined],
    ["endLockdown", [], "end_lockdown", undefined],
    ["deliverOffline", [{ a: 1 }], "deliver_offline", { payload: { a: 1 } }],
    ["openAuthPopup", ["https://x/"], "open_popup", { url: "https://x/", label: "VexoAuth" }],
    ["openResourceWindow", ["https://x/"], "open_popup", { url: "https://x/", label: "Ressurs" }],
    ["openVendorWindow", ["ordbok"], "open_vendor_window", { id: "ordbok" }],
    ["closeVendorWindows", [], "close_vendor_windows", undefined],
    ["appHasFocus", [], "app_has_focus", undefined],
    ["closeApp", [], "exit_app", undefined],
    ["attest", ["ABC234", "p-1"], "attest_session", { testCode: "ABC234", participantId: "p-1" }],
    ["saveTextCopy", ["a.txt", "hei"], "save_text_copy", { filename: "a.txt", content: "hei" }],
    ["log", ["msg"], "log_to_terminal", { msg: "msg" }],
    ["sebStatus", [], "seb_status", undefined],
    ["launchSeb", ["sebs://x"], "launch_seb", { url: "sebs://x" }],
    ["fokusClockStart", [20, { remaining: "Left" }], "fokus_clock_start",
      { durationMinutes: 20, labels: { remaining: "Left" } }],
    ["fokusClockStart", [20], "fokus_clock_start", { durationMinutes: 20, labels: null }],
    ["fokusClockStart", [20, ""], "fokus_clock_start", { durationMinutes: 20, labels: null }],
    ["fokusClockState", [], "fokus_clock_state", undefined],
    ["fokusClockExtend", [], "fokus_clock_extend", undefined],
    ["fokusClockStop", [], "fokus_clock_stop", undefined],
    ["fokusClockMove", [10, 20], "fokus_clock_move", { x: 10, y: 20 }],
    ["fokusClockPanelStrip", [1, 2, 3, 4], "fokus_clock_panel_strip", { x: 1, y: 2, width: 3, height: 4 }],
  ];
  for (const [method, args, command, want] of cases) {
    const answer = Promise.resolve("answer");
    const fw = fakeFramework({ invokeResult: () => answer });
    const { sandbox } = run(BRIDGE, { framework: fw });
    fw.calls.length = 0; // drop the self-report
    const got = sandbox.ostrelinVexo[method](...args);
    assert.equal(got, answer, `${method} returns the framework's promise`);
    assert.equal(fw.calls.length, 1, method);
    assert.equal(fw.calls[0].command, command, method);
    if (want === undefined) assert.equal(fw.calls[0].args, undefined, `${method} sends no argument object`);
    else assert.deepEqual(plain(fw.calls[0].args), want, method);
  }
});

test("bridge: saveFileCopy sends bytes as a number array, or rejects without a call", async () => {
  const fw = fakeFramework();
  const { sandbox } = run(BRIDGE, { framework: fw });
  fw.calls.length = 0;
  const v = sandbox.ostrelinVexo;

  await v.saveFileCopy("a.pdf", vm.runInContext("new ArrayBuffer(2)", sandbox));
  await v.saveFileCopy("b.pdf", vm.runInContext("new Uint8Array([1, 255, 7])", sandbox));
  await v.saveFileCopy("c.pdf", [4, 5]);
  assert.deepEqual(plain(fw.calls.map((c) => [c.command, c.args])), [
    ["save_file_copy", { filename: "a.pdf", bytes: [0, 0] }],
    ["save_file_copy", { filename: "b.pdf", bytes: [1, 255, 7] }],
    ["save_file_copy", { filename: "c.pdf", bytes: [4, 5] }],
  ]);
  assert.ok(vm.runInContext("Array.isArray", sandbox)(fw.calls[1].args.bytes), "a plain array, not a typed one");

  fw.calls.length = 0;
  await assert.rejects(v.saveFileCopy("d.pdf"), (e) => e.name === "TypeError");
  assert.equal(fw.calls.length, 0);
});

test("bridge: without the framework every method rejects with an Error", async () => {
  const { sandbox, warnings } = run(BRIDGE);
  await assert.rejects(sandbox.ostrelinVexo.beginLockdown(), (e) => e.name === "Error" && /IPC is unavailable/.test(e.message));
  await assert.rejects(sandbox.ostrelinVexo.log("x"), /IPC is unavailable/);
  await tick();
  // The self-report failed too, and only warned.
  assert.equal(warnings.length, 1);
  assert.equal(warnings[0][0], "[bridge] IPC self-report failed");
});

test("bridge: a core part added later is found by the next call", async () => {
  const fw = fakeFramework();
  const { sandbox } = run(BRIDGE);
  sandbox.__OSTRELIN__ = fw.api;
  await sandbox.ostrelinVexo.appHasFocus();
  assert.deepEqual(fw.calls.map((c) => c.command), ["app_has_focus"]);
});

test("bridge: self-report carries the filled facts and the page address", async () => {
  const fw = fakeFramework();
  const { sandbox } = run(BRIDGE, { framework: fw, href: "https://elev.test/elev?x=1" });
  assert.equal(fw.calls.length, 1);
  assert.equal(fw.calls[0].command, "log_to_terminal");
  assert.equal(fw.calls[0].args.msg, "[bridge] injected env=staging v=1.0.30 on https://elev.test/elev?x=1");
  assert.ok(fw.calls[0].args.msg.includes(`env=${sandbox.ostrelinVexo.vexoEnv} v=${sandbox.ostrelinVexo.vexoVersion} `));
});

test("bridge: a failing self-report or console never reaches the page", async () => {
  const fw = fakeFramework({ invokeResult: () => Promise.reject("denied") });
  const { warnings } = run(BRIDGE, { framework: fw });
  await tick();
  assert.deepEqual(warnings, [["[bridge] IPC self-report failed", "denied"]]);

  const throwing = fakeFramework({ invokeResult: () => { throw new Error("sync"); } });
  assert.doesNotThrow(() => run(BRIDGE, { framework: throwing }));
});

test("bridge: an existing global is left alone", () => {
  const fw = fakeFramework();
  const existing = { mine: true };
  const { sandbox } = run(BRIDGE, { framework: fw, bridge: existing });
  assert.equal(sandbox.ostrelinVexo, existing);
  assert.equal(fw.calls.length, 0);
  assert.equal(fw.listeners.length, 0);
});

test("bridge: lock-dropped runs every callback, in order, without arguments", () => {
  const fw = fakeFramework();
  const { sandbox } = run(BRIDGE, { framework: fw });
  const seen = [];
  assert.equal(sandbox.ostrelinVexo.onLockDropped((...a) => { seen.push(["first", a.length]); throw new Error("x"); }), undefined);
  sandbox.ostrelinVexo.onLockDropped((...a) => seen.push(["second", a.length]));
  assert.deepEqual(fw.listeners.map((l) => l.name), ["lock-dropped"]);
  fw.emit("lock-dropped", { reason: "interrupted" });
  assert.deepEqual(seen, [["first", 0], ["second", 0]]);
});

test("bridge: no event part at injection means no listener, even if it comes later", () => {
  const fw = fakeFramework({ event: false });
  const { sandbox } = run(BRIDGE, { framework: fw });
  let called = false;
  sandbox.ostrelinVexo.onLockDropped(() => { called = true; });
  const later = fakeFramework();
  sandbox.__OSTRELIN__.event = later.api.event;
  later.emit("lock-dropped", null);
  assert.equal(later.listeners.length, 0);
  assert.equal(called, false);
});

// ---------------------------------------------------------------- offline screen

const OFFLINE_HTML = read("offline.html").replace("__PROD_ORIGIN__", PROD).replace("__STAGING_ORIGIN__", STAGING);
const OFFLINE = pageScript(OFFLINE_HTML);

test("offline: Norwegian for nb, nn and no, English for everything else", () => {
  const cases = [
    ["nb-NO", "nb"], ["nn-NO", "nb"], ["no", "nb"], ["NB", "nb"], ["nb", "nb"],
    ["en-GB", "en"], ["sv-SE", "en"], ["", "en"], ["da", "en"], ["nob", "en"],
  ];
  for (const [language, want] of cases) {
    const { el, sandbox } = run(OFFLINE, { html: OFFLINE_HTML, language });
    assert.equal(typeof sandbox.__qvShowOffline, "function");
    const title = want === "nb" ? "Ingen internettforbindelse" : "No internet connection";
    const retry = want === "nb" ? "Prøv igjen" : "Try again";
    const quit = want === "nb" ? "Du kan lukke appen med Cmd+Q." : "You can close the app with Cmd+Q.";
    assert.equal(el["qv-title"].textContent, title, `language ${JSON.stringify(language)}`);
    assert.equal(el["qv-retry"].textContent, retry, `language ${JSON.stringify(language)}`);
    assert.equal(el["qv-note"].textContent, quit, `language ${JSON.stringify(language)}`);
    assert.equal(el["qv-offline"].style.display, "block");
  }
  const nb = run(OFFLINE, { html: OFFLINE_HTML, language: "nb" }).el;
  assert.equal(nb["qv-body"].textContent,
    "Ostrelin – lumeravik får ikke kontakt med nettet. Prøven kan ikke starte før maskinen er på nett igjen. " +
    "Sjekk wifi-en, og si fra til læreren hvis det ikke hjelper.");
  assert.equal(nb["qv-fokus"].textContent, "Start tindrase");
  const en = run(OFFLINE, { html: OFFLINE_HTML, language: "en-US" }).el;
  assert.equal(en["qv-body"].textContent,
    "Ostrelin – lumeravik cannot reach the internet. The test cannot start until this machine is back online. " +
    "Check the wifi, and tell your teacher if that does not help.");
  assert.equal(en["qv-fokus"].textContent, "Start a focus session");
  assert.equal(en["qv-fokus-note"].textContent,
    "Focus sessions work offline once the app has been started online once.");
});

test("offline: buttons lead to the origin of the bridge's environment", () => {
  const cases = [
    [undefined, PROD],
    [{}, PROD],
    [{ vexoEnv: "" }, PROD],
    [{ vexoEnv: "prod" }, PROD],
    [{ vexoEnv: "Staging" }, PROD],
    [{ vexoEnv: "staging" }, STAGING],
  ];
  for (const [bridge, origin] of cases) {
    const page = run(OFFLINE, { html: OFFLINE_HTML, bridge });
    page.el["qv-retry"].fire("click");
    page.el["qv-fokus"].fire("click");
    assert.deepEqual(page.replaced, [origin + "/elev", origin + "/fokus/"], JSON.stringify(bridge));
  }
});

test("offline: a retry that leaves the page in place becomes usable again after 5 s", () => {
  const page = run(OFFLINE, { html: OFFLINE_HTML, language: "nb" });
  const retry = page.el["qv-retry"];
  retry.fire("click");
  assert.equal(retry.disabled, true);
  assert.equal(retry.textContent, "Prøver …");
  assert.equal(page.timers.length, 1);
  assert.equal(page.timers[0].ms, 5000);
  page.timers[0].fn();
  assert.equal(retry.disabled, false);
  assert.equal(retry.textContent, "Prøv igjen");
  assert.equal(page.el["qv-note"].textContent, "Fortsatt ingen forbindelse. Du kan lukke appen med Cmd+Q.");
});

test("offline: a focus start that fails says the sessions are not downloaded", () => {
  const page = run(OFFLINE, { html: OFFLINE_HTML, language: "en-GB" });
  const fokus = page.el["qv-fokus"];
  fokus.fire("click");
  assert.equal(fokus.disabled, true);
  assert.equal(page.timers[0].ms, 5000);
  page.timers[0].fn();
  assert.equal(fokus.disabled, false);
  assert.equal(page.el["qv-fokus-note"].textContent,
    "The focus session is not downloaded yet — start the app once with an internet connection.");
  assert.equal(fokus.textContent, "Start a focus session");
});

// ---------------------------------------------------------------- clock

const KLOKKE_HTML = read("klokke.html");
const KLOKKE = pageScript(KLOKKE_HTML);

function clock(payload) {
  const fw = fakeFramework();
  const page = run(KLOKKE, { html: KLOKKE_HTML, framework: fw });
  assert.deepEqual(fw.listeners.map((l) => l.name), ["fokus-klokke"]);
  if (payload !== undefined) fw.emit("fokus-klokke", payload);
  return { ...page, fw };
}

test("clock: defaults before the first event", () => {
  const { el } = clock();
  assert.equal(el.merke.textContent, "Igjen");
  assert.equal(el.gjenstaar.textContent, "00:00");
  assert.equal(el.brukt.textContent, "Skrevet 00:00");
  assert.equal(el.maal.hidden, true);
  assert.equal(el.maal.textContent, "");
  assert.equal(el.startet.textContent, "");
});

test("clock: a running session shows the remaining time and the time written", () => {
  const base = { expired: false, remainingText: "08:00", elapsedText: "12:00", durationMinutes: 20, startedLabel: "" };
  let { el } = clock(base);
  assert.deepEqual([el.merke.textContent, el.gjenstaar.textContent, el.brukt.textContent, el.brukt.hidden, el.maal.hidden],
    ["Igjen", "08:00", "Skrevet 12:00", false, true]);
  assert.equal(el.startet.textContent, "");

  ({ el } = clock({ ...base, startedLabel: "09:05",
    labels: { remaining: "Left", elapsed: "Written", newSession: "New session {{time}}" } }));
  assert.deepEqual([el.merke.textContent, el.brukt.textContent, el.startet.textContent],
    ["Left", "Written 12:00", "New session 09:05"]);

  ({ el } = clock({ ...base, startedLabel: "09:05" }));
  assert.equal(el.startet.textContent, "Ny økt startet 09:05");
});

test("clock: an expired session shows the goal line", () => {
  const base = { expired: true, remainingText: "00:00", elapsedText: "21:30", durationMinutes: 20, startedLabel: "" };
  const cases = [
    [undefined, "Skrevet", "Mål: 20 min nådd"],
    [{ elapsed: "Written", goalReached: "Goal of {{minutes}} min reached" }, "Written", "Goal of 20 min reached"],
    // Without the marker the text stands as it is; a second marker stays.
    [{ goalReached: "Well done" }, "Skrevet", "Well done"],
    [{ goalReached: "{{minutes}} / {{minutes}}" }, "Skrevet", "20 / {{minutes}}"],
  ];
  for (const [labels, word, goal] of cases) {
    const { el } = clock({ ...base, labels });
    assert.equal(el.merke.textContent, word);
    assert.equal(el.gjenstaar.textContent, "21:30");
    assert.equal(el.brukt.hidden, true);
    assert.equal(el.maal.hidden, false);
    assert.equal(el.maal.textContent, goal);
  }
});

test("clock: the start line replaces only the first marker and keeps the value literal", () => {
  const { el } = clock({
    expired: false, remainingText: "01:00", elapsedText: "00:00", durationMinutes: 1, startedLabel: "$& 10:00",
    labels: { remaining: "R", elapsed: "E", newSession: "{{time}} and {{time}}" },
  });
  assert.equal(el.startet.textContent, "$& 10:00 and {{time}}");
});

test("clock: a session going back from expired hides the goal line again", () => {
  const fw = fakeFramework();
  const { el } = run(KLOKKE, { html: KLOKKE_HTML, framework: fw });
  fw.emit("fokus-klokke", { expired: true, elapsedText: "20:00", durationMinutes: 20, startedLabel: "" });
  fw.emit("fokus-klokke", { expired: false, remainingText: "05:00", elapsedText: "20:00", durationMinutes: 25, startedLabel: "" });
  assert.deepEqual([el.maal.hidden, el.brukt.hidden, el.gjenstaar.textContent], [true, false, "05:00"]);
});

// Counts the writes to each element's text and hidden flag, as the web view would
// see them: every write, even of the same value, makes it lay out and paint again.
function countWrites(elements) {
  const writes = {};
  for (const [id, el] of Object.entries(elements)) {
    let text = el.textContent;
    let hidden = el.hidden;
    writes[id] = 0;
    Object.defineProperty(el, "textContent", {
      get: () => text,
      set: (v) => { writes[id]++; text = v == null ? "" : String(v); },
    });
    Object.defineProperty(el, "hidden", {
      get: () => hidden,
      set: (v) => { writes[id]++; hidden = Boolean(v); },
    });
  }
  return writes;
}

test("clock: only what changed is written; the quarter-second pushes in between touch nothing", () => {
  const running = (elapsedText, remainingText, elapsedMs) =>
    ({ expired: false, remainingText, elapsedText, elapsedMs, remainingMs: 1, durationMinutes: 20, startedLabel: "" });
  const expired = (elapsedText) =>
    ({ expired: true, remainingText: "00:00", elapsedText, durationMinutes: 20, startedLabel: "" });
  // [what, states pushed after the first, writes expected per element for those states]
  const cases = [
    ["the same second again, other milliseconds", [running("00:01", "19:59", 1250), running("00:01", "19:59", 1500)],
      { merke: 0, gjenstaar: 0, brukt: 0, maal: 0, startet: 0 }],
    ["the next second", [running("00:02", "19:58", 2000)],
      { merke: 0, gjenstaar: 1, brukt: 1, maal: 0, startet: 0 }],
    ["a new session's start line, then the same again", [{ ...running("00:01", "19:59", 1000), startedLabel: "09:05" },
      { ...running("00:01", "19:59", 1250), startedLabel: "09:05" }],
      { merke: 0, gjenstaar: 0, brukt: 0, maal: 0, startet: 1 }],
    ["the goal reached, then held", [expired("20:00"), expired("20:00")],
      { merke: 1, gjenstaar: 1, brukt: 1, maal: 2, startet: 0 }],
  ];
  for (const [what, states, expected] of cases) {
    const fw = fakeFramework();
    const { el } = run(KLOKKE, { html: KLOKKE_HTML, framework: fw });
    fw.emit("fokus-klokke", running("00:01", "19:59", 1000));
    const writes = countWrites(el);
    for (const p of states) fw.emit("fokus-klokke", p);
    assert.deepEqual(writes, expected, what);
  }
});

test("clock: the primary button drags the window; failures are ignored", async () => {
  const { document, fw, sandbox } = clock();
  document.fire("mousedown", { button: 2 });
  document.fire("mousedown", { button: 1 });
  assert.equal(fw.dragCalls.length, 0);
  document.fire("mousedown", { button: 0 });
  assert.equal(fw.dragCalls.length, 1);

  // A refused drag (rejected promise) and a missing call both stay quiet.
  sandbox.__OSTRELIN__.window.startDragging = () => Promise.reject("not allowed");
  document.fire("mousedown", { button: 0 });
  delete sandbox.__OSTRELIN__.window;
  assert.doesNotThrow(() => document.fire("mousedown", { button: 0 }));
  await tick();
});

// ---------------------------------------------------------------- update progress

const OPPDATERER_HTML = read("oppdaterer.html");
const OPPDATERER = pageScript(OPPDATERER_HTML);

test("update: the bar follows the progress events", () => {
  const fw = fakeFramework();
  const { el } = run(OPPDATERER, { html: OPPDATERER_HTML, framework: fw });
  assert.deepEqual(fw.listeners.map((l) => l.name), ["oppdaterer-framdrift"]);
  assert.equal(el.melding.textContent, "Laster ned…");
  const bar = el.framdrift;

  fw.emit("oppdaterer-framdrift", { percentText: "42%", message: "Laster ned… 42 %", indeterminate: false });
  assert.deepEqual([bar.classList.contains("ubestemt"), bar.style.width, el.melding.textContent],
    [false, "42%", "Laster ned… 42 %"]);

  // Sliding wins whatever the percentage says.
  fw.emit("oppdaterer-framdrift", { percentText: "77%", message: "Installerer…", indeterminate: true });
  assert.deepEqual([bar.classList.contains("ubestemt"), bar.style.width, el.melding.textContent],
    [true, "", "Installerer…"]);

  fw.emit("oppdaterer-framdrift", { percentText: "100%", message: "Ferdig. Starter på nytt…", indeterminate: false });
  assert.deepEqual([bar.classList.contains("ubestemt"), bar.style.width], [false, "100%"]);

  // Only exactly true adds the class; any truthy value clears the width.
  fw.emit("oppdaterer-framdrift", { percentText: "5%", message: "<b>x</b>", indeterminate: 1 });
  assert.deepEqual([bar.classList.contains("ubestemt"), bar.style.width, el.melding.textContent],
    [false, "", "<b>x</b>"]);
});
