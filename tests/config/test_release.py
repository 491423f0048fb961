"""The admin's side: scripts/release.sh configures every release from scratch and
refuses the development values however they come (a trial's folder, a switch, a
values file); the values template names every value a release needs; a test
build is never installed; the installed desktop entry is found by the desktop and
opens lumeravik: links through its launcher."""
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from test_configure import ALL_DEVELOPMENT, BUILD, CMAKE, GENERATOR, OWN, SOURCE

TEMPLATE = os.path.join(SOURCE, "config", "release-values.template.cmake")
BUNDLE = "Ostrelin - lumeravik.app"
ENTRY = "com.ostrelin.lumeravik.desktop"


def run(cmd, **kw):
    kw.setdefault("timeout", 600)
    r = subprocess.run(cmd, capture_output=True, text=True, **kw)
    return r.returncode, r.stdout + r.stderr


def template_names():
    with open(TEMPLATE, encoding="utf-8") as f:
        return re.findall(r'^set\((OSTRELIN_[A-Z0-9_]+) "" CACHE STRING ""\)', f.read(), re.M)


def values_file(folder, values):
    """A filled-in copy of the template: each -DNAME=value of `values` in place of its empty value."""
    given = dict(a[2:].split("=", 1) for a in values)
    with open(TEMPLATE, encoding="utf-8") as f:
        text = f.read()
    for name, value in given.items():
        text = text.replace('set(%s "" CACHE' % name, 'set(%s "%s" CACHE' % (name, value))
    path = os.path.join(folder, "values.cmake")
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    return path


def modes_under(top):
    """Each folder and file under top (top included), relative, with its permission bits."""
    found = {".": os.stat(top).st_mode & 0o7777}
    for root, dirs, files in os.walk(top):
        for name in dirs + files:
            path = os.path.join(root, name)
            if not os.path.islink(path):
                found[os.path.relpath(path, top)] = os.stat(path).st_mode & 0o7777
    return found


def tight_umask():
    # An admin whose umask shuts out group and others.
    os.umask(0o077)


class Template(unittest.TestCase):
    def test_the_template_names_every_value_a_release_needs_once(self):
        names = template_names()
        self.assertEqual(len(names), len(set(names)), names)
        self.assertEqual(sorted(names), sorted(ALL_DEVELOPMENT))

    def test_the_admins_key_and_values_made_in_the_checkout_stay_out_of_git(self):
        if not shutil.which("git") or not os.path.exists(os.path.join(SOURCE, ".git")):
            self.skipTest("not a git checkout")
        for name in ("ostrelin-release.key", "ostrelin-release.pub", "ostrelin-release-values.cmake"):
            with self.subTest(name):
                code, out = run(["git", "-C", SOURCE, "check-ignore", "--no-index", name])
                self.assertEqual(code, 0, out)

    def test_a_release_from_the_template_as_shipped_is_refused_naming_every_value(self):
        with tempfile.TemporaryDirectory(prefix="ostrelin-template-") as d:
            code, out = run([CMAKE, "-S", SOURCE, "-B", d, "-G", GENERATOR, "-C", TEMPLATE, "-DCMAKE_BUILD_TYPE=Release",
                             "-DOSTRELIN_RELEASE=ON", "-DOSTRELIN_BUILD_SHELL=OFF", "-DOSTRELIN_BUILD_TESTS=OFF"])
        self.assertNotEqual(code, 0, out)
        self.assertIn("Deployment values that cannot be used:", out)
        for name in template_names():
            self.assertRegex(out, r"\n +%s must be " % name)

    def test_a_filled_in_template_configures_a_release(self):
        with tempfile.TemporaryDirectory(prefix="ostrelin-template-") as d:
            code, out = run([CMAKE, "-S", SOURCE, "-B", os.path.join(d, "b"), "-G", GENERATOR,
                             "-C", values_file(d, OWN), "-DCMAKE_BUILD_TYPE=Release", "-DOSTRELIN_RELEASE=ON",
                             "-DOSTRELIN_BUILD_SHELL=OFF", "-DOSTRELIN_BUILD_TESTS=OFF"])
        self.assertEqual(code, 0, out)


# Stands in for cmake while the scripts run: a configure does the deployment checks
# only (the shell itself is left out), and a build or an install is noted, not done.
FAKE_CMAKE = """#!/bin/sh
for a in "$@"; do
  case "$a" in --build|--install) echo "$*" >> "$OSTRELIN_FAKE_LOG"; exit 0 ;; esac
done
exec '%s' "$@" -DOSTRELIN_BUILD_SHELL=OFF
"""


