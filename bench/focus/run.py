#!/usr/bin/env python3
"""Two measures of the shell against minimal programs, each interleaved, medians with ranges and
the load average printed.

CPU of a focus session: the CPU share of one core used by a program's whole process group (the
program and its web processes), measured in windows of --window seconds that alternate within
each launch between idle and a running focus session (shell: fokusClockStart / fokusClockStop;
minimal_clock: its clock window opened and closed), after --settle seconds of quiet following
the page load and --switch-settle seconds after each change. The cost of the session is the
mean of a launch's focus windows minus the mean of its idle windows, shown for the whole group
and for the program's own (UI) process alone. Launches of the shell and of minimal_clock (the
floor: a WebKit clock that rewrites its text once a second) alternate.

Hand-over of a link: a second launch of the shell with a lumeravik:// link, from exec until the
running shell's main window has asked for the link's target, alternating with the same launch
with the shell's library preloaded (what a program linked to the toolkit and the engine pays
before main); beside them, in the same session bus (alive throughout) and the same environment,
the exec-to-exit time of minimal_gtk (opens the display and ends) and of minimal_ping (one D-Bus
call to the running shell and nothing else: the floor of any hand-over). All four alternate.

Usage (under an X display or xvfb-run):
  run.py --shell BIN --minimal-gtk BIN --minimal-clock BIN --minimal-ping BIN [options]
"""
import argparse
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e"))
import harness  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")
APP_ID = "com.ostrelin.lumeravik"
CODE_SYMBOLS = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789"
SHELL_LIBRARY = "libostrelin-lumeravik-shell.so"


def group_cpu(pgid):
    """CPU seconds (user + system) of every live process in the group, split into the program's
    own process (the UI process) and all the others (its web, network and helper processes)."""
    ui = rest = 0
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[2]) == pgid:
            ticks = int(fields[11]) + int(fields[12])
            if int(pid) == pgid:
                ui += ticks
            else:
                rest += ticks
    return ui / TICK, rest / TICK


def share(pgid, seconds):
    """(whole group, UI process) shares of one core over `seconds`. A process that ended during
    the window drops out of the sum; none does while a window runs here."""
    a, t = group_cpu(pgid), time.monotonic()
    time.sleep(seconds)
    b, dt = group_cpu(pgid), time.monotonic() - t
    ui = (b[0] - a[0]) / dt
    return ui + (b[1] - a[1]) / dt, ui


def alternate(pgid, on, off, a, focus_first):
    """Alternating idle and focus windows in one launch: ([idle shares], [focus shares]), each share
    a (whole group, UI process) pair."""
    idle, focus = [], []
    order = [True, False] * a.pairs if focus_first else [False, True] * a.pairs
    running = False
    for want in order:
        if want != running:
            (on if want else off)()
            running = want
            time.sleep(a.switch_settle)
        (focus if want else idle).append(share(pgid, a.window))
    if running:
        off()
    return idle, focus


def shell_cpu(a, focus_first):
    s = harness.Shell(binary=a.shell)
    s.env["OSTRELIN_DEBUG"] = "0"
    try:
        s.start()
        s.wait_loaded(timeout=60)
        time.sleep(a.settle)

        def on():
            start = len(s.lines)
            s.js_ok("return await window.ostrelinVexo.fokusClockStart(25, null);")
            s.wait_line("[fokus] native clock window built and shown", start=start)

        def off():
            s.js_ok("await window.ostrelinVexo.fokusClockStop(); return null;")
        return alternate(s.proc.pid, on, off, a, focus_first)
    finally:
        s.cleanup()


