#!/usr/bin/env python3
"""Start-up and IPC round trip: the shell against a minimal WebKitGTK program.

Serves a local student page, launches each program N times (interleaved) under the current
display, and prints the medians side by side with the ratio shell/minimal:

  start-up     exec to "student page finished loading", seen on the program's standard output
               (the shell: "[boot] page-load finished=true label=main url=<this server>/elev";
               the minimal program: its {"event":"load_finished"} line), counted from just
               before the process is spawned
  tiny IPC     one round trip of a tiny call, timed in the page over --tiny-calls calls
               (the shell: log_to_terminal through window.__OSTRELIN__.core.invoke;
               the minimal program: its "log" command)
  5 MiB IPC    one round trip of a byte array sent as a JSON array of numbers, median of
               --big-calls calls timed in the page (the shell: save_file_copy of
               "tindrase-bench.docx" into a temporary Downloads; the minimal program: "echo",
               which sends the array back and the page parses it)
  5 MiB saved  the minimal program's "save": the same array checked and turned into bytes in
               the page, uploaded to the program's own scheme ahead of the call, written to a flushed
               temporary file renamed into ~/Downloads, its path sent back: the work the shell's
               save_file_copy does, so this ratio is the one that compares like with like
               (--save-json sends the array as JSON text instead, about four bytes per byte)

With --baseline, a second shell build (an earlier commit, say) is launched in the same
interleaved runs and shown beside the first, so that a change is measured side by side.

Needs a display: run it under `xvfb-run -a -s "-screen 0 1280x800x24"` where there is none.
The shell must be a test build (-DOSTRELIN_TEST_HOOKS=ON) so that it takes its student
site from OSTRELIN_TEST_PROD_ORIGIN. Standard library only.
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

# The phases of one 5 MiB call of the shell, each from the mark before it to its own:
# (name, where it ends, what it covers). Page marks come from the page-side script,
# the others from the shell's "[ipc-timing]" lines on standard error.
PHASES = [
    ("convert", "bytes", "page: the array of numbers to bytes, the envelope text"),
    ("upload", "upload-begin", "page to the shell's scheme handler: fetch, WebKit"),
    ("body read", "upload-read", "the scheme handler reads the request body"),
    ("stored", "upload-stored", "the core keeps the upload for its call"),
    ("upload done", "uploaded", "the upload answered, the page's fetch settles"),
    ("message", "message", "the call's message from the page to the shell"),
    ("message read", "message-read", "the message's text out of the script value"),
    ("envelope", "envelope", "key, caps, JSON, the upload claimed"),
    ("arguments", "command-begin", "the command's arguments decoded"),
    ("write+fsync", "command-end", "the command: checks, temporary file, fsync, rename"),
    ("reply out", "reply", "the answer encoded and handed to the main loop"),
    ("reply back", "answered", "the answer through WebKit to the page-side script"),
    ("settle", "end", "the answer read and the caller's promise settled"),
]
HERE = os.path.dirname(os.path.abspath(__file__))
PAGE = os.path.join(HERE, "page.html")
SHELL_LOAD_LINE = "[boot] page-load finished=true label=main url="


class _Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


class PageServer:
    """The student page, its configuration and the inbox for the page's results."""

    def __init__(self, config):
        with open(PAGE, "rb") as f:
            self.page = f.read()
        self.config = dict(config)
        self.results = {}
        self.cv = threading.Condition()
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *a):
                pass

            def do_GET(self):
                path = self.path.split("?", 1)[0]
                if path in ("/elev", "/elev/"):
                    return self._send(200, "text/html; charset=utf-8", outer.page)
                if path == "/bench/config":
                    with outer.cv:
                        body = json.dumps(outer.config).encode()
                    return self._send(200, "application/json", body)
                self._send(404, "text/plain", b"not found")

            def do_POST(self):
                n = int(self.headers.get("Content-Length", "0"))
                raw = self.rfile.read(n)
                if self.path == "/bench/result":
                    try:
                        body = json.loads(raw or b"{}")
                    except ValueError:
                        body = {"error": "unreadable result"}
                    with outer.cv:
                        outer.results[outer.config["run"]] = body
                        outer.cv.notify_all()
                    return self._send(200, "application/json", b"{}")
                self._send(404, "text/plain", b"not found")

            def _send(self, code, ctype, body):
                self.send_response(code)
                self.send_header("Content-Type", ctype)
                self.send_header("Cache-Control", "no-store")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.server = _Server(("127.0.0.1", 0), Handler)
        self.origin = "http://127.0.0.1:%d" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def start_run(self, run_id):
        with self.cv:
            self.config["run"] = run_id

    def wait_result(self, run_id, deadline):
        with self.cv:
            while run_id not in self.results:
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.cv.wait(min(left, 0.5))
            return self.results.pop(run_id)

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class Launch:
    """One launch of a program with a fresh home; stdout lines kept with their arrival time."""

    def __init__(self, argv, env, home):
        self.lines = []
        self.cv = threading.Condition()
        self.stderr_path = os.path.join(home, "stderr.txt")
        self._stderr = open(self.stderr_path, "wb")
        env = dict(env)
        self.t0 = time.monotonic_ns()
        env["MINIMAL_WEBKIT_T0_NS"] = str(self.t0)
        # Its own session: WebKit's helper processes end with the program.
        self.proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=self._stderr, start_new_session=True)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for raw in self.proc.stdout:
            t = time.monotonic_ns()
            with self.cv:
                self.lines.append((t, raw.decode("utf-8", "replace").rstrip("\n")))
                self.cv.notify_all()
        with self.cv:
            self.lines.append((time.monotonic_ns(), None))  # end of output
            self.cv.notify_all()

    def wait_line(self, pred, deadline):
        """Returns (ms since spawn, line) of the first line pred accepts, or None."""
        with self.cv:
            i = 0
            while True:
                while i < len(self.lines):
                    t, line = self.lines[i]
                    if line is None:
                        return None
                    if pred(line):
                        return (t - self.t0) / 1e6, line
                    i += 1
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.cv.wait(min(left, 0.5))

    def output_tail(self, n=30):
        with self.cv:
            out = [l for _, l in self.lines if l is not None][-n:]
        try:
            with open(self.stderr_path, "rb") as f:
                err = f.read().decode("utf-8", "replace").splitlines()[-n:]
        except OSError:
            err = []
        return "pid %d, exit status %s\nstdout:\n  " % (self.proc.pid, self.proc.poll()) + "\n  ".join(out) + "\nstderr:\n  " + "\n  ".join(err)

    def stop(self, grace=0.0):
        if grace > 0:
            try:
                self.proc.wait(timeout=grace)
            except subprocess.TimeoutExpired:
                pass
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.proc.wait(timeout=10)
        self._reader.join(timeout=5)
        self.proc.stdout.close()
        self._stderr.close()


