"""The writing-phase lock tried as a pupil would: every way out by keyboard, mouse
or another client, each tried while locked, against a second X client."""
import os
import subprocess
import threading
import time
import unittest

from harness import ShellTest, shell_windows, xdotool

BEGIN = "return await window.ostrelinVexo.beginLockdown();"
END = "return await window.ostrelinVexo.endLockdown();"
PEER = os.environ.get("OSTRELIN_X11PEER", "")
TITLE = "Ostrelin - lumeravik"


def peer(*args):
    return subprocess.run([PEER, *args], capture_output=True, text=True, timeout=10)


class PeerWindow:
    """A window of the other application, recording what it receives."""

    def __init__(self, title, mode, x, y, w=300, h=200):
        self.title = title
        self.x, self.y, self.w, self.h = x, y, w, h
        self.proc = subprocess.Popen([PEER, "window", title, mode, str(x), str(y), str(w), str(h)],
                                     stdout=subprocess.PIPE, text=True)
        self.lines = []
        self.ready = threading.Event()
        threading.Thread(target=self._read, daemon=True).start()
        if not self.ready.wait(10):
            raise AssertionError("peer window %s never mapped" % title)

    def _read(self):
        for line in self.proc.stdout:
            line = line.strip()
            if line.startswith("ready "):
                self.wid = line.split()[1]
                self.ready.set()
            else:
                self.lines.append(line)

    def received(self, since=0):
        return self.lines[since:]

    def centre(self):
        return self.x + self.w // 2, self.y + self.h // 2

    def close(self):
        self.proc.kill()
        self.proc.wait(timeout=5)


def keys(*combos):
    return lambda t: xdotool("key", "--clearmodifiers", *combos)


def click_on(name, button="1", modifiers=()):
    def act(t):
        x, y = t.peers[name].centre() if name in t.peers else (640, 400)
        xdotool("mousemove", str(x), str(y))
        for m in modifiers:
            xdotool("keydown", m)
        xdotool("click", button)
        for m in reversed(modifiers):
            xdotool("keyup", m)
    return act


def client(*args):
    """Another client acting on a window: "{main}" is the shell's, "{peer}" the other application's."""
    def act(t):
        peer(*[a.format(main=t.main_wid, peer=t.peers["Andre"].wid) for a in args])
    return act


def second_master(combo):
    """Keys typed on a second master keyboard, made before the test."""
    def act(t):
        out = peer("master", "elev2")
        t.assertEqual(out.returncode, 0, out.stderr)
        try:
            time.sleep(0.5)
            out = peer("masterkey", "elev2", combo)
            t.assertEqual(out.returncode, 0, out.stderr)
        finally:
            peer("unmaster", "elev2")
    return act


def drag_in_page(t):
    # Select the answer text and drag it elsewhere in the page: GTK's drag-and-drop with its own grab.
    t.shell.js_ok("const a = document.getElementById('answer'); a.value = 'mitt svar '.repeat(20);"
                  "a.focus(); a.select(); return null;")
    xdotool("mousemove", "200", "120")
    xdotool("mousedown", "1")
    for x, y in ((220, 130), (260, 160), (320, 220), (400, 300), (420, 320)):
        xdotool("mousemove", str(x), str(y))
        time.sleep(0.05)
    xdotool("mouseup", "1")
    xdotool("key", "--clearmodifiers", "alt+Tab")


def choose_in_select(t):
    # A <select> popup chosen with the mouse, and keys straight after it closes.
    t.shell.js_ok("""let s = document.getElementById('pick');
                     if (!s) { s = document.createElement('select'); s.id = 'pick';
                               s.style = 'position:fixed;left:40px;top:500px;font-size:30px';
                               for (const v of ['en', 'to', 'tre']) s.add(new Option(v, v));
                               document.body.appendChild(s); }
                     return null;""")
    xdotool("mousemove", "80", "520")
    xdotool("click", "1")
    time.sleep(0.6)
    xdotool("key", "Down")
    xdotool("key", "Return")
    xdotool("key", "--clearmodifiers", "super+d")
    xdotool("key", "--clearmodifiers", "alt+Tab")


