"""Hostile navigations of the main window on the real binary, each with and without the
writing lock: what a page may call while its window navigates, and what counts as a
load of the student page. Every web view's traffic goes through the stand-in, which
serves every host name."""
import re
import subprocess
import time
import unittest

from harness import ShellTest, xdotool

STUDENT = "http://elev.ostrelin.example"
# The national dictionary host: the main window may show it, and it gets no command.
OUTSIDE = "http://ordbok.example/elev/"
LINK = "lumeravik://elev?kode=abc234"
TITLE = "Ostrelin - lumeravik"
BEGIN = "return await window.ostrelinVexo.beginLockdown();"
REFUSED = "[IPC gate] REFUSED log_to_terminal from window main"

# The outgoing page calls the shell on `lanes` loops side by side, pausing `pause` ms
# between calls; every answer is left to the log: "[JS LOG] outgoing-N" for a call let
# through, the gate's refusal otherwise.
HAMMER = """const lane = async (n) => {
              for (let i = 0, until = Date.now() + 9000; Date.now() < until; i++) {
                try { await window.__OSTRELIN__.core.invoke('log_to_terminal', {msg: 'outgoing-' + n + '-' + i}); } catch (e) {}
                if (%(pause)d) await new Promise(r => setTimeout(r, %(pause)d));
              }
            };
            for (let n = 0; n < %(lanes)d; n++) lane(n);
            return null;"""

# A link that fills the window, for a real click.
BIG_LINK = """const a = document.createElement('a'); a.href = '%s'; a.textContent = 'lenke';
              a.style.cssText = 'position:fixed;inset:0;display:block;background:#ddd;z-index:9';
              document.body.appendChild(a); return null;"""


def from_page(url):
    def go(t, s):
        # The mark first, then the navigation from a timer with no report awaited: a
        # snippet's report races the navigation it starts, which may cancel it.
        s.js_ok("return await window.ostrelinVexo.log('navigating');")
        s.standin.actions.put({"id": 0, "code": "setTimeout(() => { location.href = %r; }, 0); return null;" % url})
    return go


def middle_click(url):
    def go(t, s):
        s.js_ok(BIG_LINK % url)
        s.js_ok("return await window.ostrelinVexo.log('navigating');")
        out = subprocess.run(["xdotool", "search", "--name", "^%s$" % TITLE], capture_output=True, text=True, timeout=10)
        xdotool("mousemove", "--window", out.stdout.split()[0], "300", "300")
        xdotool("click", "2")
    return go


def deep_link(t, s):
    second = subprocess.run([s.binary, LINK], env=s.env, capture_output=True, text=True, timeout=30)
    t.assertEqual(second.returncode, 0, second.stdout + second.stderr)


def watchdog(t, s):
    s.wait_line("[boot] the student site never loaded — navigating to ostrelin://offline", timeout=40)


# name, the outgoing page ("outside": the dictionary host; "student": the student page),
# how the navigation is made, whether its document commits, and how the stand-in
# answers the requests named (path and query: delay in seconds, answer).
NAVIGATIONS = [
    # The link's page never arrives: the connection drops.
    ("deep link handed over during an outside page", "outside", deep_link, False,
     {"/elev?kode=ABC234": (2.5, "drop")}),
    ("deep link handed over during an outside page, its page arrives", "outside", deep_link, True, {}),
    # The student site sends the window on to the outside host: it never loads itself.
    ("start-up watchdog during an outside page", "outside", watchdog, True, {"/elev": (0, "redirect " + OUTSIDE)}),
    ("top-level data:", "student", from_page("data:text/html,<p>hei</p>"), False, {}),
    ("download", "student", from_page("/download.bin?delay=2"), False, {}),
    ("answer without content (204)", "student", from_page("/nocontent?delay=2"), False, {}),
    ("dropped connection on another host", "student", from_page("http://ordbok.example/drop?delay=2"), False, {}),
    ("middle-click on a link", "student", middle_click("/nocontent?delay=2"), False, {}),
    # The control: a load of the student page that commits.
    ("student page reloaded", "student", from_page("/elev/"), True, {}),
]


