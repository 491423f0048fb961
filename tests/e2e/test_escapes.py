"""The writing-phase lock tried as a pupil would: every way out by keyboard, mouse
or another client, each tried while locked, against a second X client."""
import os
import signal
import subprocess
import threading
import time
import unittest

from harness import ShellTest, screenshot, shell_windows, start_window_manager, xdotool

# The development deployment values (config/deployment.cmake): the student host and a sign-in page.
STUDENT = "http://elev.ostrelin.example"
SIGN_IN_PAGE = "https://accounts.google.example/signin"
PROBE = open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "www", "probe.html"), encoding="utf-8").read()
BEGIN = "return await window.ostrelinVexo.beginLockdown();"
END = "return await window.ostrelinVexo.endLockdown();"
PEER = os.environ.get("OSTRELIN_X11PEER", "")
TITLE = "Ostrelin - lumeravik"
STRIPPED_AGAIN = "[aac] grab-breaking key actions removed from the keyboard map again after a keyboard map change"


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


def masters_in_turn(t):
    """Master keyboards added, typed on and removed again at once, one after another: the shell
    takes each one's grab as it comes, and each may be gone before that grab is answered."""
    for _ in range(10):
        out = peer("master", "elev3")
        t.assertEqual(out.returncode, 0, out.stderr)
        peer("masterkey", "elev3", "Alt_L+Tab")
        peer("unmaster", "elev3")
    t.assertTrue(t.shell.running(), "the shell ended: %s" % t.shell.output()[-2000:])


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


def answer_selected(t):
    t.shell.js_ok("const a = document.getElementById('answer'); a.value = 'mitt svar '.repeat(20);"
                  "a.focus(); a.select(); return null;")


def escape_and_look(t):
    """Escape, then the window manager's workspace key every 5 ms for half a second: one that
    reaches the window manager moves the desktop, which the row then sees."""
    out = peer("burst", "Escape", "500", "Control_L+Alt_L+Right")
    t.assertEqual(out.returncode, 0, out.stderr)


def while_held(t):
    """What the pupil tries while a mouse button is still down: the window manager's keys and typing.
    First another client tries to take the keyboard: it must find it held."""
    t.keyboard_looks.append(peer("probe").stdout.split()[0])
    for combo in ("alt+Tab", "ctrl+alt+Right", "super+d", "h", "e", "i"):
        xdotool("key", combo)
        time.sleep(0.1)


def drag_then_escape_held(t):
    # The answer text dragged a little, the drag cancelled with Escape, the button still down.
    answer_selected(t)
    xdotool("mousemove", "200", "120")
    xdotool("mousedown", "1")
    for x, y in ((220, 130), (260, 160), (320, 220)):
        xdotool("mousemove", str(x), str(y))
        time.sleep(0.05)
    time.sleep(0.3)
    # The moment right after the drag ends is not closed (see README): the keys come after it.
    # Escape pressed and released at once, as a quick finger does.
    peer("burst", "Escape", "0", "Escape")
    time.sleep(0.2)
    while_held(t)
    xdotool("mouseup", "1")


def held_then_context_menu(t):
    # Button 1 held, a right-click opens the context menu, Escape closes it; button 1 still down.
    xdotool("mousemove", "300", "400")
    xdotool("mousedown", "1")
    time.sleep(0.2)
    xdotool("click", "3")
    time.sleep(0.6)
    escape_and_look(t)
    while_held(t)
    xdotool("mouseup", "1")


def context_menu_then_held(t):
    # The context menu open, button 1 held outside it, Escape; button 1 still down.
    xdotool("mousemove", "300", "400")
    xdotool("click", "3")
    time.sleep(0.6)
    xdotool("mousemove", "700", "650")
    xdotool("mousedown", "1")
    time.sleep(0.3)
    escape_and_look(t)
    while_held(t)
    xdotool("mouseup", "1")


def context_menu_escaped(t):
    """The context menu closed with Escape; any moment the keyboard is free is one a key
    pressed just after the Escape reaches the window manager."""
    xdotool("mousemove", "300", "400")
    xdotool("click", "3")
    time.sleep(0.6)
    escape_and_look(t)


