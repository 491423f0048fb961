"""Start-up, environment choice, the page bridge, the IPC gate and the boot watchdog, on the real binary."""
import http.server
import json
import os
import socket
import threading
import time
import unittest

from harness import ShellTest, click_middle, screenshot, shell_windows


class Startup(ShellTest):
    def test_bridge_reports_environment_and_version_in_main_window(self):
        s = self.make_shell().start()
        s.wait_loaded()
        facts = s.js_ok("const v = window.ostrelinVexo; return [v.vexoEnv, v.vexoVersion, v.vexoSha, v.vexoPlatform,"
                        " v.fokusShortMinute, Object.keys(v).length];")
        self.assertEqual(facts, ["prod", "1.0.30", "ed86992", "macos", True, 27])
        s.wait_line("[JS LOG] [bridge] injected env=prod v=1.0.30 on %s/elev" % s.standin.origin)
        s.wait_line("[Setup] vexo shell base=%s env=prod version=1.0.30" % s.standin.origin)
        s.wait_line("[boot] page-load finished=true label=main url=%s/elev" % s.standin.origin)

    def test_staging_override_reaches_bridge_and_setup_line(self):
        s = self.make_shell()
        os.makedirs(s.config_dir, exist_ok=True)
        with open(os.path.join(s.config_dir, "vexo-env.json"), "w") as f:
            json.dump({"env": "staging", "other": 1}, f)
        s.start()
        s.wait_loaded()
        staging = "http://localhost:%d" % s.standin.port
        self.assertEqual(s.js_ok("return window.ostrelinVexo.vexoEnv;"), "staging")
        self.assertEqual(s.js_ok("return location.origin;"), staging)
        s.wait_line("[Setup] vexo shell base=%s env=staging version=1.0.30" % staging)
        s.wait_line("[JS LOG] [bridge] injected env=staging v=1.0.30 on %s/elev" % staging)

    def test_override_that_is_not_exactly_staging_selects_production(self):
        for content in ['{"env": "Staging"}', '{"env": " staging"}', '["staging"]', "not json"]:
            with self.subTest(content=content):
                s = self.make_shell()
                os.makedirs(s.config_dir, exist_ok=True)
                with open(os.path.join(s.config_dir, "vexo-env.json"), "w") as f:
                    f.write(content)
                s.start()
                s.wait_line("[Setup] vexo shell base=%s env=prod version=1.0.30" % s.standin.origin)
                s.stop()

    def test_debug_log_file_carries_the_launch(self):
        s = self.make_shell().start()
        s.wait_loaded()
        s.wait_line("[JS LOG] [bridge] injected")
        # Standard output comes first; the file line follows a moment later.
        deadline = time.time() + 10
        while True:
            with open(os.path.join(s.tmp, "ostrelin-debug.log"), encoding="utf-8") as f:
                text = f.read()
            if "[bridge] injected" in text or time.time() > deadline:
                break
            time.sleep(0.1)
        self.assertIn("] [STARTUP] ostrelin_app starting at ", text)
        self.assertIn("] [JS LOG] [bridge] injected env=prod", text)