def minimal_cpu(a, focus_first):
    # The harness's launch, home and environment, with the minimal program in place of the shell.
    s = harness.Shell(binary=a.minimal_clock)
    s.proc = subprocess.Popen([a.minimal_clock], env=s.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        if s.proc.stdout.readline().strip() != b"ready":
            raise RuntimeError("minimal_clock did not start")
        time.sleep(a.settle)

        def say(what):
            s.proc.stdin.write(what + b"\n")
            s.proc.stdin.flush()
        return alternate(s.proc.pid, lambda: say(b"open"), lambda: say(b"close"), a, focus_first)
    finally:
        s.proc.stdin.close()
        s.cleanup()


def handovers(a):
    daemon = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    address = daemon.stdout.readline().strip()
    s = harness.Shell(binary=a.shell, env={"DBUS_SESSION_BUS_ADDRESS": address, "OSTRELIN_DEBUG": "0"})
    # The same second launch with the shell's library preloaded: the loader then relocates the
    # toolkit, the engine and all they need before main, as for a program linked to them all.
    library = os.path.join(os.path.dirname(os.path.abspath(a.shell)), SHELL_LIBRARY)
    launches = [("shell hand-over", {}), ("shell, all preloaded", {"LD_PRELOAD": library})]
    times = {name: [] for name, _ in launches}
    times.update({"minimal_gtk": [], "minimal_ping": []})
    try:
        s.start()
        s.wait_loaded(timeout=60)
        s.wait_line("[single-instance] first instance")
        time.sleep(a.settle)
        n = 0
        for i in range(a.handovers):
            for name, extra in launches if i % 2 == 0 else launches[::-1]:
                # A new valid code each time (its symbols leave out 0, 1, I and O), so each hand-over is seen.
                code = "ABC" + "".join(CODE_SYMBOLS[(n // len(CODE_SYMBOLS) ** k) % len(CODE_SYMBOLS)] for k in range(3))
                n += 1
                link = "lumeravik://elev?kode=" + code
                target = "/elev?kode=" + code
                t = time.monotonic()
                subprocess.run([a.shell, link], env=dict(s.env, **extra), capture_output=True, timeout=30)
                while not s.standin.requested(target):
                    if time.monotonic() - t > 30:
                        raise RuntimeError("the running shell never opened " + target)
                    time.sleep(0.001)
                times[name].append(time.monotonic() - t)
                s.wait_loaded(count=n + 1, timeout=60)  # the page the link led to has loaded
            for name, argv in (("minimal_gtk", [a.minimal_gtk]), ("minimal_ping", [a.minimal_ping, APP_ID])):
                t = time.monotonic()
                r = subprocess.run(argv, env=s.env, capture_output=True, timeout=30)
                times[name].append(time.monotonic() - t)
                if r.returncode != 0:
                    raise RuntimeError("%s failed with status %d" % (name, r.returncode))
    finally:
        s.cleanup()
        daemon.kill()
        daemon.wait()
    return times


def spread(values, scale=1.0, fmt="%.1f"):
    v = [x * scale for x in values]
    return ("median " + fmt + " [" + fmt + "-" + fmt + "]") % (statistics.median(v), min(v), max(v))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--shell", required=True)
    ap.add_argument("--minimal-gtk", required=True)
    ap.add_argument("--minimal-clock", required=True)
    ap.add_argument("--minimal-ping", required=True)
    ap.add_argument("--launches", type=int, default=3, help="launches of each program for the CPU measure")
    ap.add_argument("--pairs", type=int, default=2, help="idle and focus windows of each kind per launch")
    ap.add_argument("--window", type=float, default=20.0, help="seconds per CPU window")
    ap.add_argument("--settle", type=float, default=10.0, help="seconds of quiet after a launch's page load")
    ap.add_argument("--switch-settle", type=float, default=4.0, help="seconds after starting or stopping a session")
    ap.add_argument("--handovers", type=int, default=9)
    ap.add_argument("--skip-cpu", action="store_true")
    ap.add_argument("--skip-handover", action="store_true")
    a = ap.parse_args()
    load_before = os.getloadavg()
    wm = subprocess.Popen(["openbox"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) \
        if harness.shutil.which("openbox") and os.environ.get("DISPLAY") else None
    time.sleep(0.5)
    try:
        if not a.skip_cpu:
            cost = {"shell": [], "minimal_clock": []}
            ui_cost = {"shell": [], "minimal_clock": []}
            for i in range(a.launches):
                for name, fn in (("shell", shell_cpu), ("minimal_clock", minimal_cpu)):
                    idle, focus = fn(a, focus_first=i % 2 == 1)
                    d = statistics.mean(x[0] for x in focus) - statistics.mean(x[0] for x in idle)
                    d_ui = statistics.mean(x[1] for x in focus) - statistics.mean(x[1] for x in idle)
                    cost[name].append(d)
                    ui_cost[name].append(d_ui)
                    print("launch %d %-13s idle %s  focus %s  cost %+.4f (UI process %+.4f, others %+.4f)" %
                          (i + 1, name, " ".join("%.4f" % x[0] for x in idle), " ".join("%.4f" % x[0] for x in focus),
                           d, d_ui, d - d_ui), flush=True)
            print("focus session cost, share of one core (focus minus idle, one value per launch):")
            for name, v in cost.items():
                print("  %-13s %s" % (name, spread(v, 100.0, "%+.2f%%")))
            print("  of which in the UI process (the rest in its web and other processes):")
            for name, v in ui_cost.items():
                print("  %-13s %s" % (name, spread(v, 100.0, "%+.2f%%")))
        if not a.skip_handover:
            t = handovers(a)
            print("hand-over and its baselines, exec to done (ms):")
            for name, v in t.items():
                print("  %-16s %s   runs %s" % (name, spread(v, 1000.0), " ".join("%.0f" % (x * 1000) for x in v)))
            for name in ("shell hand-over", "shell, all preloaded"):
                h = statistics.median(t[name])
                print("  %s / minimal_gtk %.2fx, / minimal_ping %.2fx" %
                      (name, h / statistics.median(t["minimal_gtk"]), h / statistics.median(t["minimal_ping"])))
    finally:
        if wm:
            wm.terminate()
    print("load average (1, 5, 15 min): before %.1f %.1f %.1f, after %.1f %.1f %.1f on %d CPUs" %
          (load_before + os.getloadavg() + (os.cpu_count(),)))


if __name__ == "__main__":
    main()
