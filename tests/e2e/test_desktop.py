"""The user's desktop entry on the real binary: a copy that moved itself into ~/Applications
points the user's entry at itself; the entry is valid, is the handler of lumeravik: links and
names the window class the shell's windows carry; a launch through it starts that copy
directly, without a detour through another copy."""
import os
import shutil
import subprocess
import tempfile
import unittest

from bundles import BUNDLE, make_bundle
from harness import Shell, ShellTest

ENTRY = "com.ostrelin.lumeravik.desktop"


def wm_class(title):
    out = subprocess.run(["xdotool", "search", "--name", "^%s$" % title], capture_output=True, text=True, timeout=10)
    wid = out.stdout.split()[0]
    return subprocess.run(["xprop", "-id", wid, "WM_CLASS"], capture_output=True, text=True, timeout=10).stdout.strip()


class DesktopEntry(ShellTest):
    def test_a_moved_copy_points_the_users_entry_at_itself_and_links_start_it_directly(self):
        s = self.make_shell()
        s.binary = make_bundle(os.path.join(s.home, "Downloads"), "1.0.30")
        target = os.path.join(s.home, "Applications", BUNDLE)
        entry = os.path.join(s.home, ".local", "share", "applications", ENTRY)
        launcher = os.path.join(s.home, ".local", "bin", "ostrelin-lumeravik")
        s.start()
        s.wait_line("[Move] moved to %s and started it — exiting" % target)
        s.wait_line("[Move] desktop entry %s now starts %s" % (entry, target))
        s.wait_loaded()

        with open(entry, encoding="utf-8") as f:
            lines = f.read().splitlines()
        self.assertIn("Exec=%s %%u" % launcher, lines)
        self.assertIn("MimeType=x-scheme-handler/lumeravik;", lines)
        self.assertIn("Icon=%s/Contents/Resources/com.ostrelin.lumeravik.svg" % target, lines)
        self.assertIn("StartupWMClass=com.ostrelin.lumeravik", lines)
        said = subprocess.run(["desktop-file-validate", entry], capture_output=True, text=True, timeout=30)
        self.assertEqual((said.returncode, said.stdout + said.stderr), (0, ""))
        with open(launcher, encoding="utf-8") as f:
            self.assertIn("\nexec '%s/Contents/MacOS/ostrelin-lumeravik' \"$@\"\n" % target, f.read())
        # The window carries the class the entry names, so a desktop ties the two together.
        self.assertEqual(wm_class("Ostrelin - lumeravik"),
                         'WM_CLASS(STRING) = "com.ostrelin.lumeravik", "com.ostrelin.lumeravik"')

        if shutil.which("xdg-mime"):
            with tempfile.TemporaryDirectory(prefix="ostrelin-no-system-") as empty:
                env = {k: v for k, v in os.environ.items() if not k.startswith("XDG_")}
                env.update({"HOME": s.home, "XDG_DATA_HOME": os.path.join(s.home, ".local", "share"),
                            "XDG_DATA_DIRS": empty, "XDG_CONFIG_DIRS": empty})
                found = subprocess.run(["xdg-mime", "query", "default", "x-scheme-handler/lumeravik"], env=env,
                                       capture_output=True, text=True, timeout=30)
            self.assertEqual(found.stdout.strip(), ENTRY, found.stderr)
        s.stop()

        # What the desktop starts for the entry: the installed copy itself, which
        # finds its entry in place and writes nothing.
        again = Shell(home=s.home, binary=launcher)
        self.addCleanup(again.cleanup)
        again.start()
        again.wait_line("[Setup] vexo shell base=%s env=prod version=1.0.30" % again.standin.origin)
        again.wait_loaded()
        for detour in ("[Move] target bundle name", "[Move] redirecting", "[Move] desktop entry"):
            self.assertFalse(again.has_line(detour), again.output())


if __name__ == "__main__":
    unittest.main()