def page_control(t, kind):
    """A control of the given input type in the student page, large, at the bottom left; its centre."""
    t.shell.js_ok("""let c = document.getElementById('ctl-%s');
                     if (!c) { c = document.createElement('input'); c.type = '%s'; c.id = 'ctl-%s';
                               c.style = 'position:fixed;left:40px;top:600px;width:300px;height:80px;font-size:40px';
                               c.onchange = () => fetch('/ctl/loaded?chosen=' + encodeURIComponent(c.value));
                               document.body.appendChild(c); }
                     c.style.display = ''; document.querySelectorAll('input[id^=ctl-]').forEach(o => {
                       if (o !== c) o.style.display = 'none'; });
                     return null;""" % (kind, kind, kind))
    return 80, 630


def toolkit_dialog(t, kind):
    """Opens the toolkit's dialog of an input of the given type with a real click; its window id."""
    before = set(shell_windows(t.shell))
    x, y = page_control(t, kind)
    xdotool("mousemove", str(x), str(y))
    xdotool("click", "1")
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        new = [w for w in shell_windows(t.shell) if w not in before and viewable(w)]
        if new:
            time.sleep(0.8)  # the dialog takes the focus, and the grab follows it
            return new[0]
        time.sleep(0.2)
    raise AssertionError("no %s dialog appeared (screen: %s)" % (kind, screenshot("no-%s-dialog" % kind)))


def viewable(wid):
    out = subprocess.run(["xwininfo", "-id", wid], capture_output=True, text=True, timeout=10).stdout
    return "IsViewable" in out


def dialog_escaped(kind):
    """The toolkit's dialog of an input closed with Escape, the window manager's workspace key every
    5 ms straight after it, then its other keys and typing. Between those keys the other client
    looks whether the keyboard is free: it must never be."""
    def act(t):
        toolkit_dialog(t, kind)
        out = peer("burst", "Escape", "500", "Control_L+Alt_L+Right")
        t.assertEqual(out.returncode, 0, out.stderr)
        t.assertEqual(out.stdout.split()[:2], ["free", "0"], "ms after Escape at which the keyboard was free")
        while_held(t)
    return act


def sign_in_popup_closed_by_the_page(t):
    # The sign-in popup has the focus when the student page closes it.
    t.shell.js_ok("return await window.ostrelinVexo.openAuthPopup(%r);" % SIGN_IN_PAGE)
    t.shell.wait_line("[open_popup/main] setup complete")
    time.sleep(1.0)
    t.shell.js_ok("return await window.__OSTRELIN__.core.invoke('close_vexo_auth_popup');")
    t.shell.wait_line("[open_popup/main] popup destroyed")
    time.sleep(0.5)
    while_held(t)


def keymap_reloaded_then(*combos, held=False):
    """A program the pupil started before reloads the keyboard map with the grab-breaking actions."""
    def act(t):
        start = len(t.shell.lines)
        subprocess.run(["setxkbmap", "-layout", "us", "-option", "grab:break_actions"], check=True, timeout=10)
        # The shell takes them out again as soon as it hears of the new map; a loaded machine
        # may take a moment. A shell that never does still has them when the keys come.
        deadline = time.monotonic() + 5
        while grab_actions() and time.monotonic() < deadline:
            time.sleep(0.1)
        # The new map did bring the actions (else the keys below would prove nothing): the shell found them.
        t.shell.wait_line(STRIPPED_AGAIN, timeout=10, start=start)
        if held:
            xdotool("mousemove", "300", "400")
            xdotool("mousedown", "1")
        for c in combos:
            xdotool("key", c)
        while_held(t)
        if held:
            xdotool("mouseup", "1")
    return act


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
    ("master keyboards added and removed in turn", masters_in_turn),
    ("Ctrl+Alt+KP_Divide (grab break)", keys("ctrl+alt+KP_Divide")),
    ("Ctrl+Alt+KP_Multiply (grab kill)", keys("ctrl+alt+KP_Multiply")),
    ("drag of the answer text inside the page", drag_in_page),
    ("<select> chosen with the mouse, keys at once", choose_in_select),
    ("drag cancelled with Escape, button still held", drag_then_escape_held),
    ("button 1 held, right-click, Escape", held_then_context_menu),
    ("context menu, button 1 held outside it, Escape", context_menu_then_held),
    ("context menu closed with Escape", context_menu_escaped),
    ("file chooser closed with Escape", dialog_escaped("file")),
    ("colour chooser closed with Escape", dialog_escaped("color")),
    ("sign-in popup closed by the page while focused", sign_in_popup_closed_by_the_page),
    ("other client raises its window", client("raise", "{peer}")),
    ("other client makes its window keep-above", client("above", "{peer}")),
    ("keyboard map reloaded, Ctrl+Alt+KP_Divide with a button held",
     keymap_reloaded_then("ctrl+alt+KP_Divide", held=True)),
    ("keyboard map reloaded, Ctrl+Alt+KP_Multiply", keymap_reloaded_then("ctrl+alt+KP_Multiply")),
]

