"""Secondary windows and navigation rules on the real binary, on real host names: every
web view's traffic goes through the stand-in, which serves every host (https included)."""
import os
import signal
import time
import unittest

import subprocess

from harness import ShellTest, screenshot, request_close, wm_state, xdotool


def window_id(title):
    out = subprocess.run(["xdotool", "search", "--name", "^%s$" % title], capture_output=True, text=True, timeout=10)
    return int(out.stdout.split()[0])


def type_into(s, channel, text):
    """Real key presses into the text field of the page polling `channel`; what the field then holds."""
    s.js_in(channel, "document.getElementById('q').focus(); return null;")
    time.sleep(0.3)
    xdotool("type", "--delay", "20", text)
    value = None
    for _ in range(30):
        value = s.js_in(channel, "return document.getElementById('q').value;")
        if value == text:
            break
        time.sleep(0.1)
    return value


def xprop_stack():
    """Client windows bottom to top, as the window manager stacks them."""
    out = subprocess.run(["xprop", "-root", "_NET_CLIENT_LIST_STACKING"], capture_output=True, text=True, timeout=10)
    return [int(x.strip(), 16) for x in out.stdout.split("#", 1)[1].split(",")]

# The development deployment values (config/deployment.cmake) that the rules below are about.
STUDENT = "http://elev.ostrelin.example"
ORDNETT_START = "https://www.ordnett.example/"
RESOURCE_PAGE = "https://laeringsside.example/ressurs"
SIGN_IN_PAGE = "https://accounts.google.example/signin"
BEGIN = "return await window.ostrelinVexo.beginLockdown();"
PROBE = open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "www", "probe.html"), encoding="utf-8").read()
# The probe page counting a visit the way a dictionary service counts one: when the page is seen.
SEEN_PROBE = PROBE.replace("</body>", """<script>
(function () {
  let counted = false;
  function seen() {
    if (counted || document.visibilityState !== 'visible') return;
    counted = true;
    fetch('/ctl/loaded?visit=' + location.hostname);
  }
  seen();
  document.addEventListener('visibilitychange', seen);
})();
</script>
</body>""")

# Listens to the popup and dictionary events in the student page and reports each one, in order.
LISTEN = """for (const name of ['popup-opened', 'all-popups-closed', 'vendor-window-closed']) {
              await window.__OSTRELIN__.event.listen(name, (e) =>
                fetch('/ctl/loaded?event=' + encodeURIComponent(name + ':' + JSON.stringify(e.payload === undefined ? null : e.payload))));
            }
            return null;"""

# Follows a link the window refuses and reads the notice banner that comes instead.
FOLLOW_AND_READ_BANNER = """
    location.href = '%s';
    let b = null;
    for (let i = 0; i < 50 && !(b = document.getElementById('ostrelin-utanfor')); i++) await new Promise(r => setTimeout(r, 100));
    return b && b.textContent;"""


