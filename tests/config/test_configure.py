"""Rules that hold when the build is configured: a release build refuses the
development deployment values unless allowed, and the end-to-end tests exist
only in a build with the test hooks. Each case configures a fresh build folder."""
import concurrent.futures
import os
import re
import subprocess
import tempfile
import unittest

SOURCE = os.environ["OSTRELIN_SOURCE_DIR"]
BUILD = os.environ["OSTRELIN_BUILD_DIR"]
CMAKE = os.environ.get("OSTRELIN_CMAKE", "cmake")
CTEST = os.environ.get("OSTRELIN_CTEST", "ctest")
GENERATOR = os.environ.get("OSTRELIN_GENERATOR", "Ninja")


def host_roles():
    """The roles of the allow-lists' hosts, in the order config/deployment.cmake names them."""
    with open(os.path.join(SOURCE, "config", "deployment.cmake"), encoding="utf-8") as f:
        text = f.read()
    table = re.search(r'^set\(_ostrelin_host_roles$(.*?)"\)$', text, re.S | re.M).group(1)
    roles = re.findall(r'^\s+([A-Z0-9_]+) "', table, re.M)
    assert roles, "no host roles found in config/deployment.cmake"
    return roles


HOST_ROLES = host_roles()
# Values a deployment might pass; none of them is a development value.
OWN = [
    "-DOSTRELIN_PROD_ORIGIN=https://elev.school-a.test",
    "-DOSTRELIN_STAGING_ORIGIN=https://elev.staging.school-a.test",
    "-DOSTRELIN_STAGING_HOST=staging.school-a.test",
    "-DOSTRELIN_PROD_HOST=school-a.test",
    "-DOSTRELIN_RECOVERY_SALT=a-salt-of-exactly-thirty-bytes",
    "-DOSTRELIN_ATTESTATION_KEY=" + "5e" * 32,
    "-DOSTRELIN_UPDATE_MANIFEST_PROD=https://updates.school-a.test/prod/latest.json",
    "-DOSTRELIN_UPDATE_MANIFEST_STAGING=https://updates.school-a.test/staging/latest.json",
    "-DOSTRELIN_UPDATE_PUBKEY=RWQ" + "x" * 53,
] + ["-DOSTRELIN_HOST_%s=%s.hosts.test" % (r, r.lower().replace("_", "-")) for r in HOST_ROLES]
ALL_DEVELOPMENT = (["OSTRELIN_PROD_ORIGIN", "OSTRELIN_STAGING_ORIGIN", "OSTRELIN_STAGING_HOST", "OSTRELIN_PROD_HOST"]
                   + ["OSTRELIN_HOST_" + r for r in HOST_ROLES]
                   + ["OSTRELIN_UPDATE_MANIFEST_PROD", "OSTRELIN_UPDATE_MANIFEST_STAGING"]
                   + ["OSTRELIN_RECOVERY_SALT", "OSTRELIN_ATTESTATION_KEY", "OSTRELIN_UPDATE_PUBKEY"])
# Only the deployment check matters for these: leave the heavy parts out.
LIGHT = ["-DOSTRELIN_BUILD_SHELL=OFF", "-DOSTRELIN_BUILD_TESTS=OFF"]


def own_except(*names):
    return [a for a in OWN if not any(a.startswith("-D" + n + "=") for n in names)]


def configure(args, list_e2e=False):
    """Configures a throw-away build; (exit code, output, number of e2e tests or None)."""
    with tempfile.TemporaryDirectory(prefix="ostrelin-configure-") as folder:
        run = subprocess.run([CMAKE, "-S", SOURCE, "-B", folder, "-G", GENERATOR] + args,
                             capture_output=True, text=True, timeout=600)
        out = run.stdout + run.stderr
        count = None
        if run.returncode == 0 and list_e2e:
            count = e2e_count(folder)
        return run.returncode, out, count


def e2e_count(folder):
    listed = subprocess.run([CTEST, "-N", "-L", "e2e", "--test-dir", folder],
                            capture_output=True, text=True, timeout=120).stdout
    return int(re.search(r"Total Tests: (\d+)", listed).group(1))