class Ipc(ShellTest):
    def test_log_to_terminal_through_the_bridge(self):
        s = self.make_shell().start()
        s.wait_loaded()
        self.assertIsNone(s.js_ok("return await window.ostrelinVexo.log('hei fra eleven – ø');"))
        s.wait_line("[JS LOG] hei fra eleven – ø")
        self.assertIsNone(s.js_ok("return await window.ostrelinVexo.log('');"))
        s.wait_line("[JS LOG] ")
        ok, err = s.js("return await window.__OSTRELIN__.core.invoke('log_to_terminal', {});")
        self.assertFalse(ok)
        self.assertIn("msg", err)
        self.assertIn("log_to_terminal", err)

    def test_unknown_command_from_main_is_not_found(self):
        s = self.make_shell().start()
        s.wait_loaded()
        ok, err = s.js("return await window.__OSTRELIN__.core.invoke('no_such_command', {});")
        self.assertEqual((ok, err), (False, "Command no_such_command not found"))

    def test_argument_errors_name_key_and_command(self):
        s = self.make_shell().start()
        s.wait_loaded()
        cases = [
            ("set_main_fullscreen", "{full: 'yes'}", "full"),
            ("fokus_clock_start", "{durationMinutes: 5.5}", "durationMinutes"),
            ("fokus_clock_start", "{durationMinutes: -1}", "durationMinutes"),
            ("fokus_clock_start", "{durationMinutes: 5, labels: 7}", "labels"),
            ("save_file_copy", "{filename: 'tindrase-a.docx', bytes: [1, 256]}", "bytes"),
            ("save_file_copy", "{filename: 'tindrase-a.docx', bytes: 'AAA'}", "bytes"),
            ("save_resource", "new Uint8Array([1,2])", "name"),
        ]
        for cmd, args, key in cases:
            with self.subTest(cmd=cmd, args=args):
                ok, err = s.js("return await window.__OSTRELIN__.core.invoke(%s, %s);" % (json.dumps(cmd), args))
                self.assertFalse(ok)
                self.assertIn("`%s`" % key, err)
                self.assertIn("`%s`" % cmd, err)
        self.assertIsNone(s.js_ok("return await window.__OSTRELIN__.core.invoke('set_main_fullscreen', {full: true});"))

    def test_second_window_is_refused_by_the_gate(self):
        s = self.make_shell(env={})
        s.env["OSTRELIN_TEST_EXTRA_WINDOW"] = "Ressurs=%s/second.html" % s.standin.origin
        s.start()
        s.wait_line("[IPC gate] REFUSED no_such_command from window Ressurs")
        for cmd in ("log_to_terminal", "close_vendor_windows"):
            s.wait_line("[IPC gate] REFUSED %s from window Ressurs" % cmd)
        reports = s.wait_report("second", count=4)
        self.assertEqual(reports, [
            "log_to_terminal rejected: Command log_to_terminal not allowed from this window",
            # The gate runs before any argument is read.
            "log_to_terminal rejected: Command log_to_terminal not allowed from this window",
            "close_vendor_windows rejected: Command close_vendor_windows not allowed from this window",
            "no_such_command rejected: Command no_such_command not allowed from this window",
        ])
        self.assertFalse(s.has_line("[JS LOG] from second window"))

    def test_frames_cannot_reach_the_shell(self):
        s = self.make_shell().start()
        s.wait_loaded()
        out = s.js_ok("""
            const got = new Promise(r => window.addEventListener('message', e => r(e.data), {once: true}));
            const f = document.createElement('iframe'); f.src = '/frame.html'; document.body.appendChild(f);
            return await got;""")
        self.assertFalse(out["hasApi"])
        # The shell's handler is not in the frame's world: nothing it posts reaches the shell.
        self.assertTrue(out["direct"].startswith("threw TypeError"), out)
        self.assertIsNone(s.js_ok("return await window.ostrelinVexo.log('after the frame');"))
        s.wait_line("[JS LOG] after the frame")
        self.assertFalse(s.has_line("[IPC] refused"))
        self.assertFalse(s.has_line("[JS LOG] from frame"))

    def test_pages_cannot_download_or_open_windows(self):
        s = self.make_shell().start()
        s.wait_loaded()
        windows_before = shell_windows(s)
        s.js_ok("""
            const a = document.createElement('a'); a.href = '/download.bin?click'; document.body.appendChild(a); a.click();
            await new Promise(r => setTimeout(r, 1000));
            const b = document.createElement('a'); b.href = '/frame.html?dl'; b.download = 'x.html'; document.body.appendChild(b); b.click();
            await new Promise(r => setTimeout(r, 1500));
            return null;""")
        # The download was asked for (the server answered it as a file to save) and
        # cancelled: WebKit would save it in Downloads, or in the home folder when there is none.
        self.assertTrue(s.standin.requested("/download.bin?click"))
        saved = [os.path.join(r, f) for r, _, fs in os.walk(s.home) for f in fs if f.endswith(("x.html", "x.bin"))]
        self.assertEqual(saved, [])

        # A real click (a user gesture, which the engine's own pop-up blocker lets
        # through) on a _blank link whose handler also calls window.open.
        s.js_ok("""
            const a = document.createElement('a'); a.id = 'big'; a.href = '/frame.html?blank'; a.target = '_blank';
            a.textContent = 'open'; a.style.cssText = 'position:fixed;inset:0;display:block;background:#ddd;z-index:9';
            window.__opened = 'no click';
            a.addEventListener('click', () => { window.__opened = window.open('/frame.html?popup') !== null; });
            document.body.appendChild(a);
            return null;""")
        click_middle("Ostrelin - lumeravik")
        time.sleep(2.0)
        self.assertIs(s.js_ok("return window.__opened;"), False)
        self.assertEqual(s.standin.requested("/frame.html?popup"), [])
        self.assertEqual(s.standin.requested("/frame.html?blank"), [])
        self.assertEqual(shell_windows(s), windows_before)
        self.assertEqual(s.js_ok("return location.pathname;"), "/elev/")
        # The same click on the same link opening in place does load it: had a
        # window opened, the server would have seen its request.
        s.js_ok("const a = document.getElementById('big'); a.target = '_self'; a.href = '/frame.html?self'; return null;")
        click_middle("Ostrelin - lumeravik")
        deadline = time.time() + 10
        while not s.standin.requested("/frame.html?self") and time.time() < deadline:
            time.sleep(0.2)
        self.assertTrue(s.standin.requested("/frame.html?self"))

    def test_framework_events_reach_listeners(self):
        s = self.make_shell().start()
        s.wait_loaded()
        got = s.js_ok("""
            const api = window.__OSTRELIN__;
            let heard;
            const seen = new Promise(r => { heard = r; });
            // Listening is in place once its call has been answered, not after a guessed pause.
            await api.event.listen('ping', e => heard(e));
            await api.event.emit('ping', {n: 1});
            return await seen;""")
        self.assertEqual(got, {"event": "ping", "payload": {"n": 1}})


