// The blocked-link notice script as the shell fills it in, run under Node on a
// small fake document: which frames give way to a box, when the banner shows and
// goes, and that any text shows literally.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import vm from "node:vm";

const FILL = process.env.OSTRELIN_NOTICE_FILL;
if (!FILL) throw new Error("OSTRELIN_NOTICE_FILL must name the notice_fill helper");

const EMBED = "Dette innholdet kan ikke vises i tindrasea. Resten av siden virker som vanlig.";
const LINK = "Denne lenken er utenfor tindrasea. Ressursen er åpen — resten av nettet er ikke.";

const BOX_STYLE = (h) =>
  "display:flex;align-items:center;justify-content:center;text-align:center;padding:16px;" +
  `box-sizing:border-box;width:100%;min-height:${h}px;background:#F5F5F4;color:#57534E;` +
  "border:1px dashed #A8A29E;border-radius:8px;font:14px/1.5 -apple-system,system-ui,sans-serif";
const BANNER_STYLE =
  "position:fixed;top:0;left:0;right:0;z-index:2147483647;background:#7C2D12;color:#fff;" +
  "font:14px/1.5 -apple-system,system-ui,sans-serif;padding:10px 16px;text-align:center;" +
  "box-shadow:0 2px 8px rgba(0,0,0,.25)";

// The script for a refused URL, or null when the shell would show nothing.
function fill(url, embed = EMBED, link = LINK) {
  try {
    return execFileSync(FILL, [url, embed, link], { encoding: "utf8" });
  } catch (e) {
    if (e.status === 3) return null;
    throw e;
  }
}

function element(tag) {
  const attributes = {};
  return {
    tagName: tag.toUpperCase(),
    id: "",
    textContent: "",
    style: { cssText: "", display: "" },
    parentNode: null,
    children: [],
    setAttribute: (name, value) => (attributes[name] = String(value)),
    hasAttribute: (name) => Object.hasOwn(attributes, name),
    getAttribute: (name) => (Object.hasOwn(attributes, name) ? attributes[name] : null),
    appendChild(child) {
      child.parentNode = this;
      this.children.push(child);
      return child;
    },
    insertBefore(child, ref) {
      child.parentNode = this;
      this.children.splice(this.children.indexOf(ref), 0, child);
      return child;
    },
    removeChild(child) {
      this.children.splice(this.children.indexOf(child), 1);
      child.parentNode = null;
      return child;
    },
  };
}

function frame(src, offsetHeight) {
  const f = element("iframe");
  f.src = src;
  f.offsetHeight = offsetHeight;
  return f;
}

// A page: a body holding a container with the given frames; timers run on demand.
function page(frames = []) {
  const body = element("body");
  const container = body.appendChild(element("div"));
  for (const f of frames) container.appendChild(f);
  const timers = [];
  const all = (node) => [node, ...node.children.flatMap(all)];
  const document = {
    body,
    createElement: (tag) => element(tag),
    querySelectorAll(selector) {
      assert.equal(selector, "iframe[src]");
      return all(body).filter((n) => n.tagName === "IFRAME" && n.src);
    },
    getElementById: (id) => all(body).find((n) => n.id === id) || null,
  };
  const sandbox = { document, setTimeout: (fn, ms) => timers.push({ fn, ms }) };
  vm.createContext(sandbox);
  return {
    body,
    container,
    timers,
    run: (script) => vm.runInContext(script, sandbox),
    banners: () => all(body).filter((n) => n.id === "ostrelin-utanfor"),
    boxes: () => container.children.filter((n) => n.tagName === "DIV"),
  };
}

test("notice: a frame of the refused host gives way to one box, and the banner stays away", () => {
  const f = frame("https://evil.example/embed/1", 300);
  const other = frame("https://ok.example/", 200);
  const p = page([f, other]);
  p.run(fill("https://evil.example/page"));

  assert.equal(f.getAttribute("data-ostrelin-utanfor"), "1");
  assert.equal(f.style.display, "none");
  assert.equal(p.container.children.indexOf(f) - 1, p.container.children.indexOf(p.boxes()[0]), "box before frame");
  assert.equal(p.boxes().length, 1);
  assert.equal(p.boxes()[0].textContent, EMBED);
  assert.equal(p.boxes()[0].style.cssText, BOX_STYLE(300));
  assert.equal(other.style.display, "", "a frame of another host stays");
  assert.equal(p.banners().length, 0);
  assert.equal(p.timers.length, 0);

  // Refused again: the frame is marked, no other frame is there, so the banner shows.
  p.run(fill("https://evil.example/page"));
  assert.equal(p.boxes().length, 1);
  assert.equal(p.banners().length, 1);
});

