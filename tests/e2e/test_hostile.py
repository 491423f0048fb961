"""Hostile and careless pages against the real binary: the window key, text the page
cannot encode, messages the shell cannot read, calls from foreign pages, and the quit
event a listening page must still hear."""
import os
import signal
import unittest

from harness import ShellTest

INVOKE = "return await window.__OSTRELIN__.core.invoke(%s);"


class HostilePage(ShellTest):
    def test_page_hooks_never_see_the_key(self):
        s = self.make_shell().start()
        s.wait_loaded()
        out = s.js_ok(r"""
            const seen = [];
            const stringify = JSON.stringify, define = Object.defineProperty;
            let busy = false;
            const note = (v) => {
              if (busy) return;
              busy = true;
              try { seen.push(String(stringify(v))); } catch (e) { seen.push(String(v)); }
              busy = false;
            };
            // Hooks a page can put on every prototype the shell's page script might touch.
            Object.prototype.toJSON = function () { note(this); return this; };
            String.prototype.toJSON = function () { note(this); return String(this); };
            for (const k of ['s', 'c', 'a', 'r', 'b'])
              define(Object.prototype, k, { set(v) { note(v); define(this, k, { value: v, writable: true, enumerable: true, configurable: true }); }, configurable: true });
            define(Array.prototype, '1', { set(v) { note(this); note(v); define(this, '1', { value: v, writable: true, enumerable: true, configurable: true }); }, configurable: true });
            try {
              await window.ostrelinVexo.log('marker-from-the-page');
              await window.ostrelinVexo.saveFileCopy('tindrase-hook.docx', Array.from({length: 3000}, (_, i) => i % 256));
              await window.__OSTRELIN__.event.listen('ping', () => {});
            } finally {
              delete Object.prototype.toJSON; delete String.prototype.toJSON;
              for (const k of ['s', 'c', 'a', 'r', 'b']) delete Object.prototype[k];
              delete Array.prototype['1'];
            }
            // Whatever looks like a key is tried straight on the shell's handler.
            const candidates = [...new Set(seen.join(' ').match(/[0-9a-f]{48}/g) || [])];
            const tries = [];
            for (const k of candidates) {
              try {
                tries.push(await window.webkit.messageHandlers.ostrelinIpc.postMessage(
                  JSON.stringify({ s: k, c: 'log_to_terminal', a: { msg: 'stolen key' }, r: false })));
              } catch (e) { tries.push('threw ' + e); }
            }
            return { sawPageData: seen.some(t => t.includes('marker-from-the-page')), candidates: candidates.length, tries };""")
        # The hooks were live (they saw the page's own arguments) and found nothing to use.
        self.assertTrue(out["sawPageData"], out)
        self.assertEqual(out["candidates"], 0, out)
        self.assertFalse(s.has_line("[JS LOG] stolen key"))
        s.wait_line("[JS LOG] marker-from-the-page")
        s.wait_line("[save_file_copy] wrote 3000 bytes to the download dir")

    def test_text_sliced_through_an_emoji_still_arrives(self):
        s = self.make_shell().start()
        s.wait_loaded()
        path = s.js_ok("return await window.ostrelinVexo.saveTextCopy('notat.txt', 'hei 😀'.slice(0, 5));")
        with open(path, "rb") as f:
            self.assertEqual(f.read(), "hei \ufffd".encode())
        self.assertIsNone(s.js_ok("return await window.ostrelinVexo.log('a\\udc00b\\ud83d');"))
        s.wait_line("[JS LOG] a\ufffdb\ufffd")
        self.assertFalse(s.has_line("not from the top-level document"))

    def test_messages_the_shell_cannot_read_are_refused_and_the_shell_goes_on(self):
        s = self.make_shell().start()
        s.wait_loaded()
        # Straight to the handler the answer comes back as the shell's reply text.
        post = "return JSON.parse(await window.webkit.messageHandlers.ostrelinIpc.postMessage(%s)).err;"
        deep = "'{\"c\":\"log_to_terminal\",\"a\":' + '['.repeat(100000) + ']'.repeat(100000) + '}'"
        cases = [
            (post % deep, "IPC refused: unreadable message (nested deeper than 64 levels)"),
            (post % "12", "IPC refused: unreadable message (not a call)"),
            (post % "{c: 'log_to_terminal'}", "IPC refused: unreadable message (not a call)"),
            (post % "['{}', 'x\\u0100']", "IPC refused: unreadable message (a packed byte array holds a character above U+00FF)"),
            (post % "'x'.repeat(64 * 1024 * 1024 + 1)", "IPC refused: unreadable message (larger than 67108864 bytes)"),
            # Through the page-side script the too-large call never leaves the page.
        ]
        for code, refusal in cases:
            with self.subTest(code=code[:80]):
                self.assertEqual(s.js_ok(code, timeout=60), refusal)
        # Through the page-side script the too-large call never leaves the page.
        ok, err = s.js(INVOKE % "'save_recovery', {data: 'x'.repeat(64 * 1024 * 1024 + 1)}", timeout=60)
        self.assertEqual((ok, err), (False, "IPC refused: unreadable message (larger than 67108864 bytes)"))
        s.wait_line("[IPC] refused an unreadable call in window main: nested deeper than 64 levels")
        s.wait_line("[IPC] refused an unreadable call in window main: larger than 67108864 bytes")
        # Deeply nested arguments through the page-side script: refused by the page's
        # own JSON encoder or by the shell, never the shell's end.
        ok, err = s.js("let v = 1; for (let i = 0; i < 100000; i++) v = [v];" + INVOKE % "'log_to_terminal', {msg: v}")
        self.assertFalse(ok)
        self.assertIsNone(s.js_ok("return await window.ostrelinVexo.log('still here');"))
        s.wait_line("[JS LOG] still here")
        self.assertTrue(s.running())

    def test_main_window_answers_only_the_student_origin(self):
        student = "http://elev.ostrelin.example"
        s = self.make_shell(prod_origin=student, env={"OSTRELIN_TEST_NO_AAC": "1"}, proxied=True).start()
        s.wait_loaded()
        # The page takes the main window to another host its allow-list admits (the national dictionary).
        foreign = "http://ordbok.example"
        s.standin.actions.put({"id": 0, "code": "location.href = %r;" % (foreign + "/elev/")})
        s.wait_loaded(2)
        self.assertEqual(s.standin.loads[1]["_host"], "ordbok.example")
        # The bridge is there, but its self-report is refused like every other call.
        s.wait_line("[IPC gate] REFUSED log_to_terminal from window main")
        for method, command in (("beginLockdown()", "begin_lockdown"), ("attest('PRØVE1', 'p')", "attest_session"),
                                ("closeApp()", "exit_app")):
            with self.subTest(command=command):
                ok, err = s.js("return await window.ostrelinVexo.%s;" % method)
                self.assertEqual((ok, err), (False, "Command %s not allowed from this window" % command))
                s.wait_line("[IPC gate] REFUSED %s from window main" % command)
        self.assertEqual(s.js(INVOKE % "'load_recovery'"),
                         (False, "Command load_recovery not allowed from this window"))
        self.assertFalse(os.path.exists(os.path.join(s.data_dir, "test-in-progress")))
        self.assertFalse(s.has_line("[CMD] begin_lockdown called"))
        self.assertTrue(s.running())
        # Back on the student origin the same calls are answered.
        s.standin.actions.put({"id": 0, "code": "location.href = %r;" % (student + "/elev/")})
        s.wait_loaded(3)
        self.assertEqual(s.js_ok("return await window.ostrelinVexo.beginLockdown();"), {"mode": "soft", "ok": True})

    def test_app_quitting_reaches_a_listening_page(self):
        s = self.make_shell().start()
        s.wait_loaded()
        # The listener tells the test server, and holds its page until the server has answered.
        s.js_ok("""
            await window.__OSTRELIN__.event.listen('app-quitting', (e) => {
              const x = new XMLHttpRequest();
              x.open('GET', '/ctl/loaded?quitting=' + encodeURIComponent(JSON.stringify(e)), false);
              x.send();
            });
            return null;""")
        s.signal(signal.SIGUSR2)  # the Quit menu item, unlocked
        s.wait_line("[Security] Quit (Cmd+Q) while unlocked — quitting")
        self.assertEqual(s.wait_exit(), 0)
        self.assertEqual(s.wait_report("quitting", timeout=1), ['{"event":"app-quitting","payload":null}'])


if __name__ == "__main__":
    unittest.main(verbosity=2)
