"""Deep links on the real binary: at launch, from a second launch to the running shell, and refused while locked."""
import subprocess
import time
import unittest

from harness import ShellTest

LINK = "lumeravik://elev?kode=abc234"
BEGIN = "return await window.ostrelinVexo.beginLockdown();"


class Links(ShellTest):
    def session_bus(self):
        """A session bus of this test's own, so that shells find each other only here."""
        p = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.addCleanup(p.stdout.close)
        self.addCleanup(p.wait, 5)
        self.addCleanup(p.kill)
        return p.stdout.readline().strip()

    def second_launch(self, first, *args):
        """Another launch in the first one's session: it must end by itself, quickly."""
        return subprocess.run([first.binary, *args], env=first.env, capture_output=True, text=True, timeout=30)

    def test_link_given_at_launch_opens_the_code(self):
        s = self.make_shell(args=[LINK]).start()
        # The link's navigation replaces the student page's first load.
        s.wait_line("[deep-link] %s -> %s/elev?kode=ABC234" % (LINK, s.standin.origin))
        s.wait_loaded()
        self.assertEqual(s.standin.requested("/elev?kode="), ["/elev?kode=ABC234"])

    def test_second_launch_hands_its_link_over_and_ends(self):
        bus = self.session_bus()
        s = self.make_shell(env={"DBUS_SESSION_BUS_ADDRESS": bus}).start()
        s.wait_loaded()
        s.wait_line("[single-instance] first instance")
        second = self.second_launch(s, LINK)
        self.assertEqual(second.returncode, 0, second.stdout + second.stderr)
        self.assertIn("[single-instance] handed over: 1 link(s)", second.stdout)
        # The second launch built nothing of its own.
        self.assertNotIn("[Setup]", second.stdout)
        s.wait_line("[deep-link] %s -> %s/elev?kode=ABC234" % (LINK, s.standin.origin))
        s.wait_loaded(count=2)
        self.assertEqual(s.standin.requested("/elev?kode="), ["/elev?kode=ABC234"])
        self.assertTrue(s.running())

    def test_second_launch_while_locked_is_refused_and_still_ends(self):
        bus = self.session_bus()
        s = self.make_shell(env={"DBUS_SESSION_BUS_ADDRESS": bus, "OSTRELIN_TEST_NO_AAC": "1"}).start()
        s.wait_loaded()
        self.assertEqual(s.js_ok(BEGIN), {"mode": "soft", "ok": True})
        second = self.second_launch(s, LINK)
        self.assertEqual(second.returncode, 0, second.stdout + second.stderr)
        self.assertNotIn("[Setup]", second.stdout)
        s.wait_line("[deep-link] refused: %s (locked=true fokus=false)" % LINK)
        time.sleep(0.5)
        self.assertEqual(s.standin.requested("/elev?kode="), [])
        self.assertTrue(s.running())

    def test_second_launch_during_a_focus_session_is_refused(self):
        bus = self.session_bus()
        s = self.make_shell(env={"DBUS_SESSION_BUS_ADDRESS": bus}).start()
        s.wait_loaded()
        s.js_ok("return await window.ostrelinVexo.fokusClockStart(20, null);")
        second = self.second_launch(s, LINK)
        self.assertEqual(second.returncode, 0, second.stdout + second.stderr)
        s.wait_line("[deep-link] refused: %s (locked=false fokus=true)" % LINK)


if __name__ == "__main__":
    unittest.main()