test("notice: every frame of the host in one run, substring match, 120 px at least", () => {
  const a = frame("https://evil.example/a", 0);
  const b = frame("https://evil.example/b", undefined);
  const c = frame("https://ok.example/?next=https://evil.example/", 80);
  const d = frame("https://ok.example/", 80);
  const p = page([a, b, c, d]);
  p.run(fill("https://evil.example/"));
  assert.deepEqual(
    [a, b, c, d].map((f) => f.style.display),
    ["none", "none", "none", ""],
  );
  assert.deepEqual(
    p.boxes().map((box) => box.style.cssText),
    [BOX_STYLE(120), BOX_STYLE(120), BOX_STYLE(120)],
  );
  assert.equal(p.banners().length, 0);
});

test("notice: the banner shows once for six seconds, then may show again", () => {
  const p = page([frame("https://ok.example/", 100)]);
  p.run(fill("https://evil.example/x?y#z"));
  const [banner] = p.banners();
  assert.equal(banner.textContent, `${LINK} (evil.example)`);
  assert.equal(banner.style.cssText, BANNER_STYLE);
  assert.equal(banner.parentNode, p.body);
  assert.deepEqual(
    p.timers.map((t) => t.ms),
    [6000],
  );

  p.run(fill("https://evil.example/other"));
  assert.equal(p.banners().length, 1, "a second refusal while it shows adds nothing");
  assert.equal(p.timers.length, 1);

  p.timers.shift().fn();
  assert.equal(p.banners().length, 0);
  p.run(fill("https://evil.example/again"));
  assert.equal(p.banners().length, 1);
  assert.equal(p.timers[0].ms, 6000);
});

test("notice: the host is the parsed one", () => {
  for (const [url, host] of [
    ["HTTPS://User:pw@EVIL.Example:8443/x", "evil.example"],
    ["https://bücher.example/", "xn--bcher-kva.example"],
    ["http://[0:0::1]:8080/", "[::1]"],
    ["https://evil.example\\@elev.ostrelin.example/", "evil.example"],
  ]) {
    const p = page();
    p.run(fill(url));
    assert.equal(p.banners()[0].textContent, `${LINK} (${host})`, url);
  }
});

test("notice: nothing for a refused URL without host", () => {
  for (const url of ["about:blank", "data:text/html,x", "javascript:alert(1)", "ostrelin:///x", "not a url"]) {
    assert.equal(fill(url), null, url);
  }
});

test("notice: texts show literally, whatever they hold", () => {
  const hostile = [
    'quote " and \' and \\ backslash',
    "</script><script>globalThis.pwned = 1</script>",
    "<b>markup</b> & entities &amp;",
    "line\nbreak\r\u2028\u2029 and tab\t",
    "æøå ÆØÅ — “curly” ✓",
    "__OSTRELIN_LINK_TEXT__ __OSTRELIN_HOST__",
    '"; globalThis.pwned = 1; "',
  ];
  for (const text of hostile) {
    const p = page([frame("https://evil.example/f", 10)]);
    const script = fill("https://evil.example/", text, text);
    p.run(script);
    assert.equal(p.boxes()[0].textContent, text);
    p.run(script);
    assert.equal(p.banners()[0].textContent, `${text} (evil.example)`);
    assert.equal(p.run("typeof pwned"), "undefined", "no text ran as code");
  }
});

test("notice: a page that breaks the script is left as it was", () => {
  const p = page();
  p.body.appendChild = () => {
    throw new Error("no");
  };
  assert.doesNotThrow(() => p.run(fill("https://evil.example/")));
  assert.equal(p.timers.length, 0);
});