class Navigations(ShellTest):
    def start(self, name, navigate, odd, locked):
        env = {"OSTRELIN_TEST_NO_AAC": "1"}
        if navigate is deep_link:
            env["DBUS_SESSION_BUS_ADDRESS"] = self.session_bus()
        if navigate is watchdog:
            env["OSTRELIN_TEST_BOOT_WATCHDOG_MS"] = "12000"
        s = self.make_shell(prod_origin=STUDENT, env=env, proxied=True)
        s.standin.odd.update(odd)
        s.start()
        s.wait_loaded()
        if navigate is watchdog:
            return s
        if locked:
            self.assertEqual(s.js_ok(BEGIN), {"mode": "soft", "ok": True})
        if navigate is deep_link:
            s.standin.actions.put({"id": 0, "code": "location.href = %r;" % OUTSIDE})
            self.assertEqual(s.wait_loaded(2)["_host"], "ordbok.example")
        return s

    def calls(self, s, start=0):
        """The outgoing page's calls in log order from line `start`: "J" let through, "R" refused."""
        out = []
        for line in s.output().splitlines()[start:]:
            if "[JS LOG] outgoing-" in line:
                out.append("J")
            elif REFUSED in line:
                out.append("R")
        return "".join(out)

    def test_hostile_navigations_give_no_rights_and_release_no_lock(self):
        for name, outgoing, navigate, commits, odd in NAVIGATIONS:
            # Only a student page that has loaded can take the lock, and then the watchdog never navigates.
            for locked in (False,) if navigate is watchdog else (False, True):
                with self.subTest(navigation=name, locked=locked):
                    s = self.start(name, navigate, odd, locked)
                    try:
                        self.check(s, name, outgoing, navigate, commits, locked)
                    finally:
                        s.cleanup()

    def check(self, s, name, outgoing, navigate, commits, locked):
        # An outside page calls as fast as it can; the student page at its own pace.
        s.js_ok(HAMMER % ({"lanes": 8, "pause": 0} if outgoing == "outside" else {"lanes": 1, "pause": 20}))
        s.wait_line(REFUSED if outgoing == "outside" else "[JS LOG] outgoing-")
        mark = len(s.output().splitlines())
        navigate(self, s)
        if navigate is deep_link:
            s.wait_line("[deep-link] refused: " if locked else "[deep-link] %s -> %s/elev?kode=ABC234" % (LINK, STUDENT))
        time.sleep(4.5)  # past the slow answers, and on for a while
        log = s.output()
        lines = log.splitlines()
        # The link is refused while locked; the watchdog's page is the shell's own.
        student_page_arrives = commits and (outgoing == "student" or (navigate is deep_link and not locked))

        if outgoing == "outside":
            # Not one call from the outside page, before, during or after the navigation,
            # whether or not the new page arrived (no page the shell loads calls this way).
            self.assertNotIn("J", self.calls(s), log[-3000:])
            self.assertIn("R", self.calls(s, mark))
        else:
            calls = self.calls(s, [i for i, l in enumerate(lines) if "[JS LOG] navigating" in l][0])
            if commits:
                self.assertRegex(calls, "^J*R*$")
            else:
                # Let through until the navigation starts, refused while it runs, and let
                # through again once it has ended without a document: the page stays the student app.
                self.assertRegex(calls, "^J*R*J+$" if "data:" in name else "^J*R+J+$", log[-3000:])

        released = "[Security] main document loaded (" in log
        student_loads = [l for l in lines[mark:]
                         if re.search(r"\[boot\] page-load finished=\w+ label=main url=%s/" % STUDENT, l)]
        if student_page_arrives:
            # A student page that commits is a load of the student page: the control.
            self.assertTrue(student_loads, log[-3000:])
            self.assertEqual(released, locked)
        else:
            # Nothing that never commits counts as a load of the student page.
            self.assertEqual(student_loads, [], log[-3000:])
            self.assertFalse(released, log[-3000:])
        if locked and not released:
            at = len(s.output().splitlines())
            xdotool("key", "--clearmodifiers", "ctrl+q")
            s.wait_line("[Security] Cmd+Q REFUSED — writing phase is locked", start=at)
            time.sleep(0.5)
            self.assertTrue(s.running(), s.output()[-3000:])


if __name__ == "__main__":
    unittest.main(verbosity=2)