class ReleaseScript(unittest.TestCase):
    """The real scripts in a copy of the repository."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="ostrelin-release-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.repo = os.path.join(self.tmp, "repo")
        shutil.copytree(SOURCE, self.repo, ignore=shutil.ignore_patterns("build*", "dist", ".git", "__pycache__"))
        # The Debian packages are there already; the scripts' own steps are what is tried.
        with open(os.path.join(self.repo, "scripts", "deps.sh"), "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
        bin_dir = os.path.join(self.tmp, "bin")
        os.makedirs(bin_dir)
        with open(os.path.join(bin_dir, "cmake"), "w") as f:
            f.write(FAKE_CMAKE % (shutil.which(CMAKE) or CMAKE))
        os.chmod(os.path.join(bin_dir, "cmake"), 0o755)
        self.log = os.path.join(self.tmp, "steps.log")
        self.env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ["PATH"], OSTRELIN_FAKE_LOG=self.log,
                        DISPLAY=":ostrelin-none")
        self.key = os.path.join(self.tmp, "release.key")
        with open(self.key, "w") as f:
            f.write("never read: no release gets as far as signing here\n")

    def script(self, name, *args):
        return run([os.path.join(self.repo, "scripts", name)] + list(args), env=self.env, cwd=self.tmp)

    def steps(self):
        if not os.path.exists(self.log):
            return ""
        with open(self.log) as f:
            return f.read()

    def release(self, *args):
        return self.script("release.sh", self.key, "https://downloads.school-a.test/ostrelin", *args)

    def test_a_release_after_a_local_trial_refuses_the_development_values(self):
        self.script("start.sh")
        self.assertIn("--build", self.steps(), "the trial was not configured")
        code, out = self.release("-DOSTRELIN_UPDATE_PUBKEY=RWQ" + "x" * 53,
                                 "-DOSTRELIN_PROD_ORIGIN=https://elev.school-a.test")
        self.assertNotEqual(code, 0, out)
        match = re.search(r"refuses development deployment values: ([A-Z0-9_, ]+)\.", " ".join(out.split()))
        self.assertIsNotNone(match, out)
        refused = match.group(1).split(", ")
        self.assertEqual(sorted(refused), sorted(set(ALL_DEVELOPMENT) - {"OSTRELIN_UPDATE_PUBKEY", "OSTRELIN_PROD_ORIGIN"}))
        self.assertNotIn("build-release", self.steps(), "the release went on to build")
        self.assertFalse(os.path.exists(os.path.join(self.repo, "dist")))

    def test_the_trial_switch_and_the_test_hooks_are_refused_however_given(self):
        allow_file = os.path.join(self.tmp, "allow.cmake")
        with open(allow_file, "w") as f:
            f.write('set(OSTRELIN_ALLOW_DEVELOPMENT_VALUES ON CACHE BOOL "")\n')
        values = values_file(self.tmp, OWN)
        cases = [
            ("the switch on the command line", ["-C", values, "-DOSTRELIN_ALLOW_DEVELOPMENT_VALUES=ON"],
             "A release refuses OSTRELIN_ALLOW_DEVELOPMENT_VALUES=ON"),
            ("the switch in a values file", ["-C", allow_file, "-C", values],
             "A release refuses OSTRELIN_ALLOW_DEVELOPMENT_VALUES=ON"),
            ("the switch alone, with the repository's values", ["-DOSTRELIN_ALLOW_DEVELOPMENT_VALUES=ON"],
             "A release refuses OSTRELIN_ALLOW_DEVELOPMENT_VALUES=ON"),
            ("the test hooks", ["-C", values, "-DOSTRELIN_TEST_HOOKS=ON"], "A release refuses OSTRELIN_TEST_HOOKS=ON"),
        ]
        for what, args, refusal in cases:
            with self.subTest(what):
                code, out = self.release(*args)
                self.assertNotEqual(code, 0, out)
                self.assertIn(refusal, " ".join(out.split()))
                self.assertNotIn("build-release", self.steps())

    def test_the_deployments_own_values_from_a_relative_values_file_reach_the_build(self):
        # Given relative to where the admin stands, not to the repository.
        values_file(self.tmp, OWN)
        code, out = self.release("-C", "values.cmake")
        self.assertIn("--build build-release", self.steps(), out)
        with open(os.path.join(self.repo, "build-release", "CMakeCache.txt")) as f:
            cache = f.read()
        self.assertIn("OSTRELIN_PROD_ORIGIN:STRING=https://elev.school-a.test", cache)
        self.assertIn("OSTRELIN_RELEASE:BOOL=ON", cache)
        self.assertIn("CMAKE_BUILD_TYPE:STRING=Release", cache)


class Install(unittest.TestCase):
    """What `cmake --install` writes, configured as a school's build would be (not built:
    the entry and its launcher need no binary)."""

    @classmethod
    def setUpClass(cls):
        cls.build = tempfile.mkdtemp(prefix="ostrelin-install-build-")
        code, out = run([CMAKE, "-S", SOURCE, "-B", cls.build, "-G", GENERATOR, "-DOSTRELIN_BUILD_TESTS=OFF",
                         "-DOSTRELIN_TEST_HOOKS=OFF"])
        if code != 0:
            shutil.rmtree(cls.build, True)
            raise AssertionError(out)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.build, True)

    def install(self, prefix, env=None):
        return run([CMAKE, "--install", self.build, "--component", "desktop", "--prefix", prefix],
                   env=dict(os.environ, **(env or {})))

    def test_the_entry_and_launcher_go_where_the_desktop_and_the_shell_look(self):
        cases = [("/opt", "/usr/local/share/applications", "/usr/local/bin"),
                 ("/usr", "/usr/share/applications", "/usr/bin"),
                 ("/usr/local", "/usr/local/share/applications", "/usr/local/bin")]
        for prefix, entries, launchers in cases:
            with self.subTest(prefix=prefix), tempfile.TemporaryDirectory(prefix="ostrelin-destdir-") as dest:
                code, out = self.install(prefix, {"DESTDIR": dest})
                self.assertEqual(code, 0, out)
                with open(dest + entries + "/" + ENTRY) as f:
                    entry = f.read()
                self.assertIn("\nExec=%s/ostrelin-lumeravik %%u\n" % launchers, entry)
                self.assertIn("\nIcon=%s/%s/Contents/Resources/com.ostrelin.lumeravik.svg\n" % (prefix, BUNDLE), entry)
                with open(dest + launchers + "/ostrelin-lumeravik") as f:
                    self.assertIn("\nexec '%s/%s/Contents/MacOS/ostrelin-lumeravik' \"$@\"\n" % (prefix, BUNDLE), f.read())
                self.assertEqual(os.stat(dest + launchers + "/ostrelin-lumeravik").st_mode & 0o777, 0o755)

    def test_an_admin_with_a_tight_umask_installs_an_entry_every_user_can_read(self):
        with tempfile.TemporaryDirectory(prefix="ostrelin-prefix-") as top:
            prefix = os.path.join(top, "new", "prefix")
            code, out = run([CMAKE, "--install", self.build, "--component", "desktop", "--prefix", prefix],
                            preexec_fn=tight_umask)
            self.assertEqual(code, 0, out)
            want = {".": 0o755, "prefix": 0o755, "prefix/share": 0o755, "prefix/share/applications": 0o755,
                    "prefix/share/applications/" + ENTRY: 0o644,
                    "prefix/bin": 0o755, "prefix/bin/ostrelin-lumeravik": 0o755}
            if shutil.which("update-desktop-database"):
                want["prefix/share/applications/mimeinfo.cache"] = 0o644
            self.assertEqual({path: oct(mode) for path, mode in modes_under(os.path.join(top, "new")).items()},
                             {path: oct(mode) for path, mode in want.items()})

    def test_an_installed_entry_is_valid_found_and_opens_links_through_xdg_open(self):
        for tool in ("desktop-file-validate", "update-desktop-database", "xdg-mime", "xdg-open"):
            if not shutil.which(tool):
                self.skipTest(tool + " is missing (scripts/deps.sh installs it)")
        with tempfile.TemporaryDirectory(prefix="ostrelin-prefix-") as prefix:
            code, out = self.install(prefix)
            self.assertEqual(code, 0, out)
            entry = os.path.join(prefix, "share", "applications", ENTRY)
            code, said = run(["desktop-file-validate", entry])
            self.assertEqual((code, said), (0, ""))
            with open(entry) as f:
                lines = f.read().splitlines()
            self.assertIn("MimeType=x-scheme-handler/lumeravik;", lines)
            self.assertIn("Exec=%s/bin/ostrelin-lumeravik %%u" % prefix, lines)
            self.assertIn("StartupWMClass=com.ostrelin.lumeravik", lines)
            with open(os.path.join(prefix, "share", "applications", "mimeinfo.cache")) as f:
                self.assertIn("x-scheme-handler/lumeravik=%s;" % ENTRY, f.read().splitlines())

            # A desktop-less session: only the XDG folders of this install, no desktop environment named.
            home = os.path.join(prefix, "home")
            os.makedirs(home)
            env = {k: v for k, v in os.environ.items()
                   if not k.startswith("XDG_") and k not in ("DESKTOP_SESSION", "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID",
                                                            "MATE_DESKTOP_SESSION_ID", "BROWSER", "WAYLAND_DISPLAY")}
            env.update({"HOME": home, "XDG_DATA_DIRS": os.path.join(prefix, "share"),
                        "XDG_DATA_HOME": os.path.join(home, "data"), "XDG_CONFIG_HOME": os.path.join(home, "config"),
                        "XDG_CONFIG_DIRS": os.path.join(home, "etc"), "DISPLAY": ":ostrelin-none",
                        "DBUS_SESSION_BUS_ADDRESS": "disabled:"})
            code, said = run(["xdg-mime", "query", "default", "x-scheme-handler/lumeravik"], env=env, timeout=60)
            self.assertEqual((code, said.strip()), (0, ENTRY))

            # The link reaches the binary the launcher names (a stand-in that notes its arguments).
            got = os.path.join(prefix, "got.txt")
            binary = os.path.join(prefix, BUNDLE, "Contents", "MacOS", "ostrelin-lumeravik")
            os.makedirs(os.path.dirname(binary))
            with open(binary, "w") as f:
                f.write("#!/bin/sh\nprintf '%%s\\n' \"$@\" > '%s'\n" % got)
            os.chmod(binary, 0o755)
            code, said = run(["xdg-open", "lumeravik://elev?kode=abc234"], env=env, timeout=60)
            self.assertEqual(code, 0, said)
            with open(got) as f:
                self.assertEqual(f.read(), "lumeravik://elev?kode=abc234\n")


class TestBuildInstall(unittest.TestCase):
    """This tree's own build, when it is a test build: installing it anywhere but into
    its own folder is refused; the bundle target's install into the folder works."""

    def setUp(self):
        if os.environ.get("OSTRELIN_BUILD_HOOKS") != "ON":
            self.skipTest("this build has no test hooks")

    def test_a_test_build_is_installed_nowhere_but_in_its_own_folder(self):
        with tempfile.TemporaryDirectory(prefix="ostrelin-prefix-") as prefix:
            for component in (["--component", "bundle"], ["--component", "desktop"], []):
                with self.subTest(component=component):
                    code, out = run([CMAKE, "--install", BUILD, "--prefix", prefix] + component)
                    self.assertNotEqual(code, 0, out)
                    self.assertIn("This is a test build (-DOSTRELIN_TEST_HOOKS=ON)", " ".join(out.split()))
                    self.assertEqual(os.listdir(prefix), [])
        inside = tempfile.mkdtemp(prefix="bundle-check-", dir=BUILD)
        try:
            code, out = run([CMAKE, "--install", BUILD, "--prefix", inside, "--component", "bundle"])
            self.assertEqual(code, 0, out)
            self.assertTrue(os.path.isfile(os.path.join(inside, BUNDLE, "Contents", "Info.plist")))
            self.assertTrue(os.path.isfile(os.path.join(inside, BUNDLE, "Contents", "Resources",
                                                        "com.ostrelin.lumeravik.svg")))
        finally:
            shutil.rmtree(inside, True)

    def test_an_admin_with_a_tight_umask_installs_a_bundle_every_user_can_open(self):
        inside = tempfile.mkdtemp(prefix="bundle-umask-", dir=BUILD)
        try:
            prefix = os.path.join(inside, "new", "prefix")
            code, out = run([CMAKE, "--install", BUILD, "--prefix", prefix, "--component", "bundle"],
                            preexec_fn=tight_umask)
            self.assertEqual(code, 0, out)
            found = modes_under(os.path.join(inside, "new"))
            for program in ("ostrelin-lumeravik", "ostrelin-docx2pdf"):
                self.assertEqual(found.pop("prefix/%s/Contents/MacOS/%s" % (BUNDLE, program)), 0o755, program)
            self.assertIn("prefix/%s/Contents/Info.plist" % BUNDLE, found)
            wrong = {path: oct(mode) for path, mode in found.items()
                     if mode != (0o755 if os.path.isdir(os.path.join(inside, "new", path)) else 0o644)}
            self.assertEqual(wrong, {})
        finally:
            shutil.rmtree(inside, True)


if __name__ == "__main__":
    unittest.main()
