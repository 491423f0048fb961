"""Deep links on the real binary: at launch, from a second launch to the running shell, and refused while locked."""
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from harness import ShellTest

LINK = "lumeravik://elev?kode=abc234"
BEGIN = "return await window.ostrelinVexo.beginLockdown();"


class Links(ShellTest):
    def test_link_given_at_launch_opens_the_code(self):
        s = self.make_shell(args=[LINK]).start()
        # The link's navigation replaces the student page's first load.
        s.wait_line("[deep-link] %s -> %s/elev?kode=ABC234" % (LINK, s.standin.origin))
        s.wait_loaded()
        self.assertEqual(s.standin.requested("/elev?kode="), ["/elev?kode=ABC234"])

    def test_letter_case_and_form_of_a_link_count_alike_at_launch_and_from_a_second_launch(self):
        # (as given, the line it gives, what the student page is asked for)
        cases = [
            ("LUMERAVIK://elev?kode=abc234", "[deep-link] lumeravik://elev?kode=abc234 -> {o}/elev?kode=ABC234",
             ["/elev?kode=ABC234"]),
            ("Lumeravik://elev?code=%20abc234%20", "[deep-link] lumeravik://elev?code=%20abc234%20 -> "
             "{o}/elev?kode=ABC234", ["/elev?kode=ABC234"]),
            # Without "//" the link has no host "elev": refused on either road, but seen and logged.
            ("lumeravik:elev?kode=abc234", "[deep-link] refused: lumeravik:elev?kode=abc234 (locked=false fokus=false)",
             []),
        ]
        for given, line, requested in cases:
            with self.subTest(given=given, road="first launch"):
                s = self.make_shell(args=[given]).start()
                s.wait_line(line.format(o=s.standin.origin))
                s.wait_loaded()
                time.sleep(0.5)
                self.assertEqual(s.standin.requested("/elev?kode="), requested)
                s.stop()
            with self.subTest(given=given, road="second launch"):
                s = self.make_shell(env={"DBUS_SESSION_BUS_ADDRESS": self.session_bus()}).start()
                s.wait_loaded()
                second = self.second_launch(s, given)
                self.assertEqual(second.returncode, 0, second.stdout + second.stderr)
                self.assertIn("[single-instance] handed over: 1 link(s)", second.stdout)
                s.wait_line(line.format(o=s.standin.origin))
                time.sleep(0.5)
                self.assertEqual(s.standin.requested("/elev?kode="), requested)
                s.stop()

    def test_a_foreign_holder_of_the_name_gets_no_link_and_the_launch_runs_alone(self):
        holder_bin = os.environ.get("OSTRELIN_NAME_HOLDER", "")
        if not os.path.exists(holder_bin):
            self.skipTest("OSTRELIN_NAME_HOLDER not set")
        bus = self.session_bus()
        env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=bus)
        holder = subprocess.Popen([holder_bin, "com.ostrelin.lumeravik"], env=env, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, text=True)
        self.addCleanup(holder.stdout.close)
        self.addCleanup(holder.wait, 5)
        self.addCleanup(holder.kill)
        self.assertEqual(holder.stdout.readline().strip(), "holding com.ostrelin.lumeravik")
        s = self.make_shell(env={"DBUS_SESSION_BUS_ADDRESS": bus}, args=[LINK]).start()
        s.wait_line("[single-instance] on its own: the name com.ostrelin.lumeravik is held by process %d (%s), "
                    "which is not a copy of this application — running alone" % (holder.pid, holder_bin))
        s.wait_line("[deep-link] %s -> %s/elev?kode=ABC234" % (LINK, s.standin.origin))
        s.wait_loaded()
        self.assertEqual(s.standin.requested("/elev?kode="), ["/elev?kode=ABC234"])
        self.assertTrue(s.running())
        holder.kill()
        rest = holder.stdout.read()
        self.assertNotIn("swallowed", rest)

    def test_second_launch_hands_its_link_over_and_ends(self):
        bus = self.session_bus()
        s = self.make_shell(env={"DBUS_SESSION_BUS_ADDRESS": bus}).start()
        s.wait_loaded()
        s.wait_line("[single-instance] first instance")
        # The loader names each library it loads, in a file of its own per process.
        folder = tempfile.mkdtemp(prefix="ostrelin-loader-")
        self.addCleanup(shutil.rmtree, folder, True)
        trace = os.path.join(folder, "libs")
        second = subprocess.run([s.binary, LINK], env=dict(s.env, LD_DEBUG="files", LD_DEBUG_OUTPUT=trace),
                                capture_output=True, text=True, timeout=60)
        self.assertEqual(second.returncode, 0, second.stdout + second.stderr)
        self.assertIn("[single-instance] handed over: 1 link(s)", second.stdout)
        # The second launch built nothing of its own, nor loaded the toolkit or the web engine to do it.
        self.assertNotIn("[Setup]", second.stdout)
        loaded = set()
        for name in os.listdir(folder):
            with open(os.path.join(folder, name)) as f:
                loaded.update(os.path.basename(n) for n in re.findall(r"\bfile=(\S+) \[", f.read()))
        self.assertIn("libgio-2.0.so.0", loaded)
        self.assertEqual(loaded & {"libgtk-3.so.0", "libwebkit2gtk-4.1.so.0", "libostrelin-lumeravik-shell.so"}, set())
        s.wait_line("[deep-link] %s -> %s/elev?kode=ABC234" % (LINK, s.standin.origin))
        s.wait_loaded(count=2)
        self.assertEqual(s.standin.requested("/elev?kode="), ["/elev?kode=ABC234"])
        self.assertTrue(s.running())

    def test_a_running_copy_that_does_not_answer_is_asked_once(self):
        bus = self.session_bus()
        s = self.make_shell(env={"DBUS_SESSION_BUS_ADDRESS": bus}).start()
        s.wait_loaded()
        s.wait_line("[single-instance] first instance")
        folder = tempfile.mkdtemp(prefix="ostrelin-second-")
        self.addCleanup(shutil.rmtree, folder, True)
        out_path = os.path.join(folder, "out")
        # Stopped, the running copy answers nothing until the second launch's call has timed out.
        os.kill(s.proc.pid, signal.SIGSTOP)
        second = None
        try:
            with open(out_path, "w") as out:
                second = subprocess.Popen([s.binary, LINK], env=s.env, stdout=out, stderr=subprocess.STDOUT,
                                          start_new_session=True)
            def said():
                with open(out_path) as f:
                    return f.read()
            deadline = time.monotonic() + 120
            while "[single-instance] on its own: the running instance did not take the links" not in said():
                self.assertLess(time.monotonic(), deadline, said())
                self.assertIsNone(second.poll(), said())
                time.sleep(0.2)
        finally:
            # The second launch runs alone from here on; it is not what this test looks at.
            if second:
                os.killpg(second.pid, signal.SIGKILL)
                second.wait(10)
            os.kill(s.proc.pid, signal.SIGCONT)
        # Resumed, the running copy takes what was queued for it: the link once, not once per time it was asked.
        s.wait_line("[deep-link] %s -> %s/elev?kode=ABC234" % (LINK, s.standin.origin))
        s.wait_loaded(count=2)
        time.sleep(1.0)
        self.assertEqual(s.count_lines("[deep-link] %s" % LINK), 1, "\n".join(s.lines))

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