def clean_env(home, jsc_gc_signal):
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("OSTRELIN_") and k not in ("MINIMAL_WEBKIT_T0_NS", "JSC_SIGNAL_FOR_GC")}
    tmp = os.path.join(home, "tmp")
    os.makedirs(tmp, exist_ok=True)
    env.update({
        "HOME": home,
        "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
        "XDG_CONFIG_HOME": os.path.join(home, ".config"),
        "XDG_CACHE_HOME": os.path.join(home, ".cache"),
        "TMPDIR": tmp,
        "NO_AT_BRIDGE": "1",
    })
    if jsc_gc_signal:
        # JavaScriptCore stops threads for its collector with SIGUSR1 unless told otherwise;
        # a process that takes SIGUSR1 for itself hangs at its first collection.
        env["JSC_SIGNAL_FOR_GC"] = str(jsc_gc_signal)
    return env


def shell_timings(stderr_path):
    """The shell's "[ipc-timing] phase ms" lines as (ms, phase), in order."""
    out = []
    try:
        with open(stderr_path, "rb") as f:
            for raw in f:
                parts = raw.decode("utf-8", "replace").split()
                if len(parts) == 3 and parts[0] == "[ipc-timing]":
                    try:
                        out.append((float(parts[2]), parts[1]))
                    except ValueError:
                        pass
    except OSError:
        pass
    return out


