"""Update at launch against a hostile release channel: the real binary refuses packages and servers that would
fill the disk, hold the launch, install a pre-release as a release, or leave the bundle with links out of it or
with modes that let others change it; it restarts without the check and nothing is left behind. Packages that
merely carry careless modes install with the installed modes. Packages are signed with a key made for the test:
the server holds a valid signature, as one that was given a release key by mistake would."""
import os
import shutil
import tempfile

from bundles import BUNDLE, Keys, ReleaseServer, bundle_version, make_bundle, make_package, modes_of
from harness import ShellTest

MiB = 1 << 20
NOT_A_PACKAGE = "the download is not a package: it does not begin as a gzip-compressed tar"


class HostileUpdate(ShellTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.work = tempfile.mkdtemp(prefix="ostrelin-hostile-release-")
        cls.keys = Keys(cls.work)
        # A valid signature of other bytes, for bodies that are not what was signed.
        other = os.path.join(cls.work, "other")
        with open(other, "wb") as f:
            f.write(b"other bytes")
        cls.other_signature = cls.keys.sign(other, "1.0.31")
        # A real signature whose trusted comment was changed to name the offered version.
        cls.forged_signature = cls.keys.sign(other, "1.0.29").replace("version:1.0.29", "version:1.0.31")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)
        super().tearDownClass()

    def signed(self, name, version, **kw):
        """A package of a bundle of `version` (see make_package), signed for `version`: (path, signature)."""
        path = make_package(self.work, version, name=name, **kw)
        return path, self.keys.sign(path, version)

    def installed_shell(self, version="1.0.30", **env):
        """A shell of `version` installed in ~/Applications (so it does not move), its channel a stand-in server."""
        release = ReleaseServer()
        self.addCleanup(release.close)
        s = self.make_shell()
        apps = os.path.join(s.home, "Applications")
        s.binary = make_bundle(apps, version)
        s.env.update({
            "OSTRELIN_TEST_PROD_MANIFEST": release.origin + "/updates/latest.json",
            "OSTRELIN_TEST_UPDATE_PUBKEY": self.keys.pub_line,
        })
        s.env.update(env)
        return s, release, os.path.join(apps, BUNDLE)

    def assert_refused(self, s, bundle, error):
        s.wait_line("[Update] FAILED (%s) — restarting without the check" % error, timeout=60)
        s.wait_line("[Update] OSTRELIN_SKIP_UPDATE set — no check this launch", timeout=30)
        s.wait_loaded(timeout=30)
        self.assertEqual(s.js_ok("return window.ostrelinVexo.vexoVersion;"), "1.0.30")
        self.assertFalse(os.path.islink(bundle))
        self.assertEqual(bundle_version(bundle), "1.0.30")
        # No download, staging folder or partial bundle is left beside it.
        self.assertEqual(sorted(os.listdir(os.path.dirname(bundle))), [BUNDLE])

    def test_hostile_servers_and_packages_are_refused(self):
        elsewhere = os.path.join(self.work, "elsewhere")
        make_bundle(elsewhere, "1.0.31")  # a complete bundle outside any Applications folder
        gzip_start = b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03"
        cases = [
            # (name, the package's route (body or package, server options), offered version, environment, error,
            #  most body bytes the server may send before the shell hangs up, or None)
            ("forged signature", dict(body=gzip_start + os.urandom(MiB), endless=True, signature=self.forged_signature),
             "1.0.31", {}, "trusted comment verification failed", 0),
            ("endless body", dict(body=gzip_start + os.urandom(MiB), endless=True), "1.0.31",
             {"OSTRELIN_TEST_UPDATE_PACKAGE_BYTES": str(8 * MiB)}, "the package is larger than %d bytes" % (8 * MiB),
             8 * MiB + 24 * MiB),  # what the sockets' buffers hold on top
            ("endless web page", dict(body=b"<!doctype html><p>Not here</p>\n" * 1000, endless=True), "1.0.31", {},
             NOT_A_PACKAGE, 24 * MiB),
            ("trickle", dict(package=("trickle.tar.gz", "1.0.31", {}), chunk=1, delay=0.1), "1.0.31",
             {"OSTRELIN_TEST_UPDATE_RATE_WINDOW_MS": "3000"}, "too slow: under 8 KiB/s for 3 s", None),
            ("pre-release offered as its release", dict(package=("rc.tar.gz", "1.0.31-rc1", {})), "1.0.31", {},
             "the signature binds version 1.0.31-rc1, not the offered 1.0.31", None),
            ("link to a system folder",
             dict(package=("link.tar.gz", "1.0.31", dict(extra=[("Contents/Resources/system", "link", "/etc")]))),
             "1.0.31", {}, "unpack: a link leaving the bundle: %s/Contents/Resources/system -> /etc" % BUNDLE, None),
            ("bundle that is a link",
             dict(package=("root-link.tar.gz", "1.0.31", dict(only=[("", "link", os.path.join(elsewhere, BUNDLE))]))),
             "1.0.31", {}, "unpack: the bundle is not a folder: %s" % BUNDLE, None),
            ("decompression bomb",
             dict(package=("bomb.tar.gz", "1.0.31", dict(extra=[("Contents/Resources/zeros", "zeros", 300 * MiB)]))),
             "1.0.31", {"OSTRELIN_TEST_UPDATE_UNPACKED_BYTES": str(64 * MiB)},
             "unpack: the unpacked bundle is larger than %d bytes" % (64 * MiB), None),
        ]
        for name, route, offered, env, error, most_sent in cases:
            with self.subTest(name):
                # A cap that ends every case here long before the real one, should a bound fail to.
                s, release, bundle = self.installed_shell(OSTRELIN_TEST_UPDATE_CAP_MS="20000", **env)
                route = dict(route)
                if "package" in route:
                    pkg_name, version, kw = route.pop("package")
                    path, signature = self.signed(pkg_name, version, runs=False, **kw)
                    with open(path, "rb") as f:
                        route["body"] = f.read()
                else:
                    signature = route.pop("signature", self.other_signature)
                release.serve_bytes("/pkg/p.tar.gz", route.pop("body"), **route)
                release.serve_manifest(offered, "/pkg/p.tar.gz", signature)
                s.start()
                self.assert_refused(s, bundle, error)
                if most_sent is not None:
                    self.assertLessEqual(release.sent.get("/pkg/p.tar.gz", 0), most_sent)
                self.assertEqual(bundle_version(os.path.join(elsewhere, BUNDLE)), "1.0.31")
                s.stop()

    def test_careless_modes_are_installed_as_the_installed_modes(self):
        # Packed by root with a umask of 077 and then some: a set-user-id program, a file anyone may change,
        # a sticky folder anyone may write.
        path, signature = self.signed("modes.tar.gz", "1.0.31", modes={
            "": 0o700, "*": 0o700, "Contents/MacOS/ostrelin-lumeravik": 0o4755, "Contents/Info.plist": 0o666,
            "Contents/MacOS": 0o1777})
        s, release, bundle = self.installed_shell()
        release.serve_file("/pkg/p.tar.gz", path)
        release.serve_manifest("1.0.31", "/pkg/p.tar.gz", signature)
        s.start()
        s.wait_line("[Update] installed — restarting", timeout=60)
        s.wait_line("[Setup] vexo shell base=%s env=prod version=1.0.31" % s.standin.origin, timeout=30)
        s.wait_loaded(timeout=30)
        modes = modes_of(bundle)
        self.assertEqual({p: oct(m) for p, m in modes.items() if m not in (0o755, 0o644)}, {})
        for folder in ["", "Contents", "Contents/MacOS"]:
            self.assertEqual(modes[folder], 0o755, folder)
        self.assertEqual(modes["Contents/MacOS/ostrelin-lumeravik"], 0o755)
        self.assertEqual(modes["Contents/Info.plist"], 0o644)

    def test_a_copy_running_a_pre_release_is_offered_the_release(self):
        path, signature = self.signed("release.tar.gz", "1.0.31")
        s, release, bundle = self.installed_shell(version="1.0.31-rc1")
        release.serve_file("/pkg/p.tar.gz", path)
        release.serve_manifest("1.0.31", "/pkg/p.tar.gz", signature)
        s.start()
        s.wait_line("[Update] 1.0.31 available (running 1.0.31-rc1) — installing before anything else", timeout=60)
        s.wait_line("[Update] installed — restarting", timeout=60)
        s.wait_line("[Setup] vexo shell base=%s env=prod version=1.0.31" % s.standin.origin, timeout=30)
        s.wait_line("[Update] none (or unreachable) — starting as today", timeout=30)
        s.wait_loaded(timeout=30)
        self.assertEqual(bundle_version(bundle), "1.0.31")


if __name__ == "__main__":
    import unittest
    unittest.main()
