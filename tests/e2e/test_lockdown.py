"""The writing phase on the real binary: the lock, the assessment session and every way of quitting."""
import os
import signal
import time
import unittest

from harness import ShellTest, request_close, wm_state, xdotool

BEGIN = "return await window.ostrelinVexo.beginLockdown();"
END = "return await window.ostrelinVexo.endLockdown();"


class Lockdown(ShellTest):
    def marker(self, s):
        return os.path.join(s.data_dir, "test-in-progress")

    def press(self, s, keys):
        xdotool("key", "--clearmodifiers", keys)

    def test_soft_mode_where_no_session_is_possible(self):
        s = self.make_shell(env={"OSTRELIN_TEST_NO_AAC": "1"}).start()
        s.wait_loaded()
        s.wait_line("[STARTUP] AAC supported on this system: false")
        self.assertEqual(s.js_ok(BEGIN), {"mode": "soft", "ok": True})
        s.wait_line("[CMD] begin_lockdown: AAC not supported on this system — soft mode")
        s.wait_line("[Guard] marker set (begin_lockdown)")
        s.wait_line("[Security] writing phase locked — Cmd+Q will be refused")
        self.assertTrue(os.path.exists(self.marker(s)))
        self.assertIsNone(s.js_ok(END))
        # With no session to end, the session layer answers at once that none is active.
        s.wait_line("[aac] session ended (not-active)")
        s.wait_line("[CMD] end_lockdown: AAC teardown confirmed")
        self.assertFalse(os.path.exists(self.marker(s)))

    def test_every_quit_path_is_refused_while_locked_and_allowed_after(self):
        s = self.make_shell().start()
        s.wait_loaded()
        self.assertEqual(s.js_ok(BEGIN), {"mode": "aac", "ok": True})
        s.wait_line("[aac] session began (began)")
        s.wait_line("[SHORTCUT] register cmd+q (lockdown) -> Ok(())")

        # The Quit menu item.
        s.signal(signal.SIGUSR2)
        s.wait_line("[Security] Quit (Cmd+Q) REFUSED — writing phase is locked")
        # Ctrl+Q as real key events reaches the Cmd+Q shortcut.
        self.press(s, "ctrl+q")
        s.wait_line("[SHORTCUT] handler fired key=KeyQ state=Pressed")
        s.wait_line("[Security] Cmd+Q REFUSED — writing phase is locked")
        # Closing the main window.
        request_close("Ostrelin - lumeravik")
        s.wait_line("[Security] window CloseRequested REFUSED — writing phase is locked")
        s.wait_line("[Security] RunEvent::WindowEvent main CloseRequested (locked=true)")
        # The system asking the application to quit.
        s.signal(signal.SIGTERM)
        s.wait_line("[Security] ExitRequested REFUSED — writing phase is locked")
        time.sleep(0.5)
        self.assertTrue(s.running())
        self.assertTrue(os.path.exists(self.marker(s)))
        self.assertTrue(s.js_ok("return !!window.ostrelinVexo;"))  # the page is still there

        # Printing stays impossible.
        self.press(s, "ctrl+p")
        s.wait_line("[SHORTCUT] handler fired key=KeyP state=Pressed")
        s.wait_line("[Security] Blocked system shortcut")
        self.assertIsNone(s.js_ok("window.print(); return null;"))

        self.assertIsNone(s.js_ok(END))
        s.wait_line("[Security] writing phase unlocked (end_lockdown) — exit allowed")
        s.wait_line("[Guard] marker cleared (end_lockdown)")
        s.wait_line("[CMD] end_lockdown: AAC teardown confirmed")
        # Unlocked, Ctrl+Q is the menu's accelerator again; the page hears that the app quits.
        s.js_ok("""await window.__OSTRELIN__.event.listen('app-quitting', () => {
                       const x = new XMLHttpRequest(); x.open('GET', '/ctl/loaded?quitting=1', false); x.send(); });
                   return null;""")
        self.press(s, "ctrl+q")
        s.wait_line("[Security] Quit (Cmd+Q) while unlocked — quitting")
        self.assertEqual(s.wait_exit(), 0, s.output())
        self.assertEqual(s.wait_report("quitting", timeout=1), ["1"])
        self.assertFalse(os.path.exists(self.marker(s)))

    def test_close_app_exits_even_while_locked_and_keeps_the_marker(self):
        s = self.make_shell(env={"OSTRELIN_TEST_NO_AAC": "1"}).start()
        s.wait_loaded()
        s.js_ok(BEGIN)
        s.standin.actions.put({"id": 0, "code": "await window.ostrelinVexo.closeApp();"})
        self.assertEqual(s.wait_exit(), 0, s.output())
        s.wait_line("[CMD] exit_app called")
        self.assertTrue(os.path.exists(self.marker(s)))

    def test_exit_request_while_unlocked_removes_the_marker(self):
        s = self.make_shell(env={"OSTRELIN_TEST_NO_AAC": "1"}).start()
        s.wait_loaded()
        s.js_ok(BEGIN)
        s.js_ok(END)
        # A marker from elsewhere (a focus session) goes with an allowed quit.
        with open(self.marker(s), "w") as f:
            f.write(str(int(time.time())))
        s.signal(signal.SIGTERM)
        s.wait_line("[Security] ExitRequested while unlocked — allowing")
        s.wait_line("[Guard] marker cleared (ExitRequested)")
        s.wait_line("[Security] RunEvent::Exit — event loop is exiting")
        self.assertEqual(s.wait_exit(), 0)

    def test_reload_while_locked_releases_lock_but_keeps_test_open(self):
        s = self.make_shell(env={"OSTRELIN_TEST_NO_AAC": "1"})
        home = s.home
        s.start()
        s.wait_loaded()
        s.js_ok(BEGIN)
        s.standin.actions.put({"id": 0, "code": "location.reload();"})
        s.wait_line("[Security] main document loaded (%s/elev/) — releasing the writing lock" % s.standin.origin)
        s.wait_line("[Security] writing phase unlocked (page load) — exit allowed")
        s.wait_loaded(2)
        # Unlocked: the quit goes ahead, but the open test keeps the marker for the next launch.
        s.signal(signal.SIGUSR2)
        s.wait_line("[Security] Quit (Cmd+Q) while unlocked — quitting")
        self.assertEqual(s.wait_exit(), 0)
        self.assertFalse(s.has_line("[Guard] marker cleared"))
        self.assertTrue(os.path.exists(self.marker(s)))
        s.stop()

        again = self.make_shell(home=home, env={"OSTRELIN_TEST_NO_AAC": "1"}).start()
        again.wait_line("[Guard] test in progress since ")
        again.wait_line("(0 min ago) — no move, no update this launch")
        again.wait_loaded()
        # A guarded launch keeps the marker on quit until the page ends the phase.
        again.signal(signal.SIGTERM)
        again.wait_line("[Security] ExitRequested while unlocked — allowing")
        self.assertEqual(again.wait_exit(), 0)
        self.assertTrue(os.path.exists(self.marker(again)))

    def test_skip_update_line_on_a_guarded_launch(self):
        s = self.make_shell(env={"OSTRELIN_SKIP_UPDATE": ""})
        os.makedirs(s.data_dir, exist_ok=True)
        with open(os.path.join(s.data_dir, "test-in-progress"), "w") as f:
            f.write(str(int(time.time()) - 60))
        s.start()
        s.wait_line("[Guard] test in progress since ")
        s.wait_line("(1 min ago) — no move, no update this launch")
        s.wait_line("[Update] OSTRELIN_SKIP_UPDATE set — no check this launch")
        s.wait_loaded()

    def test_lockdown_styling_of_the_main_window(self):
        s = self.make_shell().start()
        s.wait_loaded()
        # What the window manager made of it: full screen, above the others, on every workspace.
        wanted = {"_NET_WM_STATE_FULLSCREEN", "_NET_WM_STATE_ABOVE", "ALL_DESKTOPS"}
        deadline = time.time() + 10
        while not wanted <= wm_state("Ostrelin - lumeravik") and time.time() < deadline:
            time.sleep(0.2)
        self.assertLessEqual(wanted, wm_state("Ostrelin - lumeravik"))
        out = xdotool("search", "--name", "^Ostrelin - lumeravik$")
        wid = out.stdout.split()[0].decode()
        geo = xdotool("getwindowgeometry", wid).stdout.decode()
        self.assertIn("1280x800", geo, geo)  # the whole 1280x800 test screen


if __name__ == "__main__":
    unittest.main(verbosity=2)