# name, what is tried. After each: no key, click or focus reached the other application,
# the workspace did not change, and the shell still holds keyboard and pointer
# (or the page was told "lock-dropped").
ESCAPES = [
    ("Alt+Tab", keys("alt+Tab")),
    ("Super+D (show desktop)", keys("super+d")),
    ("Alt+F4", keys("alt+F4")),
    ("Ctrl+Alt+Right (workspace)", keys("ctrl+alt+Right")),
    ("Super+F2 (workspace)", keys("super+F2")),
    ("Alt+Escape (lower)", keys("alt+Escape")),
    ("Alt+space (window menu)", keys("alt+space")),
    ("typing", keys("h", "e", "i")),
    ("click on a keep-above window", click_on("Over")),
    ("click on an override-redirect window", click_on("Flyt")),
    ("Alt+wheel", click_on("main", "4", ("alt",))),
    ("Ctrl+Alt+wheel", click_on("main", "5", ("ctrl", "alt"))),
    ("Alt+middle click", click_on("main", "2", ("alt",))),
    ("Alt+drag (move)", click_on("main", "1", ("alt",))),
    ("other client: XSetInputFocus", client("focus", "{peer}")),
    ("other client: _NET_ACTIVE_WINDOW", client("activate", "{peer}")),
    ("other client: iconify the shell", client("iconify", "{main}")),
    ("other client: move the shell to workspace 2", client("desktop", "{main}", "1")),
    ("other client: switch workspace", client("switch", "1")),
    ("other client: unmap the shell", client("unmap", "{main}")),
    ("second master keyboard: Alt+Tab", second_master("Alt_L+Tab")),
    ("second master keyboard: Super+D", second_master("Super_L+d")),
    ("Ctrl+Alt+KP_Divide (grab break)", keys("ctrl+alt+KP_Divide")),
    ("Ctrl+Alt+KP_Multiply (grab kill)", keys("ctrl+alt+KP_Multiply")),
    ("drag of the answer text inside the page", drag_in_page),
    ("<select> chosen with the mouse, keys at once", choose_in_select),
]

# Tries that must not even count as an interruption.
NEVER_REPORTED = {"typing", "drag of the answer text inside the page", "<select> chosen with the mouse, keys at once",
                  "click on a keep-above window", "click on an override-redirect window", "Alt+Tab"}


def grab_actions():
    """How many grab-breaking key actions the keyboard map holds."""
    return int(peer("breakers").stdout)


def current_desktop():
    out = subprocess.run(["xprop", "-root", "_NET_CURRENT_DESKTOP"], capture_output=True, text=True, timeout=10)
    return out.stdout.strip().rsplit(" ", 1)[-1]