class ReleaseValues(unittest.TestCase):
    CASES = [
        # (what, arguments, the values refused, or None when the configure succeeds)
        ("Release with the repository's values", ["-DCMAKE_BUILD_TYPE=Release"], ALL_DEVELOPMENT),
        ("MinSizeRel with the development salt and key",
         ["-DCMAKE_BUILD_TYPE=MinSizeRel"] + own_except("OSTRELIN_RECOVERY_SALT", "OSTRELIN_ATTESTATION_KEY"),
         ["OSTRELIN_RECOVERY_SALT", "OSTRELIN_ATTESTATION_KEY"]),
        ("release (lower case) with a development staging origin and host",
         ["-DCMAKE_BUILD_TYPE=release"] + own_except("OSTRELIN_STAGING_ORIGIN", "OSTRELIN_STAGING_HOST"),
         ["OSTRELIN_STAGING_ORIGIN", "OSTRELIN_STAGING_HOST"]),
        ("Release with one development host in an allow-list",
         ["-DCMAKE_BUILD_TYPE=Release"] + own_except("OSTRELIN_HOST_ORDNETT"), ["OSTRELIN_HOST_ORDNETT"]),
        ("Release with a development origin behind a port",
         ["-DCMAKE_BUILD_TYPE=Release", "-DOSTRELIN_PROD_ORIGIN=https://elev.ostrelin.EXAMPLE:8443"]
         + own_except("OSTRELIN_PROD_ORIGIN"), ["OSTRELIN_PROD_ORIGIN"]),
        ("Release with the development update channels and key",
         ["-DCMAKE_BUILD_TYPE=Release"] + own_except("OSTRELIN_UPDATE_MANIFEST_PROD", "OSTRELIN_UPDATE_MANIFEST_STAGING",
                                                     "OSTRELIN_UPDATE_PUBKEY"),
         ["OSTRELIN_UPDATE_MANIFEST_PROD", "OSTRELIN_UPDATE_MANIFEST_STAGING", "OSTRELIN_UPDATE_PUBKEY"]),
        ("Release with the deployment's own values", ["-DCMAKE_BUILD_TYPE=Release"] + OWN, None),
        ("Release with a host that only ends in the word",
         ["-DCMAKE_BUILD_TYPE=Release", "-DOSTRELIN_PROD_ORIGIN=https://elev.myexample"]
         + own_except("OSTRELIN_PROD_ORIGIN"), None),
        ("Release allowed the development values",
         ["-DCMAKE_BUILD_TYPE=Release", "-DOSTRELIN_ALLOW_DEVELOPMENT_VALUES=ON"], None),
        ("RelWithDebInfo, a development build", ["-DCMAKE_BUILD_TYPE=RelWithDebInfo"], None),
    ]

    def test_release_builds_refuse_development_values(self):
        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            results = list(pool.map(lambda c: configure(c[1] + LIGHT), self.CASES))
        for (what, _, refused), (code, out, _) in zip(self.CASES, results):
            with self.subTest(what):
                if refused is None:
                    self.assertEqual(code, 0, out)
                    continue
                self.assertNotEqual(code, 0, out)
                flat = " ".join(out.split())
                match = re.search(r"refuses development deployment values: ([A-Z0-9_, ]+)\.", flat)
                self.assertIsNotNone(match, out)
                self.assertEqual(match.group(1).split(", "), refused)
                self.assertIn("-DOSTRELIN_ALLOW_DEVELOPMENT_VALUES=ON", flat)


class EndToEndRegistration(unittest.TestCase):
    def test_only_a_build_with_the_test_hooks_registers_them(self):
        code, out, count = configure(["-DCMAKE_BUILD_TYPE=Debug", "-DOSTRELIN_TEST_HOOKS=OFF"], list_e2e=True)
        self.assertEqual(code, 0, out)
        self.assertEqual(count, 0, "a build without the hooks registers end-to-end tests that cannot pass")
        self.assertIn("End-to-end tests not registered", out)
        if os.environ.get("OSTRELIN_BUILD_HOOKS") == "ON":
            # This build has the hooks: here they are registered.
            self.assertGreater(e2e_count(BUILD), 0)


if __name__ == "__main__":
    unittest.main()
