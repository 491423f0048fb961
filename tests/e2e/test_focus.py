"""Focus sessions on the real binary: the clock window, app-focus tracking, the resource window's cover."""
import json
import os
import subprocess
import time
import unittest

from harness import ShellTest, xdotool

START = "return await window.ostrelinVexo.fokusClockStart(%d, null);"
STOP = "return await window.ostrelinVexo.fokusClockStop();"
STATE = "return await window.ostrelinVexo.fokusClockState();"
# The page keeps every "app-focus" it hears.
LISTEN = """window.__focus = [];
            await window.__OSTRELIN__.event.listen('app-focus', e => window.__focus.push(e.payload));
            return null;"""


def window_id(title):
    out = subprocess.run(["xdotool", "search", "--name", "^%s$" % title], capture_output=True, text=True, timeout=10)
    ids = out.stdout.split()
    return ids[0] if ids else None


def geometry(wid):
    out = subprocess.run(["xdotool", "getwindowgeometry", "--shell", wid], capture_output=True, text=True, timeout=10)
    g = dict(l.split("=", 1) for l in out.stdout.split() if "=" in l)
    return int(g["X"]), int(g["Y"]), int(g["WIDTH"]), int(g["HEIGHT"])


def active_window():
    return subprocess.run(["xdotool", "getactivewindow"], capture_output=True, text=True, timeout=10).stdout.strip()


def stacking():
    """Window ids from bottom to top, as the window manager stacks them."""
    out = subprocess.run(["xprop", "-root", "_NET_CLIENT_LIST_STACKING"], capture_output=True, text=True, timeout=10)
    return [int(x.strip(), 16) for x in out.stdout.split("#", 1)[1].split(",")] if "#" in out.stdout else []


