#!/usr/bin/env python3
"""Start-up with the release channel answering "no update", beside start-up with the check skipped.

Serves a student page at /elev and a manifest that offers the running version (so: no update)
from a local HTTP server, and launches the shell --runs times each way, interleaved, each with
a fresh temporary HOME:

  checked   the production channel points at the local manifest
  skipped   OSTRELIN_SKIP_UPDATE=1

and measures from just before the spawn to the line "[boot] page-load finished=true label=main
url=<server>/elev" on its standard output. Prints the medians and the ratio checked/skipped
(goal: at most 1.05). Needs a display (xvfb-run -a) and a test build of the shell
(-DOSTRELIN_TEST_HOOKS=ON). Standard library only.
"""
import argparse
import http.server
import json
import os
import shutil
import signal
import socketserver
import statistics
import subprocess
import sys
import tempfile
import threading
import time

PAGE = b"<!doctype html><html><head><meta charset=utf-8><title>Elev</title></head><body>Elev</body></html>"


class _Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def serve(version):
    manifest = json.dumps({"version": version, "platforms": {}}).encode()

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *a):
            pass

        def do_GET(self):
            path = self.path.split("?", 1)[0]
            body, ctype = (PAGE, "text/html") if path in ("/elev", "/elev/") else \
                (manifest, "application/json") if path == "/updates/latest.json" else (b"", "text/plain")
            self.send_response(200 if body else 404)
            self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    server = _Server(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, "http://127.0.0.1:%d" % server.server_address[1]


def launch(shell, origin, skipped, timeout):
    home = tempfile.mkdtemp(prefix="ostrelin-bench-home-")
    env = {k: v for k, v in os.environ.items() if not k.startswith("OSTRELIN_")}
    env.update({"HOME": home, "XDG_DATA_HOME": os.path.join(home, ".local/share"),
                "XDG_CONFIG_HOME": os.path.join(home, ".config"), "TMPDIR": home, "NO_AT_BRIDGE": "1",
                "OSTRELIN_TEST_PROD_ORIGIN": origin, "OSTRELIN_TEST_PROD_MANIFEST": origin + "/updates/latest.json"})
    if skipped:
        env["OSTRELIN_SKIP_UPDATE"] = "1"
    want = "[boot] page-load finished=true label=main url=%s/elev" % origin
    t0 = time.monotonic()
    proc = subprocess.Popen([shell], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            start_new_session=True)
    seen = None
    lines = []
    deadline = t0 + timeout
    try:
        for raw in proc.stdout:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            lines.append(line)
            if line.startswith(want):
                seen = time.monotonic() - t0
                break
            if time.monotonic() > deadline:
                break
    finally:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()
        shutil.rmtree(home, ignore_errors=True)
    if seen is None:
        sys.exit("a launch never loaded the page:\n" + "\n".join(lines))
    checked_line = "[Update] none (or unreachable) — starting as today"
    if not skipped and checked_line not in lines:
        sys.exit("the checked launch did not check:\n" + "\n".join(lines))
    return seen * 1000


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--shell", required=True)
    ap.add_argument("--runs", type=int, default=9)
    ap.add_argument("--version", default="1.0.30", help="the version the manifest offers (the shell's own)")
    ap.add_argument("--timeout", type=float, default=60)
    args = ap.parse_args()
    if not os.environ.get("DISPLAY") and not os.environ.get("WAYLAND_DISPLAY"):
        sys.exit('no display: run under xvfb-run -a -s "-screen 0 1280x800x24"')
    server, origin = serve(args.version)
    times = {"checked": [], "skipped": []}
    load_before = os.getloadavg()
    launch(args.shell, origin, True, args.timeout)  # warms the disk cache for both
    for i in range(args.runs):
        for skipped in (False, True) if i % 2 == 0 else (True, False):
            times["skipped" if skipped else "checked"].append(launch(args.shell, origin, skipped, args.timeout))
    load_after = os.getloadavg()
    server.shutdown()
    c, s = statistics.median(times["checked"]), statistics.median(times["skipped"])
    within = [a / b for a, b in zip(times["checked"], times["skipped"])]
    print("exec to student page loaded, median of %d launches each, interleaved (ms), %d cores" %
          (args.runs, os.cpu_count()))
    print("  load average (1, 5, 15 min) before: %.1f %.1f %.1f, after: %.1f %.1f %.1f" % (load_before + load_after))
    print("  update check answered \"no update\": %8.1f" % c)
    print("  update check skipped:              %8.1f" % s)
    print("  ratio of the medians:              %8.3f  (goal <= 1.05)" % (c / s))
    print("  ratio within a pair, median (lowest-highest): %.3f (%.3f-%.3f)" %
          (statistics.median(within), min(within), max(within)))


if __name__ == "__main__":
    main()
