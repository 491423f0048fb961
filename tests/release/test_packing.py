"""The release's packing: whatever the packing machine's umask, modes and users, the package holds the
installed modes and owner 0:0."""
import os
import subprocess
import tarfile
import tempfile
import unittest

SOURCE = os.environ.get("OSTRELIN_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
PACK = os.path.join(SOURCE, "scripts", "pack-bundle.sh")
BUNDLE = "Ostrelin - lumeravik.app"


class Packing(unittest.TestCase):
    def test_the_package_holds_the_installed_modes_and_owner(self):
        with tempfile.TemporaryDirectory(prefix="ostrelin-pack-") as work:
            bundle = os.path.join(work, "bundle", BUNDLE)
            old = os.umask(0o077)
            try:
                os.makedirs(os.path.join(bundle, "Contents", "MacOS"))
                os.makedirs(os.path.join(bundle, "Contents", "Resources", "fonts"))
                files = {
                    "Contents/Info.plist": 0o600,
                    "Contents/MacOS/ostrelin-lumeravik": 0o4755,
                    "Contents/MacOS/helper": 0o2711,
                    "Contents/Resources/shared.css": 0o666,
                    "Contents/Resources/fonts/LICENCE": 0o640,
                    "Contents/Resources/only-owner": 0o700,
                }
                for path, mode in files.items():
                    with open(os.path.join(bundle, path), "w") as f:
                        f.write("x")
                    os.chmod(os.path.join(bundle, path), mode)
                os.chmod(os.path.join(bundle, "Contents", "Resources"), 0o1777)
                os.chmod(os.path.join(bundle, "Contents", "MacOS"), 0o2775)
                os.symlink("fonts/LICENCE", os.path.join(bundle, "Contents", "Resources", "licence"))
            finally:
                os.umask(old)
            if os.geteuid() == 0:
                for root, dirs, names in os.walk(bundle):
                    for n in dirs + names + [""]:
                        os.lchown(os.path.join(root, n), 1234, 5678)
            out = os.path.join(work, "package.tar.gz")
            subprocess.run([PACK, bundle + "/", out], check=True, capture_output=True, timeout=60)
            with tarfile.open(out, "r:gz") as t:
                members = {m.name: m for m in t.getmembers()}
        want = {BUNDLE: 0o755, BUNDLE + "/Contents": 0o755, BUNDLE + "/Contents/MacOS": 0o755,
                BUNDLE + "/Contents/Resources": 0o755, BUNDLE + "/Contents/Resources/fonts": 0o755,
                BUNDLE + "/Contents/Info.plist": 0o644, BUNDLE + "/Contents/MacOS/ostrelin-lumeravik": 0o755,
                BUNDLE + "/Contents/MacOS/helper": 0o755, BUNDLE + "/Contents/Resources/shared.css": 0o644,
                BUNDLE + "/Contents/Resources/fonts/LICENCE": 0o644,
                BUNDLE + "/Contents/Resources/only-owner": 0o755}
        self.assertEqual({n: oct(m.mode) for n, m in members.items() if not m.issym()},
                         {n: oct(m) for n, m in want.items()})
        self.assertEqual(members[BUNDLE + "/Contents/Resources/licence"].linkname, "fonts/LICENCE")
        for m in members.values():
            self.assertEqual((m.uid, m.gid, m.uname, m.gname), (0, 0, "", ""), m.name)


if __name__ == "__main__":
    unittest.main()
