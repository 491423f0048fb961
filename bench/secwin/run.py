#!/usr/bin/env python3
"""Opening a dictionary window and the sign-in popup, to the first paint of their page, in the
shell against a minimal WebKitGTK program that opens a second window on the same page.

  dictionary  shell: openVendorWindow('ordnett') called in the student page, to the first
              paint of the Ordnett start page in its pre-created window
  popup       shell: openAuthPopup(url) called in the student page, to the first paint of
              that page in the new sign-in window
  minimal     the baseline program, its first page loaded, from just before it creates a
              second window to the first paint of the same page there

Every program's traffic goes through the end-to-end tests' stand-in proxy (https included),
so all load the same pages the same way. Runs are interleaved; medians and ratios are printed.
Needs a display (xvfb-run -a -s "-screen 0 1280x800x24") and a test build of the shell.
"""
import argparse
import os
import statistics
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e"))
import harness  # noqa: E402

STUDENT = "http://elev.ostrelin.example"
DICTIONARY = "https://www.ordnett.example/"
POPUP = "https://accounts.google.example/p"
# Reports the first frame painted, in wall-clock milliseconds.
PAINT = """<!doctype html><html><head><meta charset="utf-8"><title>paint</title></head>
<body><h1>Ordbok</h1><input id="q"><script>
requestAnimationFrame(() => requestAnimationFrame(() =>
  fetch('/ctl/loaded?painted=' + (performance.timeOrigin + performance.now()) + '&where=' + location.hostname)));
</script></body></html>"""


def serve_pages(standin):
    for host, path in (("www.ordnett.example", "/"), ("accounts.google.example", "/p")):
        standin.pages[(host, path)] = PAINT


def painted(standin, where, timeout=30):
    deadline = time.time() + timeout
    with standin.results_cv:
        while True:
            for l in standin.loads:
                if l.get("where") == where and "painted" in l:
                    return float(l["painted"])
            if time.time() > deadline:
                raise RuntimeError("no paint from " + where)
            standin.results_cv.wait(0.5)


def shell_run(binary):
    s = harness.Shell(binary=binary, prod_origin=STUDENT, proxied=True)
    s.env["OSTRELIN_DEBUG"] = "0"
    serve_pages(s.standin)
    try:
        s.start()
        s.wait_loaded(timeout=60)
        time.sleep(1.0)  # start-up work settles
        t0 = s.js_ok("const t = performance.timeOrigin + performance.now();"
                     "await window.ostrelinVexo.openVendorWindow('ordnett'); return t;")
        dictionary = painted(s.standin, "www.ordnett.example") - t0
        t0 = s.js_ok("const t = performance.timeOrigin + performance.now();"
                     "await window.ostrelinVexo.openAuthPopup(%r); return t;" % POPUP)
        popup = painted(s.standin, "accounts.google.example") - t0
        return dictionary, popup
    finally:
        s.cleanup()


def minimal_run(binary, second, where):
    standin = harness.StandIn()
    serve_pages(standin)
    proc = subprocess.Popen([binary, STUDENT + "/elev/", second, standin.origin], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True, start_new_session=True)
    try:
        opening = None
        for line in proc.stdout:
            if '"opening"' in line:
                opening = float(line.split('"at_ms":')[1].rstrip("}\n"))
                break
        return painted(standin, where) - opening
    finally:
        os.killpg(proc.pid, 9)
        proc.wait()
        standin.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--shell", required=True)
    ap.add_argument("--minimal", required=True)
    ap.add_argument("--runs", type=int, default=5)
    a = ap.parse_args()
    wm = subprocess.Popen(["openbox"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) if harness.shutil.which("openbox") else None
    time.sleep(0.5)
    rows = {"shell dictionary": [], "shell popup": [], "minimal second window (dictionary page)": [],
            "minimal second window (popup page)": []}
    try:
        for _ in range(a.runs):
            d, p = shell_run(a.shell)
            rows["shell dictionary"].append(d)
            rows["shell popup"].append(p)
            rows["minimal second window (dictionary page)"].append(minimal_run(a.minimal, DICTIONARY, "www.ordnett.example"))
            rows["minimal second window (popup page)"].append(minimal_run(a.minimal, POPUP, "accounts.google.example"))
    finally:
        if wm:
            wm.terminate()
    med = {k: statistics.median(v) for k, v in rows.items()}
    for k, v in rows.items():
        print("%-42s median %7.1f ms   runs %s" % (k, med[k], " ".join("%.0f" % x for x in v)))
    print("dictionary / minimal: %.2fx (goal <= 0.5x)" % (med["shell dictionary"] / med["minimal second window (dictionary page)"]))
    print("popup / minimal:      %.2fx (goal <= 1.2x)" % (med["shell popup"] / med["minimal second window (popup page)"]))


if __name__ == "__main__":
    main()