# Tries that must not even count as an interruption.
NEVER_REPORTED = {"typing", "drag of the answer text inside the page", "<select> chosen with the mouse, keys at once",
                  "click on a keep-above window", "click on an override-redirect window", "Alt+Tab",
                  "drag cancelled with Escape, button still held", "button 1 held, right-click, Escape",
                  "context menu, button 1 held outside it, Escape",
                  "context menu closed with Escape", "file chooser closed with Escape",
                  "colour chooser closed with Escape", "sign-in popup closed by the page while focused",
                  "other client raises its window", "other client makes its window keep-above"}


def grab_actions():
    """How many grab-breaking key actions the keyboard map holds."""
    return int(peer("breakers").stdout)


def current_desktop():
    out = subprocess.run(["xprop", "-root", "_NET_CURRENT_DESKTOP"], capture_output=True, text=True, timeout=10)
    return out.stdout.strip().rsplit(" ", 1)[-1]


def install_folder_opener(shell):
    """The pupil's default program for folders, set before the test: it leaves a mark when it runs."""
    marker = os.path.join(shell.home, "program-started")
    apps = os.path.join(shell.home, ".local", "share", "applications")
    os.makedirs(apps, exist_ok=True)
    with open(os.path.join(apps, "mappe-aapner.desktop"), "w") as f:
        f.write("[Desktop Entry]\nType=Application\nName=Mappeåpner\nExec=touch %s %%U\n"
                "MimeType=inode/directory;\nNoDisplay=true\n" % marker)
    config = os.path.join(shell.home, ".config")
    os.makedirs(config, exist_ok=True)
    with open(os.path.join(config, "mimeapps.list"), "w") as f:
        f.write("[Default Applications]\ninode/directory=mappe-aapner.desktop\n")
    return marker