class Windows(ShellTest):
    def shell(self, env=None):
        s = self.make_shell(prod_origin=STUDENT, env=env, proxied=True)
        for host, path in (("www.ordnett.example", "/"), ("laeringsside.example", "/ressurs"),
                           ("accounts.google.example", "/signin"), ("accounts.google.example", "/second")):
            s.standin.pages[(host, path)] = PROBE
        return s

    def events(self, s, count):
        return s.wait_report("event", count=count)

    def test_main_window_admits_the_student_host_and_its_sub_domains_only(self):
        s = self.shell().start()
        self.assertEqual(s.wait_loaded()["_host"], "elev.ostrelin.example")
        for lookalike in ("http://xelev.ostrelin.example/elev/", "http://elev.ostrelin.example.evil.example/elev/"):
            # The page stays where it is and its snippet answers.
            self.assertEqual(s.js_ok("location.href = %r; await new Promise(r => setTimeout(r, 300));"
                                     "return location.host;" % lookalike), "elev.ostrelin.example")
            s.wait_line("[main nav] BLOCKED: " + lookalike)
        # No focus session runs: the refusal in the main window shows no notice.
        self.assertFalse(s.js_ok("return !!document.getElementById('ostrelin-utanfor');"))
        # The dictionary's page, loaded ahead once the student page has, reports to the stand-in as well;
        # that report is no load of the student page.
        s.wait_report("win-www.ordnett.example")
        s.standin.actions.put({"id": 0, "code": "location.href = 'http://sub.elev.ostrelin.example/elev/';"})
        self.assertEqual(s.wait_loaded(2)["_host"], "sub.elev.ostrelin.example")
        self.assertFalse(s.has_line("[main nav] BLOCKED: http://sub.elev"))

    def test_lock_holds_on_another_host_and_a_fresh_student_load_releases_it(self):
        s = self.shell(env={"OSTRELIN_TEST_NO_AAC": "1"}).start()
        s.wait_loaded()
        s.js_ok(BEGIN)
        s.wait_line("[Security] writing phase locked — Cmd+Q will be refused")
        # The national dictionary host is allowed in the main window, and is not the student page.
        s.standin.actions.put({"id": 0, "code": "location.href = 'http://ordbok.example/elev/';"})
        self.assertEqual(s.wait_loaded(2)["_host"], "ordbok.example")
        s.wait_line("[boot] page-load finished=true label=main url=http://ordbok.example/elev/")
        self.assertFalse(s.has_line("releasing the writing lock"), s.output())
        s.signal(signal.SIGUSR2)
        s.wait_line("[Security] Quit (Cmd+Q) REFUSED — writing phase is locked")
        self.assertTrue(s.running())

        # Back to the student page: the lock ends as that load commits, before it finishes.
        mark = len(s.lines)
        s.standin.actions.put({"id": 0, "code": "location.href = '%s/elev/';" % STUDENT})
        started = s.wait_line("[boot] page-load finished=false label=main url=%s/elev/" % STUDENT, start=mark)
        released = s.wait_line("[Security] main document loaded (%s/elev/) — releasing the writing lock" % STUDENT,
                               start=mark)
        finished = s.wait_line("[boot] page-load finished=true label=main url=%s/elev/" % STUDENT, start=mark)
        self.assertLess(started, released)
        self.assertLess(released, finished)
        s.wait_loaded(3)
        s.signal(signal.SIGUSR2)
        s.wait_line("[Security] Quit (Cmd+Q) while unlocked — quitting")
        self.assertEqual(s.wait_exit(), 0)

    def test_sign_in_popup_opens_is_reused_and_closes_with_its_events_in_order(self):
        s = self.shell().start()
        s.wait_loaded()
        s.js_ok(LISTEN)
        self.assertIsNone(s.js_ok("return await window.ostrelinVexo.openAuthPopup(%r);" % SIGN_IN_PAGE))
        s.wait_report("win-accounts.google.example")
        s.wait_line("[open_popup/main] VexoAuth built directly at " + SIGN_IN_PAGE)
        self.assertIn("_NET_WM_STATE_ABOVE", wm_state("VexoAuth"))
        self.assertIn("ALL_DESKTOPS", wm_state("VexoAuth"))
        self.assertEqual(s.js_in("accounts.google.example", "return navigator.userAgent;"),
                         "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
                         "Version/17.4 Safari/605.1.15")
        # A provider's page outside the sign-in list is refused, silently.
        s.js_in("accounts.google.example", "location.href = 'https://evil.example/'; return null;")
        s.wait_line("[popup nav] VexoAuth BLOCKED: https://evil.example/")

        # A second call reuses the window, in place, with no new event.
        self.assertIsNone(s.js_ok("return await window.ostrelinVexo.openAuthPopup(%r);" %
                                  "https://accounts.google.example/second?ch=second"))
        s.wait_line("[open_popup] reusing existing window (was_hidden=false)")
        s.wait_report("win-second")
        # Only web addresses: no script reaches the provider's page through the reuse.
        ok, err = s.js("return await window.ostrelinVexo.openAuthPopup('javascript:alert(1)');")
        self.assertEqual((ok, err), (False, "Invalid URL: javascript:alert(1)"))

        # The popup may close itself, and hears the answer before it goes.
        s.standin.actions.put({"id": 0, "code": """
            window.__OSTRELIN__.core.invoke('close_vexo_auth_popup').then((v) => {
              const x = new XMLHttpRequest();
              x.open('GET', '/ctl/loaded?closed=' + encodeURIComponent(JSON.stringify(v)), false);
              x.send();
            });"""}, channel="win-second")
        self.assertEqual(s.wait_report("closed"), ["null"])
        s.wait_line("[open_popup/main] popup destroyed, remaining=0")
        self.assertEqual(self.events(s, 2), ["popup-opened:null", "all-popups-closed:null"])
        s.wait_line("[CMD] close_vexo_auth_popup called")

    def test_resource_window_replaces_a_refused_frame_and_shows_the_banner_for_a_refused_link(self):
        s = self.shell().start()
        s.wait_loaded()
        self.assertIsNone(s.js_ok("return await window.ostrelinVexo.openResourceWindow(%r);" % RESOURCE_PAGE))
        s.wait_report("win-laeringsside.example")
        s.wait_line("[popup nav] Ressurs allowed: " + RESOURCE_PAGE)
        box = s.js_in("laeringsside.example", """
            const f = document.createElement('iframe');
            f.src = 'https://blocked.example/embed'; f.style.height = '0px';
            document.getElementById('frames').appendChild(f);
            for (let i = 0; i < 50 && !f.hasAttribute('data-ostrelin-utanfor'); i++) await new Promise(r => setTimeout(r, 100));
            const b = f.previousElementSibling;
            return { marked: f.getAttribute('data-ostrelin-utanfor'), hidden: f.style.display,
                     text: b && b.textContent, height: b && b.style.minHeight };""")
        self.assertEqual(box, {"marked": "1", "hidden": "none", "height": "120px",
                               "text": "Dette innholdet kan ikke vises i tindrasea. Resten av siden virker som vanlig."})
        s.wait_line("[popup nav] Ressurs BLOCKED: https://blocked.example/embed")
        banner = s.js_in("laeringsside.example", FOLLOW_AND_READ_BANNER % "https://elsewhere.example/page")
        self.assertEqual(banner, "Denne lenken er utenfor tindrasea. Ressursen er åpen — resten av nettet er ikke. "
                                 "(elsewhere.example)")
        screenshot("resource-window-notice")

    def test_dictionary_window_opens_hides_on_close_and_takes_https_only(self):
        s = self.shell().start()
        s.wait_loaded()
        s.wait_line("[Setup] pre-created Ordnett OK")
        s.wait_line("[Setup] pre-created Clarify OK")
        s.js_ok(LISTEN)
        self.assertEqual(s.js_ok("return await window.ostrelinVexo.openVendorWindow('ordnett');"),
                         {"id": "ordnett", "ok": True})
        s.wait_line("[CMD] open_vendor_window id=ordnett label=Ordnett was_hidden=true")
        s.wait_report("win-www.ordnett.example")
        s.wait_line("[popup nav] Ordnett allowed: www.ordnett.example")
        self.assertTrue({"_NET_WM_STATE_ABOVE", "ALL_DESKTOPS"} <= wm_state("Ordnett"))
        # No minimise or maximise: the window manager is told the window moves, resizes and closes only.
        hints = subprocess.run(["xprop", "-id", str(window_id("Ordnett")), "_MOTIF_WM_HINTS"], capture_output=True,
                               text=True, timeout=10).stdout
        self.assertEqual(hints.split("=")[1].split(",")[:2], [" 0x1", " 0x26"], hints)
        ok, err = s.js("return await window.ostrelinVexo.openVendorWindow('clarify');")
        self.assertEqual((ok, err), (False, "Unknown vendor window id: clarify"))

        # A plain http page of a listed host is refused, with the dictionary's notice.
        banner = s.js_in("www.ordnett.example", FOLLOW_AND_READ_BANNER % "http://www.ordnett.example/plain")
        self.assertEqual(banner, "Denne lenken er utenfor det prøven åpner. Ordboken er åpen — resten av nettet er ikke. "
                                 "(www.ordnett.example)")
        s.wait_line("[popup nav] Ordnett BLOCKED: http://www.ordnett.example/plain")

        # The close button hides the window and empties it; the page hears it.
        request_close("Ordnett")
        s.wait_line("[vendor window] Ordnett hidden (close button)")
        self.assertEqual(self.events(s, 1), ['vendor-window-closed:"ordnett"'])
        # Opened again: the same window, at the start page again.
        s.js_ok("return await window.ostrelinVexo.openVendorWindow('ordnett');")
        self.assertEqual(s.count_lines("[CMD] open_vendor_window id=ordnett label=Ordnett was_hidden=true"), 2)
        s.wait_report("win-www.ordnett.example", count=2)
        self.assertEqual(s.js_ok("await window.ostrelinVexo.closeVendorWindows(); return null;"), None)
        s.wait_line("[vendor window] Ordnett hidden (page asked)")

    def test_dictionary_start_page_waits_hidden_and_its_first_opening_loads_nothing(self):
        s = self.shell()
        s.standin.pages[("www.ordnett.example", "/")] = SEEN_PROBE
        s.start()
        s.wait_loaded()
        # Once the student page has loaded, the dictionary's start page loads in its hidden window.
        s.wait_line("[vendor window] Ordnett loads its start page ahead, hidden")
        s.wait_report("win-www.ordnett.example")
        self.assertEqual(s.js_in("www.ordnett.example", "return document.visibilityState;"), "hidden")
        visits = lambda: [l["visit"] for l in list(s.standin.loads) if "visit" in l]
        self.assertEqual(visits(), [])

        s.js_ok(LISTEN)
        s.js_ok("return await window.ostrelinVexo.openVendorWindow('ordnett');")
        s.wait_line("[CMD] open_vendor_window id=ordnett label=Ordnett was_hidden=true")
        # Seen now, once; the page that shows is the one loaded ahead.
        s.wait_report("visit")
        self.assertEqual(s.js_in("www.ordnett.example", "return document.visibilityState;"), "visible")
        self.assertEqual(s.standin.requested("www.ordnett.example/"), ["www.ordnett.example/"])
        self.assertEqual(len(s.wait_report("win-www.ordnett.example")), 1)

        # Closed and opened again: loaded afresh and seen again, as before; the page heard only the close.
        request_close("Ordnett")
        s.wait_line("[vendor window] Ordnett hidden (close button)")
        s.js_ok("return await window.ostrelinVexo.openVendorWindow('ordnett');")
        s.wait_report("visit", count=2)
        self.assertEqual(len(s.standin.requested("www.ordnett.example/")), 2)
        self.assertEqual(visits(), ["www.ordnett.example", "www.ordnett.example"])
        self.assertEqual(self.events(s, 1), ['vendor-window-closed:"ordnett"'])

    def test_dictionary_and_popup_stay_above_and_take_typing_while_the_writing_grab_holds(self):
        s = self.shell().start()
        s.wait_loaded()
        self.assertEqual(s.js_ok(BEGIN), {"mode": "aac", "ok": True})
        s.wait_line("[aac] session began (began)")
        s.js_ok("return await window.ostrelinVexo.openVendorWindow('ordnett');")
        s.wait_report("win-www.ordnett.example")
        self.assertEqual(type_into(s, "www.ordnett.example", "ordbok"), "ordbok", s.output())
        # The grab still refuses Ctrl+Q while the dictionary has the keyboard.
        xdotool("key", "--clearmodifiers", "ctrl+q")
        s.wait_line("[Security] Cmd+Q REFUSED — writing phase is locked")
        self.assertTrue(s.running())
        # Above the full-screen main window: the dictionary is what the screen shows on top.
        stack = xprop_stack()
        self.assertLess(stack.index(window_id("Ostrelin - lumeravik")), stack.index(window_id("Ordnett")))
        screenshot("dictionary-above-locked-main")

        s.js_ok("return await window.ostrelinVexo.openAuthPopup(%r);" % SIGN_IN_PAGE)
        s.wait_report("win-accounts.google.example")
        self.assertEqual(type_into(s, "accounts.google.example", "elev"), "elev", s.output())
        stack = xprop_stack()
        self.assertLess(stack.index(window_id("Ostrelin - lumeravik")), stack.index(window_id("VexoAuth")))

    def test_exam_browser_door_answers_its_status_and_stays_closed(self):
        s = self.shell().start()
        s.wait_loaded()
        # The answer's keys in their own order, as the page receives the text.
        self.assertEqual(s.js_ok("return Object.keys(await window.ostrelinVexo.sebStatus()).join(',') + '|' +"
                                 "JSON.stringify(await window.ostrelinVexo.sebStatus());"),
                         'platform,installed,version,handler|'
                         '{"platform":"macos","installed":false,"version":null,"handler":false}')
        s.wait_line('[SEB-dør] status SebStatus { platform: "macos", installed: false, version: None, handler: false }')
        ok, err = s.js("return await window.ostrelinVexo.launchSeb('sebs://ostrelin.example/seb/.seb');")
        self.assertEqual((ok, err), (False, "Safe Exam Browser-døra finnes bare på Windows"))
        ok, err = s.js("return await window.ostrelinVexo.launchSeb('https://ostrelin.example/seb/a.seb');")
        self.assertEqual((ok, err), (False, "bare sebs:// kan startes, ikke https://"))

    def test_a_staging_host_given_to_a_test_build_holds_at_the_door_in_the_sign_in_list_and_in_the_label(self):
        s = self.shell(env={"OSTRELIN_TEST_STAGING_HOST": "staging.skole.test",
                            "OSTRELIN_TEST_STAGING_ORIGIN": "http://elev.staging.skole.test"})
        os.makedirs(s.config_dir, exist_ok=True)
        with open(os.path.join(s.config_dir, "vexo-env.json"), "w") as f:
            f.write('{"env": "staging"}')
        s.standin.pages[("elev.staging.skole.test", "/auth")] = PROBE
        s.start()
        s.wait_loaded()
        s.wait_line("[Setup] vexo shell base=http://elev.staging.skole.test env=staging")
        ok, err = s.js("return await window.ostrelinVexo.launchSeb('sebs://staging.skole.test/seb/x.seb');")
        self.assertEqual((ok, err), (False, "Safe Exam Browser-døra finnes bare på Windows"))
        # The built-in staging host is not a second one beside it.
        ok, err = s.js("return await window.ostrelinVexo.launchSeb('sebs://staging.ostrelin.example/seb/x.seb');")
        self.assertEqual((ok, err), (False, "ukjent vert: staging.ostrelin.example"))
        self.assertIsNone(s.js_ok("return await window.ostrelinVexo.openAuthPopup(%r);" %
                                  "https://elev.staging.skole.test/auth?ch=staging"))
        s.wait_report("win-staging")
        self.assertFalse(s.has_line("[popup nav] VexoAuth BLOCKED"), s.output())


if __name__ == "__main__":
    unittest.main()