class Focus(ShellTest):
    def wait_for(self, pred, timeout=10.0, what=""):
        deadline = time.time() + timeout
        while time.time() < deadline:
            v = pred()
            if v:
                return v
            time.sleep(0.05)
        self.fail("timed out waiting for " + what)

    def other_client(self):
        """A plain X client of its own, to switch to."""
        p = subprocess.Popen(["xmessage", "-name", "andre", "-title", "andre", "annet program"],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(p.kill)
        return self.wait_for(lambda: window_id("andre"), what="the other client")

    def test_clock_window_departures_and_focus_answers(self):
        s = self.make_shell()
        # The klokke page tells the stand-in the first state it is pushed.
        s.env["OSTRELIN_TEST_PROBE_SCRIPT"] = """
            if (location.href.startsWith('ostrelin://klokke') && !window.__probed) {
              window.__probed = true;
              window.__OSTRELIN__.event.listen('fokus-klokke', e => {
                if (window.__told) return;
                window.__told = true;
                new Image().src = '%s/ctl/loaded?klokke=' + encodeURIComponent(JSON.stringify(e.payload));
              });
            }""" % s.standin.origin
        s.start()
        s.wait_loaded()
        s.js_ok(LISTEN)
        main = self.wait_for(lambda: window_id("Ostrelin - lumeravik"), what="main window")
        xdotool("windowactivate", "--sync", main)
        self.wait_for(lambda: s.js_ok("return await window.ostrelinVexo.appHasFocus();"), what="app focus")

        state = s.js_ok(START % 25)
        self.assertTrue(state["draggable"])
        self.assertTrue(state["native"])
        self.assertEqual(state["durationMinutes"], 25)
        s.wait_line("[fokus] native clock window created=true")
        clock = self.wait_for(lambda: window_id("fokusklokke"), what="clock window")
        # Bottom-right inside the main window's frame, 16 points from its edges.
        mx, my, mw, mh = geometry(main)
        cx, cy, cw, ch = self.wait_for(lambda: (lambda g: g if g[2] == 176 else None)(geometry(clock)), what="clock size")
        self.assertEqual((cw, ch), (176, 133))
        self.assertEqual((cx, cy), (mx + mw - 176 - 16, my + mh - 133 - 16))
        # The clock stands above the main window.
        st = stacking()
        self.assertGreater(st.index(int(clock)), st.index(int(main)))
        # It is fed the session's state, without "draggable".
        pushed = json.loads(s.wait_report("klokke", timeout=10)[0])
        self.assertEqual(pushed["durationMinutes"], 25)
        self.assertNotIn("draggable", pushed)

        # Clicking the clock never takes focus from the main window.
        xdotool("mousemove", "--window", clock, "20", "20")
        xdotool("click", "1")
        time.sleep(1.2)  # past a loss check, had there been a loss
        self.assertEqual(active_window(), main)
        self.assertEqual(s.js_ok("return window.__focus;"), [])

        # Another program for a second: "app-focus" false, then true on return; one departure.
        other = self.other_client()
        xdotool("windowactivate", "--sync", other)
        self.assertFalse(s.js_ok("return await window.ostrelinVexo.appHasFocus();"))
        self.wait_for(lambda: s.js_ok("return window.__focus;"), what="app-focus false")
        self.assertEqual(s.js_ok("return window.__focus;"), [False], s.output())
        self.assertEqual(s.js_ok(STATE)["awayCount"], 1)
        time.sleep(0.3)
        xdotool("windowactivate", "--sync", main)
        self.wait_for(lambda: s.js_ok("return window.__focus;") == [False, True], what="app-focus true")
        self.assertEqual(s.js_ok(STATE)["awayCount"], 1)
        s.wait_line("[app-focus] now focused=false")
        s.wait_line("[app-focus] now focused=true")

        self.assertIsNone(s.js_ok(STOP))
        self.wait_for(lambda: window_id("fokusklokke") is None, what="clock window gone")
        ok, err = s.js(STATE)
        self.assertFalse(ok)
        self.assertIn("no session", json.dumps(err))

    def test_the_writing_phase_keeps_the_pupil_and_a_departure_counts_once_it_ends(self):
        s = self.make_shell().start()
        s.wait_loaded()
        s.js_ok(LISTEN)
        main = self.wait_for(lambda: window_id("Ostrelin - lumeravik"), what="main window")
        xdotool("windowactivate", "--sync", main)
        self.assertEqual(s.js_ok("return await window.ostrelinVexo.beginLockdown();"), {"mode": "aac", "ok": True})
        s.js_ok(START % 20)
        other = self.other_client()
        # The lock takes the focus back at once, so the moment never becomes a departure.
        xdotool("windowactivate", other)
        time.sleep(1.5)  # past the loss confirmation
        self.assertEqual(s.js_ok("return window.__focus;"), [])
        self.assertEqual(s.js_ok(STATE)["awayCount"], 0)
        s.js_ok("return await window.ostrelinVexo.endLockdown();")
        xdotool("windowactivate", "--sync", other)
        self.wait_for(lambda: s.js_ok("return window.__focus;"), what="app-focus false")
        self.assertEqual(s.js_ok("return window.__focus;"), [False])
        self.assertEqual(s.js_ok(STATE)["awayCount"], 1)
        xdotool("windowactivate", "--sync", main)
        self.wait_for(lambda: s.js_ok("return window.__focus;") == [False, True], what="app-focus true")

    def test_switching_between_shell_windows_counts_nothing(self):
        s = self.make_shell(env={"OSTRELIN_TEST_EXTRA_WINDOW": "andrevindu=ostrelin://offline"}).start()
        s.wait_loaded()
        s.js_ok(LISTEN)
        main = self.wait_for(lambda: window_id("Ostrelin - lumeravik"), what="main window")
        second = self.wait_for(lambda: window_id("andrevindu"), what="second shell window")
        xdotool("windowactivate", "--sync", main)
        s.js_ok(START % 20)
        for _ in range(3):
            xdotool("windowactivate", "--sync", second)
            time.sleep(0.1)
            xdotool("windowactivate", "--sync", main)
            time.sleep(0.1)
        time.sleep(1.0)  # past any pending loss check
        self.assertEqual(s.js_ok("return window.__focus;"), [])
        self.assertEqual(s.js_ok(STATE)["awayCount"], 0)
        self.assertFalse(s.has_line("[app-focus] now focused=false"))


if __name__ == "__main__":
    unittest.main()


class Cover(ShellTest):
    def test_resource_window_is_pinned_to_the_monitor_and_released(self):
        s = self.make_shell()
        s.env["OSTRELIN_TEST_EXTRA_WINDOW"] = "Ressurs=%s/quiz.html" % s.standin.origin
        s.start()
        s.wait_loaded()
        s.wait_line("[cover] message handler installed")
        wid = None
        deadline = time.time() + 10
        while not wid and time.time() < deadline:
            wid = window_id("Ressurs")
            time.sleep(0.1)
        before = geometry(wid)
        # The quiz takes the window: it covers the whole 1280x800 screen.
        s.wait_line("[cover] on 1280x800 @ 0,0")
        deadline = time.time() + 5
        while geometry(wid)[2:] != (1280, 800) and time.time() < deadline:
            time.sleep(0.1)
        self.assertEqual(geometry(wid)[2:], (1280, 800))
        # The quiz lets go: the window has its earlier size again, within the
        # resource window's smallest size of 1024x600 (this test window began smaller).
        s.wait_line("[cover] off")
        expected = (max(before[2], 1024), max(before[3], 600))
        deadline = time.time() + 5
        while geometry(wid)[2:] != expected and time.time() < deadline:
            time.sleep(0.1)
        self.assertEqual(geometry(wid)[2:], expected)
        self.assertEqual(geometry(wid)[:2], before[:2])
