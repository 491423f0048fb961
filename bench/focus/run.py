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
        a, t = group_cpu(s.proc.pid), time.monotonic()
        time.sleep(SECONDS)
        return (group_cpu(s.proc.pid) - a) / (time.monotonic() - t)
    finally:
        s.cleanup()


def bus():
    p = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    return p, p.stdout.readline().strip()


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
    finally:
        s.cleanup()
        daemon.kill()
    return times


def minimal(runs=5):
    out = []
    for _ in range(runs):
        t = time.monotonic()
        subprocess.run([MINIMAL], capture_output=True, timeout=30)
        out.append(time.monotonic() - t)
    return out


if __name__ == "__main__":
    idle = cpu_share(False)
    busy = cpu_share(True)
    print("cpu over %.0f s (share of one core): idle %.4f, focus session %.4f, difference %.4f"
          % (SECONDS, idle, busy, busy - idle))
    h, m = handover(), minimal()
    print("deep-link hand-over, exec to main window navigated: median %.1f ms %s"
          % (statistics.median(h) * 1000, [round(x * 1000, 1) for x in h]))
    print("minimal GTK program, exec to exit: median %.1f ms %s"
          % (statistics.median(m) * 1000, [round(x * 1000, 1) for x in m]))
    print("ratio %.2f" % (statistics.median(h) / statistics.median(m)))