def shell_groups(timings):
    """The shell's lines split into calls: a call begins with its upload, or with its
    message when it uploaded nothing."""
    groups = []
    for t, phase in timings:
        cur = groups[-1] if groups else None
        if cur is None or phase == "upload-begin" or (phase == "message" and "message" in cur):
            groups.append({})
            cur = groups[-1]
        cur.setdefault(phase, t)
    return groups


def call_phases(page_marks, shell_marks):
    """One call's phase durations (ms) by PHASES name; a phase whose mark is missing
    (a transport without uploads, say) is left out and the next counts from the mark before."""
    at = dict(shell_marks)
    at.update(page_marks)
    prev = at.get("start")
    out = {}
    for name, mark, _ in PHASES:
        if prev is None:
            return None
        if mark in at:
            out[name] = at[mark] - prev
            prev = at[mark]
    return out if "settle" in out else None


def run_once(kind, args, server, run_id):
    """Launches one program once; returns {"load_ms", "tiny_ms", "big_ms"} or raises RuntimeError."""
    home = tempfile.mkdtemp(prefix="ostrelin-bench-%s-" % kind)
    env = clean_env(home, args.jsc_gc_signal)
    student_url = server.origin + "/elev"
    shell_like = kind in ("shell", "baseline")
    if shell_like:
        env["OSTRELIN_TEST_PROD_ORIGIN"] = server.origin
        if not args.no_phases:
            env["OSTRELIN_TEST_IPC_TIMING"] = "1"
        argv = [args.shell if kind == "shell" else args.baseline]
        is_load = lambda l: SHELL_LOAD_LINE in l
    else:
        argv = [args.minimal, student_url] + ([] if args.minimal_no_sandbox else ["--sandbox"])
        is_load = lambda l: l.startswith('{"event":"load_f')  # load_finished or load_failed
    server.start_run(run_id)
    launch = Launch(argv, env, home)
    deadline = time.monotonic() + args.timeout
    try:
        got = launch.wait_line(is_load, deadline)
        if got is None:
            raise RuntimeError("%s: the student page never finished loading\n%s" % (kind, launch.output_tail()))
        load_ms, line = got
        if shell_like:
            url = line.split(SHELL_LOAD_LINE, 1)[1]
            if not url.startswith(student_url):
                raise RuntimeError("shell loaded %s, not %s: is it a test build (-DOSTRELIN_TEST_HOOKS=ON)?" %
                                   (url, student_url))
        elif '"load_failed"' in line:
            raise RuntimeError("minimal: %s" % line)
        res = server.wait_result(run_id, deadline)
        if res is None:
            raise RuntimeError("%s: the page reported nothing within %ds%s\n%s" % (
                kind, args.timeout, "" if args.jsc_gc_signal else "",
                launch.output_tail()))
        if "error" in res:
            raise RuntimeError("%s: the page failed: %s\n%s" % (kind, res["error"], launch.output_tail()))
        if res.get("mode") != ("shell" if shell_like else kind):
            raise RuntimeError("%s: the page ran in %s mode" % (kind, res.get("mode")))
        copy = os.path.join(home, "Downloads", "tindrase-bench.docx")
        if args.big_calls and (not os.path.isfile(copy) or os.path.getsize(copy) != args.big_bytes):
            raise RuntimeError("%s: no %d-byte copy at %s" % (kind, args.big_bytes, copy))
        phases = []
        if shell_like:
            launch.stop()
            # The timed 5 MiB calls were the shell's last calls.
            page = res.get("big_phases", [])
            groups = shell_groups(shell_timings(launch.stderr_path))[-len(page):] if page else []
            for marks, mine in zip(page, groups):
                p = call_phases(marks, mine)
                if p:
                    phases.append(p)
        else:
            # The minimal program prints the page's report and leaves by itself.
            if launch.wait_line(lambda l: l.startswith('{') and '"event":"ipc"' in l, deadline) is None:
                raise RuntimeError("minimal: no ipc line\n%s" % launch.output_tail())
            launch.stop(grace=5.0)
        out = {"load_ms": load_ms, "tiny_ms": res["tiny_ms"], "big_ms": median_or_zero(res["big_ms"]),
               "big_ms_all": res["big_ms"]}
        if phases:
            out["phases"] = phases
        if kind == "minimal":
            out["save_ms"] = median_or_zero(res["save_ms"])
            out["save_ms_all"] = res["save_ms"]
            out["self_load_ms"] = json.loads(line).get("exec_to_load_ms")  # its own clock, for comparison
        return out
    finally:
        if launch.proc.poll() is None:
            launch.stop()
        shutil.rmtree(home, ignore_errors=True)