class Watchdog(ShellTest):
    def broken_tls_origin(self, standin):
        """An https origin whose certificate no one vouches for (as behind a school's TLS proxy)."""
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), http.server.SimpleHTTPRequestHandler)
        server.socket = standin.tls_context().wrap_socket(server.socket, server_side=True)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)
        return "https://127.0.0.1:%d" % server.server_address[1]

    def test_unreachable_student_site_leads_to_offline_screen_and_the_log_says_why(self):
        # A refused connection, a host that does not resolve (the usual way of being offline), and a
        # certificate the machine does not trust: each with the engine's own account in the log.
        cases = [("refused", "Connection refused"),
                 ("http://elev.offline.invalid", "elev.offline.invalid"),
                 ("tls", "certificate: G_TLS_CERTIFICATE_UNKNOWN_CA")]
        for origin, why in cases:
            with self.subTest(origin=origin):
                s = self.make_shell()
                if origin == "tls":
                    origin = self.broken_tls_origin(s.standin)
                elif origin == "refused":
                    origin = self.closed_origin()
                s.env["OSTRELIN_TEST_PROD_ORIGIN"] = origin
                probe = ("fetch('%s/ctl/loaded?probe=' + encodeURIComponent(JSON.stringify({url: location.href,"
                         " title: document.title, ids: [...document.querySelectorAll('[id]')].map(e => e.id),"
                         " note: document.getElementById('qv-note').textContent})),"
                         " {mode: 'no-cors'});" % s.standin.origin)
                s.env["OSTRELIN_TEST_PROBE_SCRIPT"] = probe
                del s.env["OSTRELIN_TEST_BOOT_WATCHDOG_MS"]
                s.start()
                failed = s.wait_line("[boot] page-load failed label=main url=%s/elev error=" % origin, timeout=15)
                self.assertIn(why, s.lines[failed])
                s.wait_line("[boot] watchdog woke after 5s: loaded=false", timeout=15)
                never = s.wait_line("[boot] the student site never loaded — navigating to ostrelin://offline")
                self.assertEqual(s.lines[never], "[boot] the student site never loaded — navigating to ostrelin://offline")
                said = s.wait_line("[boot] the student site's last load failed: ", start=never)
                self.assertIn(why, s.lines[said])
                self.assertTrue(s.lines[said].endswith("(%s/elev)" % origin), s.lines[said])
                s.wait_line("[boot] page-load finished=true label=main url=ostrelin://offline")
                self.assertFalse(s.has_line("[boot] page-load finished=true label=main url=%s" % origin))
                page = json.loads(s.wait_report("probe", lambda v: '"ostrelin://offline"' in v)[0])
                self.assertEqual(page["url"], "ostrelin://offline")
                self.assertEqual(page["title"], "Ostrelin – lumeravik")
                for el in ("qv-title", "qv-body", "qv-retry", "qv-fokus", "qv-fokus-note", "qv-note"):
                    self.assertIn(el, page["ids"])
                # The key that closes the app, as this keyboard names it.
                self.assertTrue(page["note"].endswith(" Ctrl+Q."), page["note"])
                screenshot("offline")
                s.stop()

    def test_a_slow_student_site_is_named_as_still_loading(self):
        s = self.make_shell()
        del s.env["OSTRELIN_TEST_BOOT_WATCHDOG_MS"]
        s.env["OSTRELIN_TEST_PROD_ORIGIN"] = self.silent_origin()
        s.start()
        never = s.wait_line("[boot] the student site never loaded — navigating to ostrelin://offline", timeout=20)
        self.assertEqual(s.wait_line("[boot] no load of the student site failed: it was still loading"), never + 1)
        # Only the offline screen's navigation then ends the waiting load.
        self.assertFalse(any("[boot] page-load failed" in line for line in s.lines[:never]), s.output())

    def closed_origin(self):
        """An origin on a port nothing listens on (WebKit refuses well-known ports such as 9 by itself)."""
        probe = socket.socket()
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
        probe.close()
        return "http://127.0.0.1:%d" % port

    def silent_origin(self):
        """An origin that takes the connection and never answers."""
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(8)
        self.addCleanup(listener.close)
        return "http://127.0.0.1:%d" % listener.getsockname()[1]

    def test_loaded_student_site_is_left_alone(self):
        s = self.make_shell()
        del s.env["OSTRELIN_TEST_BOOT_WATCHDOG_MS"]
        s.start()
        s.wait_loaded()
        s.wait_line("[boot] watchdog woke after 5s: loaded=true", timeout=15)
        self.assertFalse(s.has_line("never loaded"))