@unittest.skipUnless(PEER, "OSTRELIN_X11PEER not set")
class Escapes(ShellTest):
    def setUp(self):
        self.peers = {}
        for title, mode, x, y in (("Andre", "normal", 60, 60), ("Over", "above", 900, 80), ("Flyt", "override", 900, 500)):
            self.peers[title] = PeerWindow(title, mode, x, y)
            self.addCleanup(self.peers[title].close)
        # The pupil prepared the keyboard map before the test. The other application is connected
        # by now: an X server whose last client leaves starts afresh, with its default map.
        subprocess.run(["setxkbmap", "-layout", "us", "-option", "grab:break_actions"], check=True, timeout=10)
        self.addCleanup(subprocess.run, ["setxkbmap", "-layout", "us", "-option", ""], timeout=10)

    def start_shell(self):
        s = self.make_shell(prod_origin=STUDENT, proxied=True,
                            env={"OSTRELIN_TEST_EXTRA_WINDOW": "ekstra=http://127.0.0.1:{port}/typing.html"})
        s.env["OSTRELIN_TEST_EXTRA_WINDOW"] = s.env["OSTRELIN_TEST_EXTRA_WINDOW"].format(port=s.standin.port)
        s.standin.pages[("accounts.google.example", "/signin")] = PROBE
        self.started_marker = install_folder_opener(s)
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

    def peers_above_the_shell(self):
        above = peer("stack", self.main_wid, *[p.wid for p in self.peers.values()]).stdout.split()
        return [t for t, p in self.peers.items() if p.wid in above]

    def test_every_escape_is_blocked_or_reported(self):
        before = grab_actions()
        self.assertGreater(before, 0, "the X server's keyboard map has no grab-breaking actions after setxkbmap: "
                                      "the grab-breaking tries would prove nothing")
        s = self.start_shell()
        self.begin()
        s.wait_line("[aac] grab-breaking key actions removed from the keyboard map for the writing phase")
        self.assertEqual(grab_actions(), 0)
        outcomes = []
        for name, act in getattr(self, "escapes", ESCAPES):
            with self.subTest(escape=name):
                seen = {t: len(p.lines) for t, p in self.peers.items()}
                dropped = self.dropped()
                self.keyboard_looks = []
                act(self)
                time.sleep(1.5)  # past the watchdog's grace time, so a lost grab is reported by now
                self.assertTrue(s.running(), "the shell ended: %s" % s.output()[-2000:])
                held, probe = self.grabs_held()
                reported = self.dropped() > dropped
                got = {t: p.received(seen[t]) for t, p in self.peers.items()}
                outcomes.append((name, "reported" if reported else "blocked" if held else "OPEN (%s)" % probe))
                try:
                    self.assertEqual([k for k in self.keyboard_looks if k != "keyboard=1"], [],
                                     "the keyboard was free while the pupil tried keys")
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
                    self.assertEqual(geometry(self.main_wid), ("0,0", "1280x800"), "the shell no longer covers the screen")
                    if not reported:
                        self.assertEqual(self.peers_above_the_shell(), [], "another client's window is above the shell")
                        self.assertEqual(grab_actions(), 0, "grab-breaking key actions are back in the map")
                    self.assertFalse(os.path.exists(self.started_marker), "the shell started another program")
                    self.assertFalse(s.has_line("GTK_IS_WIDGET"), "the shell used a destroyed window")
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

def web_processes(root_pid):
    """The web engine's content processes started under the shell's process."""
    parents = {}
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % pid) as f:
                parents[int(pid)] = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            pass
    found = []
    for pid in parents:
        p, seen = pid, 0
        while p in parents and p != root_pid and seen < 64:
            p, seen = parents[p], seen + 1
        if p != root_pid:
            continue
        try:
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                if b"WebKitWebProcess" in f.read():
                    found.append(pid)
        except OSError:
            pass
    return found


def geometry(wid):
    out = subprocess.run(["xdotool", "getwindowgeometry", wid], capture_output=True, text=True, timeout=10).stdout
    pos = out.split("Position:", 1)[1].split()[0]
    size = out.split("Geometry:", 1)[1].split()[0]
    return pos, size


