"""CPU of the shell with a focus session and its clock against the same shell idle, and the
deep-link hand-over of a second launch against the exec-to-exit time of a minimal GTK program.
Usage (under an X display): run.py <shell binary> <minimal_gtk binary> [seconds]"""
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "e2e"))
os.environ["OSTRELIN_SHELL_BIN"] = sys.argv[1]
from harness import Shell  # noqa: E402

SHELL, MINIMAL = sys.argv[1], sys.argv[2]
SECONDS = float(sys.argv[3]) if len(sys.argv) > 3 else 60.0
TICK = os.sysconf("SC_CLK_TCK")


def group_cpu(pgid):
    """CPU seconds (user + system) of every live process in the group."""
    total = 0
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[2]) == pgid:
            total += int(fields[11]) + int(fields[12])
    return total / TICK


def cpu_share(session):
    s = Shell().start()
    try:
        s.wait_loaded()
        if session:
            s.js_ok("return await window.ostrelinVexo.fokusClockStart(25, null);")
            s.wait_line("[fokus] native clock window built and shown")
        time.sleep(3)  # settle: pages loaded, first pushes done
        a, t = group_cpu_split(s.proc.pid, s.proc.pid), time.monotonic()
        time.sleep(SECONDS)
        b, d = group_cpu_split(s.proc.pid, s.proc.pid), time.monotonic() - t
        return (b[0] - a[0]) / d, (b[1] - a[1]) / d
    finally:
        s.cleanup()


def bus():
    p = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    return p, p.stdout.readline().strip()


def group_cpu_split(pgid, pid):
    """(the shell's own CPU seconds, the rest of its group's)."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    own = (int(fields[11]) + int(fields[12])) / TICK
    return own, group_cpu(pgid) - own


def handover(runs=5):
    daemon, address = bus()
    s = Shell(env={"DBUS_SESSION_BUS_ADDRESS": address}).start()
    times = []
    try:
        s.wait_loaded()
        for i in range(runs):
            link = "lumeravik://elev?kode=ABC%03d" % (234 + i)
            target = "/elev?kode=ABC%03d" % (234 + i)
            t = time.monotonic()
            subprocess.run([SHELL, link], env=s.env, capture_output=True, timeout=30)
            while not s.standin.requested(target):
                time.sleep(0.002)
            times.append(time.monotonic() - t)
        env = dict(s.env)
    finally:
        s.cleanup()
        daemon.kill()
    return times, env


def minimal(env, runs=5):
    """In the environment the second launch had (same display, no bus left: as quick as it gets)."""
    out = []
    for _ in range(runs):
        t = time.monotonic()
        subprocess.run([MINIMAL], env=env, capture_output=True, timeout=30)
        out.append(time.monotonic() - t)
    return out


if __name__ == "__main__":
    idle = cpu_share(False)
    busy = cpu_share(True)
    print("cpu over %.0f s (share of one core; shell process + its web processes): idle %.4f + %.4f = %.4f, "
          "focus session %.4f + %.4f = %.4f, difference %.4f"
          % (SECONDS, idle[0], idle[1], sum(idle), busy[0], busy[1], sum(busy), sum(busy) - sum(idle)))
    h, env = handover()
    m = minimal(env)
    print("deep-link hand-over, exec to main window navigated: median %.1f ms %s"
          % (statistics.median(h) * 1000, [round(x * 1000, 1) for x in h]))
    print("minimal GTK program, exec to exit: median %.1f ms %s"
          % (statistics.median(m) * 1000, [round(x * 1000, 1) for x in m]))
    print("ratio %.2f" % (statistics.median(h) / statistics.median(m)))
