#!/usr/bin/env python3
"""Opening a dictionary window and the sign-in popup, to the first paint of their page, in the
shell against a minimal WebKitGTK program that opens a second window on the same page.

  dictionary  shell: openVendorWindow('ordnett') called in the student page, to the first
              paint of the Ordnett start page in its pre-created window
  popup       shell: openAuthPopup(url) called in the student page, to the first paint of
              that page in the new sign-in window
  minimal     the baseline program, its first page loaded, from just before it creates a
              second window to the first paint of the same page there

Both programs are launched the same way, by the end-to-end tests' harness: each launch with a
fresh HOME (so no shader or web cache carries over from an earlier run), the same environment,
web processes in the sandbox, all traffic through the harness's stand-in proxy (https
included). The stand-in's TLS certificate is made before anything is timed. Runs are
interleaved; medians, ranges and ratios are printed with the load average.
Needs a display (xvfb-run -a -s "-screen 0 1280x800x24") and a test build of the shell.
"""
import argparse
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e"))
import harness  # noqa: E402

STUDENT = "http://elev.ostrelin.example"
DICTIONARY = "https://www.ordnett.example/"
POPUP = "https://accounts.google.example/p"
# Reports, in wall-clock milliseconds, the first frame painted each time the page is shown: a page
# loaded while its window was hidden reports when the window is shown.
PAINT = """<!doctype html><html><head><meta charset="utf-8"><title>paint</title></head>
<body><h1>Ordbok</h1><input id="q"><script>
function painted() {
  requestAnimationFrame(() => requestAnimationFrame(() =>
    fetch('/ctl/loaded?painted=' + (performance.timeOrigin + performance.now()) + '&where=' + location.hostname)));
}
if (document.visibilityState === 'visible') painted();
document.addEventListener('visibilitychange', () => { if (document.visibilityState === 'visible') painted(); });
</script></body></html>"""


def serve_pages(standin):
    for host, path in (("www.ordnett.example", "/"), ("accounts.google.example", "/p")):
        standin.pages[(host, path)] = PAINT
    # The certificate for the https pages, made now rather than inside the first timed load.
    standin.tls_context()


def painted(standin, where, since, timeout=30):
    """The first paint `where` reported after `since` (wall-clock ms)."""
    deadline = time.time() + timeout
    with standin.results_cv:
        while True:
            for l in standin.loads:
                if l.get("where") == where and "painted" in l and float(l["painted"]) > since:
                    return float(l["painted"])
            if time.time() > deadline:
                raise RuntimeError("no paint from " + where)
            standin.results_cv.wait(0.5)


def shell_run(binary, settle):
    s = harness.Shell(binary=binary, prod_origin=STUDENT, proxied=True)
    s.env["OSTRELIN_DEBUG"] = "0"
    serve_pages(s.standin)
    try:
        s.start()
        s.wait_loaded(timeout=60)
        time.sleep(settle)  # start-up work settles
        t0 = s.js_ok("const t = performance.timeOrigin + performance.now();"
                     "await window.ostrelinVexo.openVendorWindow('ordnett'); return t;")
        dictionary = painted(s.standin, "www.ordnett.example", t0) - t0
        t0 = s.js_ok("const t = performance.timeOrigin + performance.now();"
                     "await window.ostrelinVexo.openAuthPopup(%r); return t;" % POPUP)
        popup = painted(s.standin, "accounts.google.example", t0) - t0
        return dictionary, popup
    finally:
        s.cleanup()


def minimal_run(binary, second, where):
    # The harness's launch, home and environment, with the minimal program in place of the shell.
    s = harness.Shell(binary=binary, prod_origin=STUDENT)
    s.args = [STUDENT + "/elev/", second, s.standin.origin]
    serve_pages(s.standin)
    try:
        s.start()
        line = s.lines[s.wait_line('"opening"', timeout=60)]
        opening = float(line.split('"at_ms":')[1].rstrip("}\n"))
        return painted(s.standin, where, opening) - opening
    finally:
        s.cleanup()


def spread(values):
    return "median %7.1f ms [%.0f-%.0f]" % (statistics.median(values), min(values), max(values))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--shell", required=True)
    ap.add_argument("--minimal", required=True)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--settle", type=float, default=1.0, help="seconds between the student page's load and the first open")
    a = ap.parse_args()
    wm = subprocess.Popen(["openbox"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) if harness.shutil.which("openbox") else None
    time.sleep(0.5)
    rows = {"shell dictionary": [], "shell popup": [], "minimal second window (dictionary page)": [],
            "minimal second window (popup page)": []}
    load_before = os.getloadavg()
    try:
        for _ in range(a.runs):
            d, p = shell_run(a.shell, a.settle)
            rows["shell dictionary"].append(d)
            rows["shell popup"].append(p)
            rows["minimal second window (dictionary page)"].append(minimal_run(a.minimal, DICTIONARY, "www.ordnett.example"))
            rows["minimal second window (popup page)"].append(minimal_run(a.minimal, POPUP, "accounts.google.example"))
    finally:
        if wm:
            wm.terminate()
    load_after = os.getloadavg()
    med = {k: statistics.median(v) for k, v in rows.items()}
    for k, v in rows.items():
        print("%-42s %s   runs %s" % (k, spread(v), " ".join("%.0f" % x for x in v)))
    print("dictionary / minimal: %.2fx (goal <= 0.5x)" % (med["shell dictionary"] / med["minimal second window (dictionary page)"]))
    print("popup / minimal:      %.2fx (goal <= 1.2x)" % (med["shell popup"] / med["minimal second window (popup page)"]))
    print("load average (1, 5, 15 min): before %.1f %.1f %.1f, after %.1f %.1f %.1f on %d CPUs" %
          (load_before + load_after + (os.cpu_count(),)))


if __name__ == "__main__":
    main()