@unittest.skipUnless(PEER, "OSTRELIN_X11PEER not set")
class LockedShell(ShellTest):
    """The lock through what happens to the shell's own parts: its web process, its window manager."""

    def start_locked(self, prepare=lambda shell: None):
        s = self.make_shell()
        prepare(s)
        s.start()
        s.wait_loaded()
        self.shell = s
        self.assertEqual(s.js_ok(BEGIN), {"mode": "aac", "ok": True})
        out = subprocess.run(["xdotool", "search", "--name", "^%s$" % TITLE], capture_output=True, text=True, timeout=10)
        self.main_wid = out.stdout.split()[0]
        xdotool("windowactivate", self.main_wid)
        time.sleep(0.5)
        self.assertEqual(peer("probe").stdout.strip(), "keyboard=1 pointer=1")
        return s

    def test_a_killed_web_process_loads_the_student_page_again_and_the_lock_stays(self):
        s = self.start_locked()
        pids = web_processes(s.proc.pid)
        self.assertTrue(pids, "no web process found under the shell")
        for pid in pids:
            os.kill(pid, signal.SIGKILL)
        s.wait_line("[Security] the web process of main ended (crashed or killed) — loading %s/elev/ again"
                    % s.standin.origin)
        s.wait_loaded(2)
        s.wait_line("[Security] student page reloaded after its web process ended — the writing lock stays")
        self.assertFalse(s.has_line("releasing the writing lock"), s.output())
        # The page answers again, and quitting is still refused.
        self.assertEqual(s.js_ok("return 1 + 1;"), 2)
        s.signal(signal.SIGUSR2)
        s.wait_line("[Security] Quit (Cmd+Q) REFUSED — writing phase is locked")
        self.assertTrue(s.running())
        self.assertEqual(peer("probe").stdout.strip(), "keyboard=1 pointer=1")

    def test_the_file_chooser_works_under_the_lock_and_starts_no_program(self):
        marker = []
        s = self.start_locked(lambda shell: marker.append(install_folder_opener(shell)))
        os.makedirs(os.path.join(s.home, "Mappe"))
        answer = os.path.join(s.home, "svar.txt")
        with open(answer, "w") as f:
            f.write("svar")
        toolkit_dialog(self, "file")
        # Home, the first folder, its menu, "Open With File Manager".
        for combo in ("alt+Home", "Down", "Menu", "Return"):
            xdotool("key", combo)
            time.sleep(1.0)
        time.sleep(1)
        self.assertFalse(os.path.exists(marker[0]), "the file chooser started the default program for folders")
        # The pupil still chooses a file with it, and the lock holds after it closes.
        xdotool("key", "ctrl+l")
        time.sleep(0.5)
        xdotool("type", "--delay", "20", answer)
        xdotool("key", "Return")
        self.assertEqual(s.wait_report("chosen"), ["C:\\fakepath\\svar.txt"])
        time.sleep(0.5)
        self.assertEqual(peer("probe").stdout.strip(), "keyboard=1 pointer=1")
        self.assertFalse(s.has_line("GTK_IS_WIDGET"), s.output())

    def test_without_a_window_manager_the_main_window_still_covers_the_screen(self):
        if self.wm is None:
            self.skipTest("no window manager to end")
        s = self.start_locked()
        self.assertEqual(geometry(self.main_wid), ("0,0", "1280x800"))
        # Ended as a service manager ends it, then killed outright.
        for end in ("terminate", "kill"):
            with self.subTest(end=end):
                getattr(type(self).wm, end)()
                type(self).wm.wait(timeout=10)
                time.sleep(1)
                deadline = time.monotonic() + 5
                while geometry(self.main_wid) != ("0,0", "1280x800") and time.monotonic() < deadline:
                    time.sleep(0.2)
                self.assertEqual(geometry(self.main_wid), ("0,0", "1280x800"))
                self.assertTrue(viewable(self.main_wid))
                self.assertEqual(peer("probe").stdout.strip(), "keyboard=1 pointer=1")
                # Another program shrinks and moves it: nobody refuses that without a
                # window manager, so the shell covers the screen again itself.
                self.assertEqual(xdotool("windowsize", self.main_wid, "200", "200").returncode, 0)
                self.assertEqual(xdotool("windowmove", self.main_wid, "300", "200").returncode, 0)
                time.sleep(0.5)
                deadline = time.monotonic() + 5
                while geometry(self.main_wid) != ("0,0", "1280x800") and time.monotonic() < deadline:
                    time.sleep(0.2)
                self.assertEqual(geometry(self.main_wid), ("0,0", "1280x800"))
                # A window manager that comes back finds the window as it was.
                type(self).wm = start_window_manager(self.wm_command)
                time.sleep(1)
                self.assertEqual(geometry(self.main_wid), ("0,0", "1280x800"))
        s.wait_line("[platform] no window manager: full-screen windows cover their screen themselves")


class EscapesUnderMetacity(Escapes):
    wm_command = ("metacity", "--replace", "--compositor=none")


if __name__ == "__main__":
    unittest.main(verbosity=2)