class BuiltinPages(ShellTest):
    PAGES = {
        "klokke": ("Tindrase", ["gjenstaar", "brukt", "maal", "startet"]),
        "oppdaterer": ("Ostrelin - lumeravik", ["spor", "framdrift", "melding"]),
        "flytter": ("Ostrelin - lumeravik", ["spor", "framdrift"]),
        "offline": ("Ostrelin – lumeravik", ["qv-title", "qv-retry"]),
    }

    def test_each_page_is_served_on_the_scheme(self):
        for name, (title, ids) in self.PAGES.items():
            with self.subTest(page=name):
                s = self.make_shell()
                s.env["OSTRELIN_TEST_EXTRA_WINDOW"] = "probe=ostrelin://%s" % name
                s.env["OSTRELIN_TEST_PROBE_SCRIPT"] = (
                    "fetch('%s/ctl/loaded?probe=' + encodeURIComponent(JSON.stringify({url: location.href,"
                    " title: document.title, ids: [...document.querySelectorAll('[id]')].map(e => e.id),"
                    " text: document.body.innerText})), {mode: 'no-cors'});" % s.standin.origin)
                s.start()
                page = json.loads(s.wait_report("probe", lambda v: '"ostrelin://%s"' % name in v)[0])
                self.assertEqual(page["url"], "ostrelin://%s" % name)
                self.assertEqual(page["title"], title)
                for el in ids:
                    self.assertIn(el, page["ids"])
                time.sleep(0.5)  # let the page paint before the picture
                screenshot("page-" + name)
                s.stop()


if __name__ == "__main__":
    unittest.main(verbosity=2)