def median_or_zero(values):
    return statistics.median(values) if values else 0.0


def fmt(v):
    return "%.3f" % v if abs(v) < 10 else "%.1f" % v


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--shell", required=True, help="the ostrelin-lumeravik binary (a test build)")
    ap.add_argument("--minimal", required=True, help="the minimal_webkit binary")
    ap.add_argument("--baseline", help="another build of the shell, launched in the same runs and shown beside it")
    ap.add_argument("-n", "--runs", type=int, default=5, help="launches of each program (default 5)")
    ap.add_argument("--tiny-calls", type=int, default=200, help="tiny calls timed per launch (default 200)")
    ap.add_argument("--big-calls", type=int, default=5,
                    help="5 MiB calls timed per launch (default 5; 0 leaves them out, for start-up alone)")
    ap.add_argument("--big-bytes", type=int, default=5 * 1024 * 1024, help="size of the byte array (default 5 MiB)")
    ap.add_argument("--save-json", action="store_true",
                    help="the minimal program's save gets the array as JSON text, not as bytes")
    ap.add_argument("--minimal-no-sandbox", action="store_true",
                    help="run the minimal program's web processes outside the sandbox the shell uses")
    ap.add_argument("--jsc-gc-signal", type=int, default=0,
                    help="JSC_SIGNAL_FOR_GC for both programs (default 0: JavaScriptCore's own SIGUSR1)")
    ap.add_argument("--timeout", type=int, default=120, help="seconds one launch may take (default 120)")
    ap.add_argument("--only", choices=("shell", "baseline", "minimal"), help="launch only this program (no table)")
    ap.add_argument("--json", help="also write every launch's numbers to this file")
    ap.add_argument("--no-phases", action="store_true",
                    help="launch the shell without timing the phases of its 5 MiB calls")
    args = ap.parse_args()

    if not os.environ.get("DISPLAY") and not os.environ.get("WAYLAND_DISPLAY"):
        print("No display. Run it under Xvfb, e.g.:\n  xvfb-run -a -s \"-screen 0 1280x800x24\" %s %s" %
              (sys.executable, " ".join(sys.argv)), file=sys.stderr)
        return 2
    for path in (args.shell, args.minimal) + ((args.baseline,) if args.baseline else ()):
        if not os.access(path, os.X_OK):
            print("not an executable: %s" % path, file=sys.stderr)
            return 2

    server = PageServer({"tiny_calls": args.tiny_calls, "big_calls": args.big_calls, "big_bytes": args.big_bytes,
                         "warmup_tiny": 20, "warmup_big": 1 if args.big_calls else 0, "save_json": args.save_json})
    runs = {"shell": [], "baseline": [], "minimal": []}
    load_before = os.getloadavg()
    kinds = ("shell", "baseline", "minimal") if args.baseline else ("shell", "minimal")
    failures = 0
    try:
        run_id = 0
        # Interleaved, so that a slow spell of the machine falls on both programs.
        for i in range(args.runs):
            for kind in ((args.only,) if args.only else kinds):
                run_id += 1
                try:
                    r = run_once(kind, args, server, run_id)
                except RuntimeError as e:
                    failures += 1
                    print("run %d %s FAILED: %s" % (i + 1, kind, e), file=sys.stderr)
                    continue
                runs[kind].append(r)
                print("run %d %-8s  start-up %8.1f ms  tiny %7.3f ms  %d B %8.1f ms%s" %
                      (i + 1, kind, r["load_ms"], r["tiny_ms"], args.big_bytes, r["big_ms"],
                       "  saved %8.1f ms" % r["save_ms"] if "save_ms" in r else ""), flush=True)
    finally:
        server.close()

    if args.json:
        with open(args.json, "w") as f:
            json.dump({"args": vars(args), "runs": runs}, f, indent=1)
    if args.only:
        return 1 if failures else 0
    if not runs["shell"] or not runs["minimal"]:
        print("not enough successful launches for a table", file=sys.stderr)
        return 1

    mib = args.big_bytes / (1024 * 1024)
    rows = [("start-up: exec to page loaded (ms)", "load_ms", "load_ms"),
            ("tiny IPC round trip (ms)", "tiny_ms", "tiny_ms")]
    if args.big_calls:
        rows += [("%g MiB IPC round trip (ms)" % mib, "big_ms", "big_ms"),
                 ("%g MiB saved, same work (ms)" % mib, "big_ms", "save_ms")]
    print()
    print("medians over %d shell, %s%d minimal launches%s" %
          (len(runs["shell"]), "%d baseline and " % len(runs["baseline"]) if args.baseline else "",
           len(runs["minimal"]), " (minimal outside the sandbox)" if args.minimal_no_sandbox else ""))
    base = bool(args.baseline and runs["baseline"])
    print("%-36s %24s %24s %14s" % ("measure", "shell [range]", "minimal [range]", "shell/minimal") +
          ("%24s %16s" % ("baseline [range]", "shell/baseline") if base else ""))

    def cell(values):
        values = list(values)
        return "%s [%s-%s]" % (fmt(statistics.median(values)), fmt(min(values)), fmt(max(values)))
    for label, shell_key, minimal_key in rows:
        s = statistics.median(r[shell_key] for r in runs["shell"])
        m = statistics.median(r[minimal_key] for r in runs["minimal"])
        line = "%-36s %24s %24s %14s" % (label, cell(r[shell_key] for r in runs["shell"]),
                                         cell(r[minimal_key] for r in runs["minimal"]), "%.2f" % (s / m) if m > 0 else "-")
        if base:
            b = statistics.median(r[shell_key] for r in runs["baseline"])
            line += "%24s %16s" % (cell(r[shell_key] for r in runs["baseline"]), "%.2f" % (s / b) if b > 0 else "-")
        print(line)
    print("load average (1, 5, 15 min): before %.1f %.1f %.1f, after %.1f %.1f %.1f on %d CPUs" %
          (load_before + os.getloadavg() + (os.cpu_count(),)))
    print_phases(runs, kinds)
    return 1 if failures else 0


def print_phases(runs, kinds):
    """Median and range of each phase over every timed 5 MiB call of the shell builds."""
    cols = [k for k in kinds if k != "minimal" and any(r.get("phases") for r in runs[k])]
    if not cols:
        return
    print()
    print("phases of one 5 MiB call (median ms [min-max] over every timed call)")
    print("%-14s" % "phase" + "".join("%26s" % k for k in cols) + "   covers")
    for name, _, covers in PHASES + [("total", None, "start to end, as the page timed it")]:
        line = "%-14s" % name
        for k in cols:
            vals = [(sum(p.values()) if name == "total" else p[name]) for r in runs[k] for p in r.get("phases", [])
                    if name == "total" or name in p]
            line += "%26s" % ("%s [%s-%s]" % (fmt(statistics.median(vals)), fmt(min(vals)), fmt(max(vals)))
                              if vals else "-")
        print(line + "   " + covers)


if __name__ == "__main__":
    sys.exit(main())
