"""Update at launch on the real binary, against a stand-in release server whose packages the minisign tool
signs with a key made for the test."""
import json
import os
import shutil
import subprocess
import tempfile
import time
import unittest

from bundles import BUNDLE, Keys, ReleaseServer, bundle_version, make_bundle, make_package, modes_of
from harness import ShellTest

PROGRESS = "[Update] test: progress "
LINK = "lumeravik://elev?kode=abc234"


class Update(ShellTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.work = tempfile.mkdtemp(prefix="ostrelin-release-")
        cls.keys = Keys(cls.work)
        cls.package = make_package(cls.work, "1.0.31")
        cls.signature = cls.keys.sign(cls.package, "1.0.31")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)
        super().tearDownClass()

    def installed_shell(self, **env):
        """A shell installed in ~/Applications (so it does not move), whose channel is a stand-in release server."""
        release = ReleaseServer()
        self.addCleanup(release.close)
        s = self.make_shell()
        apps = os.path.join(s.home, "Applications")
        s.binary = make_bundle(apps, "1.0.30")
        s.env.update({
            "OSTRELIN_TEST_PROD_MANIFEST": release.origin + "/updates/latest.json",
            "OSTRELIN_TEST_UPDATE_PUBKEY": self.keys.pub_line,
            "OSTRELIN_TEST_LOG_PROGRESS": "1",
        })
        s.env.update(env)
        return s, release, os.path.join(apps, BUNDLE)

    def progress(self, s):
        return [json.loads(l[len(PROGRESS):]) for l in s.output().splitlines() if l.startswith(PROGRESS)]

    def assert_failed_and_restarted_without_check(self, s, bundle, error):
        s.wait_line("[Update] FAILED (%s) — restarting without the check" % error, timeout=60)
        s.wait_line("[Update] OSTRELIN_SKIP_UPDATE set — no check this launch", timeout=30)
        s.wait_loaded(timeout=30)
        self.assertEqual(s.js_ok("return window.ostrelinVexo.vexoVersion;"), "1.0.30")
        self.assertEqual(bundle_version(bundle), "1.0.30")
        self.assertEqual(sorted(os.listdir(os.path.dirname(bundle))), [BUNDLE])
        # The failure line reaches the debug log with the time, whatever the debug switch says.
        with open(os.path.join(s.tmp, "ostrelin-debug.log"), encoding="utf-8") as f:
            lines = [l for l in f.read().splitlines() if l.startswith("[Update] FAILED (%s)" % error)]
        self.assertEqual(len(lines), 1)
        self.assertRegex(lines[0], r" \(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?[+-]\d\d:\d\d\)$")

    def test_update_is_downloaded_installed_and_the_restarted_shell_is_the_new_version(self):
        s, release, bundle = self.installed_shell()
        release.serve_file("/pkg/package.tar.gz", self.package)
        release.serve_manifest("1.0.31", "/pkg/package.tar.gz", self.signature)
        s.start()
        for line in ["[Update] 1.0.31 available (running 1.0.30) — installing before anything else",
                     "[Update] progress window shown=true",
                     "[Update] installed — restarting"]:
            s.wait_line(line, timeout=60)
        s.wait_line("[Setup] vexo shell base=%s env=prod version=1.0.31" % s.standin.origin, timeout=30)
        # The new version finds nothing newer and opens the student page.
        s.wait_line("[Update] none (or unreachable) — starting as today", timeout=30)
        s.wait_loaded(timeout=30)
        self.assertEqual(s.js_ok("return window.ostrelinVexo.vexoVersion;"), "1.0.31")
        self.assertEqual(bundle_version(bundle), "1.0.31")
        self.assertEqual(sorted(os.listdir(os.path.dirname(bundle))), [BUNDLE])
        program = os.path.join("Contents", "MacOS", "ostrelin-lumeravik")
        self.assertEqual({p: oct(m) for p, m in modes_of(bundle).items() if m not in (0o755, 0o644)}, {})
        self.assertEqual(modes_of(bundle)[program], 0o755)
        sent = self.progress(s)
        percents = [int(p["percentText"][:-1]) for p in sent if p["percentText"] and p["message"].startswith("Laster")]
        self.assertGreater(len(percents), 2, sent)
        self.assertEqual(percents, sorted(set(percents)), "one event per whole percentage, rising")
        self.assertEqual(percents[-1], 100)
        self.assertEqual(sent[-2:], [
            {"percentText": "", "message": "Installerer…", "indeterminate": True},
            {"percentText": "100%", "message": "Ferdig. Starter på nytt…", "indeterminate": False}])
        self.assertFalse(s.has_line("FAILED"))

    def test_tampered_package_fails_and_restarts_without_the_check(self):
        s, release, bundle = self.installed_shell()
        with open(self.package, "rb") as f:
            data = bytearray(f.read())
        data[len(data) // 2] ^= 0x01
        tampered = os.path.join(self.work, "tampered.tar.gz")
        with open(tampered, "wb") as f:
            f.write(data)
        release.serve_file("/pkg/package.tar.gz", tampered)
        release.serve_manifest("1.0.31", "/pkg/package.tar.gz", self.signature)
        s.start()
        self.assert_failed_and_restarted_without_check(s, bundle, "signature verification failed")

    def test_rolled_back_package_is_refused(self):
        # An older package, validly signed for its own version, offered as the newest.
        old = make_package(self.work, "1.0.29", name="old.tar.gz")
        old_signature = self.keys.sign(old, "1.0.29")
        s, release, bundle = self.installed_shell()
        release.serve_file("/pkg/old.tar.gz", old)
        release.serve_manifest("1.0.31", "/pkg/old.tar.gz", old_signature)
        s.start()
        self.assert_failed_and_restarted_without_check(
            s, bundle, "the signature binds version 1.0.29, not the offered 1.0.31")

    def test_stalled_download_shows_the_notice_then_fails(self):
        s, release, bundle = self.installed_shell(OSTRELIN_TEST_UPDATE_STALL_NOTICE_MS="2000",
                                                  OSTRELIN_TEST_UPDATE_STALL_ERROR_MS="5000")
        release.serve_file("/pkg/package.tar.gz", self.package, stall_after=1 << 20)
        release.serve_manifest("1.0.31", "/pkg/package.tar.gz", self.signature)
        s.start()
        self.assert_failed_and_restarted_without_check(s, bundle, "stalled: no data for 5 s")
        notices = [p for p in self.progress(s) if p["message"].startswith("Dette tar lengre tid")]
        self.assertEqual(notices, [{"percentText": "",
                                    "message": "Dette tar lengre tid enn vanlig. Du kan avslutte med Ctrl+Q og prøve "
                                               "igjen senere.",
                                    "indeterminate": True}])

    def test_ctrl_q_quits_from_the_progress_window(self):
        s, release, bundle = self.installed_shell(OSTRELIN_TEST_UPDATE_STALL_NOTICE_MS="1000")
        release.serve_file("/pkg/package.tar.gz", self.package, stall_after=1 << 20)
        release.serve_manifest("1.0.31", "/pkg/package.tar.gz", self.signature)
        s.start()
        s.wait_line("[Update] progress window shown=true", timeout=30)
        s.wait_line(PROGRESS + '{"percentText":"","message":"Dette tar lengre tid', timeout=30)
        ids = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Ostrelin - lumeravik$"],
                             capture_output=True, text=True, timeout=10).stdout.split()
        self.assertTrue(ids, "no progress window on screen")
        subprocess.run(["xdotool", "windowactivate", "--sync", ids[0]], capture_output=True, timeout=10)
        subprocess.run(["xdotool", "key", "ctrl+q"], capture_output=True, timeout=10)
        self.assertEqual(s.wait_exit(timeout=15), 0, s.output())
        s.wait_line("[Security] Quit (Cmd+Q) while unlocked — quitting")
        self.assertEqual(bundle_version(bundle), "1.0.30")

    def test_a_link_handed_over_during_an_update_reaches_the_restarted_shell(self):
        bus = self.session_bus()
        s, release, bundle = self.installed_shell(OSTRELIN_TEST_UPDATE_STALL_NOTICE_MS="1000",
                                                  OSTRELIN_TEST_UPDATE_STALL_ERROR_MS="6000",
                                                  DBUS_SESSION_BUS_ADDRESS=bus)
        release.serve_file("/pkg/package.tar", self.package, stall_after=1 << 20)
        release.serve_manifest("1.0.31", "/pkg/package.tar", self.signature)
        s.start()
        s.wait_line("[Update] progress window shown=true", timeout=30)
        second = self.second_launch(s, LINK)
        self.assertEqual(second.returncode, 0, second.stdout + second.stderr)
        self.assertIn("[single-instance] handed over: 1 link(s)", second.stdout)
        s.wait_line("[Update] FAILED (stalled: no data for 6 s) — restarting without the check", timeout=60)
        s.wait_line("[deep-link] %s -> %s/elev?kode=ABC234" % (LINK, s.standin.origin), timeout=30)
        s.wait_loaded(timeout=30)
        self.assertEqual(s.standin.requested("/elev?kode="), ["/elev?kode=ABC234"])

    def test_a_copy_in_a_folder_it_may_not_write_opens_without_the_progress_window(self):
        if subprocess.run(["unshare", "-m", "true"], capture_output=True, timeout=10).returncode != 0:
            self.skipTest("no mount namespace here to make a read-only folder")
        s, release, bundle = self.installed_shell()
        release.serve_file("/pkg/package.tar", self.package)
        release.serve_manifest("1.0.31", "/pkg/package.tar", self.signature)
        apps = os.path.dirname(bundle)
        # The Applications folder read-only for this launch only, as /opt is for a pupil.
        wrapper = os.path.join(s.home, "read-only-launch")
        with open(wrapper, "w") as f:
            f.write('#!/bin/sh\nexec unshare -m sh -c \'mount --bind "$0" "$0" && mount -o remount,bind,ro "$0" && '
                    'exec "$@"\' "%s" "%s" "$@"\n' % (apps, s.binary))
        os.chmod(wrapper, 0o755)
        s.binary = wrapper
        s.start()
        s.wait_line("[Update] cannot install here (the folder %s is not writable) — no check this launch" % apps)
        s.wait_loaded(timeout=30)
        self.assertEqual(s.js_ok("return window.ostrelinVexo.vexoVersion;"), "1.0.30")
        self.assertEqual(s.count_lines("[Setup] vexo shell base="), 1, "the launch restarted")
        self.assertEqual(s.count_lines("[Update] cannot install here"), 1)
        self.assertFalse(s.has_line("progress window shown"))
        self.assertFalse(s.has_line("available (running"))
        self.assertEqual(bundle_version(bundle), "1.0.30")

    def test_unreachable_channel_costs_at_most_five_seconds(self):
        s, release, bundle = self.installed_shell()
        release.routes["/updates/latest.json"] = {"never_answer": True}
        s.start()
        setup = s.wait_line("[Setup] vexo shell base=", timeout=30)
        none = s.wait_line("[Update] none (or unreachable) — starting as today", timeout=30)
        waited = s.times[none] - s.times[setup]
        self.assertLess(waited, 6.5)
        self.assertGreater(waited, 4.0, "the channel held the check, so the 5 s bound ended it")
        s.wait_loaded(timeout=30)


if __name__ == "__main__":
    unittest.main()