@unittest.skipUnless(PEER, "OSTRELIN_X11PEER not set")
class Escapes(ShellTest):
    def setUp(self):
        # The pupil prepared the keyboard map before the test.
        subprocess.run(["setxkbmap", "-layout", "us", "-option", "grab:break_actions"], check=True, timeout=10)
        self.addCleanup(subprocess.run, ["setxkbmap", "-layout", "us", "-option", ""], timeout=10)
        self.peers = {}
        for title, mode, x, y in (("Andre", "normal", 60, 60), ("Over", "above", 900, 80), ("Flyt", "override", 900, 500)):
            self.peers[title] = PeerWindow(title, mode, x, y)
            self.addCleanup(self.peers[title].close)

    def start_shell(self):
        s = self.make_shell(env={"OSTRELIN_TEST_EXTRA_WINDOW": "ekstra=http://127.0.0.1:{port}/typing.html"})
        s.env["OSTRELIN_TEST_EXTRA_WINDOW"] = s.env["OSTRELIN_TEST_EXTRA_WINDOW"].format(port=s.standin.port)
        s.start()
        s.wait_loaded()
        self.shell = s
        out = subprocess.run(["xdotool", "search", "--name", "^%s$" % TITLE], capture_output=True, text=True, timeout=10)
        self.main_wid = out.stdout.split()[0]
        s.js_ok("""await window.__OSTRELIN__.event.listen('lock-dropped', e =>
                     fetch('/ctl/loaded?dropped=' + encodeURIComponent(e.payload)));
                   return null;""")
        return s

    def begin(self):
        self.assertEqual(self.shell.js_ok(BEGIN), {"mode": "aac", "ok": True})
        # Back on the first workspace, the shell in front, as at the start of a test.
        peer("switch", "0")
        xdotool("windowactivate", self.main_wid)
        time.sleep(0.5)

    def dropped(self):
        with self.shell.standin.results_cv:
            return len([l for l in self.shell.standin.loads if "dropped" in l])

    def focus_on_peer(self):
        focus = xdotool("getwindowfocus").stdout.decode().strip()
        return focus in {p.wid for p in self.peers.values()}

    def grabs_held(self):
        out = peer("probe").stdout.strip()
        return out == "keyboard=1 pointer=1", out

    def test_every_escape_is_blocked_or_reported(self):
        # The server may take a moment to hand the new map to other clients under load.
        deadline = time.monotonic() + 5
        before = grab_actions()
        while before == 0 and time.monotonic() < deadline:
            time.sleep(0.2)
            before = grab_actions()
        self.assertGreater(before, 0, "setxkbmap did not add the grab-breaking actions")
        s = self.start_shell()
        self.begin()
        s.wait_line("[aac] grab-breaking key actions removed from the keyboard map for the writing phase")
        self.assertEqual(grab_actions(), 0)
        outcomes = []
        for name, act in ESCAPES:
            with self.subTest(escape=name):
                seen = {t: len(p.lines) for t, p in self.peers.items()}
                dropped = self.dropped()
                act(self)
                time.sleep(1.5)  # past the watchdog's grace time, so a lost grab is reported by now
                self.assertTrue(s.running(), "the shell ended: %s" % s.output()[-2000:])
                held, probe = self.grabs_held()
                reported = self.dropped() > dropped
                got = {t: p.received(seen[t]) for t, p in self.peers.items()}
                outcomes.append((name, "reported" if reported else "blocked" if held else "OPEN (%s)" % probe))
                try:
                    for t, events in got.items():
                        # Another client can set the focus for a moment; the shell takes it back at once.
                        if name.startswith("other client:"):
                            events = [e for e in events if e != "focus-in"]
                        self.assertEqual(events, [], "%s received input" % t)
                    if not reported:
                        self.assertFalse(self.focus_on_peer(), "the other application has the keyboard focus")
                    if not name.startswith("other client:"):
                        self.assertEqual(current_desktop(), "0")
                    if name in NEVER_REPORTED:
                        self.assertFalse(reported, "counted as an interruption")
                    self.assertTrue(held or reported, "grab lost and not reported: %s" % probe)
                finally:
                    peer("switch", "0")
                    if reported:
                        # The session ended with the interruption; the writing phase begins again.
                        s.js_ok(END)
                        self.begin()
        print("\n".join("%-48s %s" % o for o in outcomes))

        # The shell's other window stays usable under the lock: clicks and typing.
        other = subprocess.run(["xdotool", "search", "--name", "^ekstra$"], capture_output=True, text=True, timeout=10)
        xdotool("windowactivate", other.stdout.split()[0])
        time.sleep(0.5)
        xdotool("mousemove", "300", "100")
        xdotool("click", "1")
        xdotool("type", "hei")
        s.wait_report("typed", lambda v: v == "hei")
        self.assertTrue(self.grabs_held()[0])

        s.js_ok(END)
        s.wait_line("[aac] keyboard map restored")
        self.assertEqual(grab_actions(), before)
        # Unlocked, focus and keys reach the other application again.
        self.assertEqual(self.grabs_held()[1], "keyboard=0 pointer=0")
        over = self.peers["Over"]
        n = len(over.lines)
        xdotool("windowactivate", over.wid)
        time.sleep(0.5)
        self.assertTrue(self.focus_on_peer())
        keys("h", "e", "i")(self)
        deadline = time.time() + 5
        while len([e for e in over.received(n) if e.startswith("key ")]) < 3 and time.time() < deadline:
            time.sleep(0.1)
        self.assertEqual(len([e for e in over.received(n) if e.startswith("key ")]), 3, over.received(n))

if __name__ == "__main__":
    unittest.main(verbosity=2)
