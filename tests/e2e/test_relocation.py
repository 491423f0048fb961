"""Relocation at launch on the real binary: a bundle started from a download folder moves itself into
~/Applications and restarts from there, or hands over to a newer installed copy."""
import os
import subprocess
import time
import unittest

from bundles import BUNDLE, make_bundle
from harness import ShellTest


LINK = "lumeravik://elev?kode=abc234"


class Relocation(ShellTest):
    def downloaded_shell(self, version="1.0.30", **kw):
        s = self.make_shell(**kw)
        downloads = os.path.join(s.home, "Downloads")
        s.binary = make_bundle(downloads, version)
        return s, os.path.join(downloads, BUNDLE), os.path.join(s.home, "Applications", BUNDLE)

    def assert_in_order(self, s, texts, timeout=30.0, start=0):
        at = start
        for text in texts:
            at = s.wait_line(text, timeout=timeout, start=at) + 1
        return at

    def assert_handed_over(self, s, before, exiting, after):
        """`before` in order, then this copy's last line and the new copy's lines `after` (in
        order) as the two copies write them: this copy ends only once the new one is seen running."""
        at = self.assert_in_order(s, before)
        s.wait_line(exiting, timeout=30.0, start=at)
        self.assert_in_order(s, after, start=at)

    def test_slow_move_into_the_home_applications_folder_shows_the_move_window(self):
        s, source, target = self.downloaded_shell()
        s.env["OSTRELIN_TEST_MOVE_DELAY_MS"] = "2500"
        s.start()
        s.wait_line("[Move] still moving after 1000 ms — window shown=true", timeout=20)
        # The move window is on screen while the copy goes on.
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Ostrelin - lumeravik$"],
                               capture_output=True, text=True, timeout=10).stdout.split()
        self.assertTrue(found, "no move window on screen")
        self.assert_handed_over(s, [
            "[Move] target bundle name: " + BUNDLE,
            "[Move] here=Other own=1.0.30 existing=None → Move(User)",
            "[Move] moving into " + target,
            "[Move] still moving after 1000 ms — window shown=true",
        ], "[Move] moved to %s and started it — exiting" % target,
            ["[Setup] vexo shell base=%s env=prod version=1.0.30" % s.standin.origin])
        self.assertEqual(s.wait_exit(timeout=15), 0, "the downloaded copy did not exit")
        s.wait_loaded()
        self.assertEqual(s.js_ok("return window.ostrelinVexo.vexoVersion;"), "1.0.30")
        # The installed copy runs from ~/Applications, stays there silently, and the downloaded copy is left alone.
        self.assertEqual(s.count_lines("[Move] target bundle name"), 1)
        self.assertTrue(os.path.isfile(os.path.join(target, "Contents", "MacOS", "ostrelin-lumeravik")))
        self.assertTrue(os.path.isfile(os.path.join(source, "Contents", "MacOS", "ostrelin-lumeravik")))
        self.assertEqual(sorted(os.listdir(os.path.dirname(target))), [BUNDLE])
        with open(os.path.join(s.tmp, "ostrelin-debug.log"), encoding="utf-8") as f:
            self.assertIn("] [Move] moved to %s and started it — exiting" % target, f.read())

    def test_quick_move_shows_no_window(self):
        s, source, target = self.downloaded_shell()
        # A loaded machine may copy the bundle for over a second; what matters here is that a move
        # finished before the threshold never shows the window.
        s.env["OSTRELIN_TEST_MOVE_WINDOW_AFTER_MS"] = "20000"
        s.start()
        s.wait_line("[Move] moved to %s and started it — exiting" % target)
        s.wait_loaded()
        self.assertFalse(s.has_line("[Move] still moving after"))

    def test_second_start_redirects_to_a_newer_installed_copy(self):
        s, source, target = self.downloaded_shell()
        make_bundle(os.path.dirname(target), "1.0.31")
        s.start()
        self.assert_handed_over(s, [
            '[Move] here=Other own=1.0.30 existing=Some(Existing { dir: User, version: Some("1.0.31"), '
            'running: false, dir_writable: true }) → Redirect(User)',
            "[Move] redirecting to %s (running=false) — exiting shortly" % target,
        ], "[Move] started %s instead — exiting" % target,
            ["[Setup] vexo shell base=%s env=prod version=1.0.31" % s.standin.origin])
        s.wait_loaded()
        self.assertEqual(s.js_ok("return window.ostrelinVexo.vexoVersion;"), "1.0.31")
        self.assertEqual(s.wait_exit(timeout=15), 0)

    def test_links_received_before_the_hand_over_reach_the_moved_copy(self):
        bus = self.session_bus()
        s, source, target = self.downloaded_shell(env={"DBUS_SESSION_BUS_ADDRESS": bus},
                                                  args=["lumeravik://elev?kode=xyz789"])
        s.env["OSTRELIN_TEST_MOVE_DELAY_MS"] = "3000"
        s.start()
        s.wait_line("[Move] moving into " + target)
        # A second launch while the copy is being made: the moving copy takes its link.
        second = self.second_launch(s, LINK)
        self.assertEqual(second.returncode, 0, second.stdout + second.stderr)
        self.assertIn("[single-instance] handed over: 1 link(s)", second.stdout)
        self.assert_handed_over(s, ["[Move] moving into " + target], "[Move] moved to %s and started it — exiting" % target, [
            "[Setup] vexo shell base=",
            # The command line's link first, then the one handed over, as they came.
            "[deep-link] lumeravik://elev?kode=xyz789 -> %s/elev?kode=XYZ789" % s.standin.origin,
            "[deep-link] %s -> %s/elev?kode=ABC234" % (LINK, s.standin.origin),
        ])
        self.assertEqual(s.wait_exit(timeout=15), 0, "the moving copy did not exit")
        deadline = time.time() + 20
        while time.time() < deadline and s.standin.requested("/elev?kode=")[-1:] != ["/elev?kode=ABC234"]:
            time.sleep(0.2)
        self.assertEqual(s.standin.requested("/elev?kode=")[-1:], ["/elev?kode=ABC234"])

    def test_a_newer_copy_takes_over_only_when_it_is_seen_running(self):
        for broken in (True, False):
            with self.subTest(broken=broken):
                s, source, target = self.downloaded_shell(env={"DBUS_SESSION_BUS_ADDRESS": self.session_bus()})
                newer = make_bundle(os.path.dirname(target), "9.9.9")
                if broken:
                    # It calls itself newer but ends at once.
                    with open(newer, "w") as f:
                        f.write("#!/bin/sh\nexit 3\n")
                s.start()
                redirect = ('[Move] here=Other own=1.0.30 existing=Some(Existing { dir: User, version: Some("9.9.9"), '
                            'running: false, dir_writable: true }) → Redirect(User)')
                if broken:
                    self.assert_in_order(s, [
                        redirect,
                        "[Move] FAILED to start %s (it ended at once with exit code 3) — restarting without the "
                        "redirect" % target,
                        "[Move] staying: the move failed on this launch; the next launch tries again",
                    ])
                    s.wait_loaded()
                    self.assertEqual(s.js_ok("return window.ostrelinVexo.vexoVersion;"), "1.0.30")
                    self.assertFalse(s.has_line("[Move] started %s instead" % target))
                else:
                    self.assert_handed_over(s, [redirect], "[Move] started %s instead — exiting" % target,
                                            ["[Setup] vexo shell base=%s env=prod version=9.9.9" % s.standin.origin])
                    s.wait_loaded()
                    self.assertEqual(s.js_ok("return window.ostrelinVexo.vexoVersion;"), "9.9.9")
                    self.assertEqual(s.wait_exit(timeout=15), 0)
                s.stop()

    def test_leftovers_of_ended_moves_and_updates_are_swept_at_launch(self):
        s = self.make_shell()
        apps = os.path.join(s.home, "Applications")
        system = s.env["OSTRELIN_TEST_SYSTEM_APPS"]
        s.binary = make_bundle(apps, "1.0.30")
        gone = 999999990  # above any process id the system hands out
        ended = [".%s.old-%d" % (BUNDLE, gone), ".%s.moving-%d" % (BUNDLE, gone + 1),
                 ".%s.moving-%d.download" % (BUNDLE, gone + 1)]
        # A move of a process that still runs (this test's), and names that only look alike.
        kept = [".%s.moving-%d" % (BUNDLE, os.getpid()), ".Other.app.old-%d" % gone, ".%s.old-x" % BUNDLE]
        for folder in (apps, system):
            for name in ended + kept:
                os.makedirs(os.path.join(folder, name, "Contents"), exist_ok=True)
                with open(os.path.join(folder, name, "Contents", "Info.plist"), "w") as f:
                    f.write("left over")
        s.start()
        s.wait_loaded()
        for folder in (apps, system):
            for name in ended:
                s.wait_line("[Move] removed a leftover of an ended move or update: " + os.path.join(folder, name))
        self.assertEqual(sorted(os.listdir(apps)), sorted([BUNDLE] + kept))
        self.assertEqual(sorted(os.listdir(system)), sorted(kept))

    def test_a_failed_move_restarts_in_place_without_moving(self):
        s, source, target = self.downloaded_shell()
        # A file where the Applications folder should be: the folder cannot be made.
        with open(os.path.join(s.home, "Applications"), "w") as f:
            f.write("in the way")
        s.start()
        s.wait_line("[Move] FAILED (create %s: " % os.path.dirname(target))
        self.assert_in_order(s, [
            "[Move] here=Other own=1.0.30 existing=None → Move(User)",
            "— restarting without the move",
            "[Move] staying: the move failed on this launch; the next launch tries again",
            # A move from a download folder keeps the update check.
            "[Update] none (or unreachable) — starting as today",
        ])
        s.wait_loaded()
        self.assertFalse(s.has_line("OSTRELIN_SKIP_UPDATE set"))


if __name__ == "__main__":
    unittest.main()
