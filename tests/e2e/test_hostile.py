"""Hostile and careless pages against the real binary: the window key, text the page
cannot encode, messages the shell cannot read, calls from foreign pages, frames and
windows flooding the shell, and the quit event a listening page must still hear."""
import os
import signal
import threading
import time
import unittest

from harness import ShellTest

INVOKE = "return await window.__OSTRELIN__.core.invoke(%s);"
STUDENT = "http://elev.ostrelin.example"
# A host the main window may show, and so may frame: not the student page's origin.
DICTIONARY = "http://ordbok.example"

# Puts a frame of another origin into the student page, flooding as flood.html is
# told; answers once the frame has begun.
START_FLOOD = """
    window.__flood = new Promise((r) => window.addEventListener('message', (e) => { if (e.data.flood) r(e.data.flood); }));
    const started = new Promise((r) => window.addEventListener('message', (e) => { if (e.data.flooding) r(); }));
    const f = document.createElement('iframe');
    f.id = 'flood'; f.src = '%s/flood.html?%s';
    document.body.appendChild(f);
    await started;
    return null;"""
STOP_FLOOD = """
    document.getElementById('flood').contentWindow.postMessage('stop', '*');
    return await window.__flood;"""


def rss_bytes(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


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
        # Straight to the shell's handler: the page has none to post to, whatever it sends.
        post = "try { await window.webkit.messageHandlers.ostrelinIpc.postMessage(%s); return 'posted'; } " \
               "catch (e) { return e.name; }"
        deep = "'{\"c\":\"log_to_terminal\",\"a\":' + '['.repeat(100000) + ']'.repeat(100000) + '}'"
        for message in (deep, "12", "{c: 'log_to_terminal'}", "['{}', 'x\\u0100']",
                        "'x'.repeat(64 * 1024 * 1024 + 1)"):
            with self.subTest(message=message[:40]):
                self.assertEqual(s.js_ok(post % message, timeout=60), "TypeError")
        self.assertFalse(s.has_line("[IPC] refused"))
        # Through the page-side script the too-large call never leaves the page.
        ok, err = s.js(INVOKE % "'save_recovery', {data: 'x'.repeat(64 * 1024 * 1024 + 1)}", timeout=60)
        self.assertEqual((ok, err), (False, "IPC refused: unreadable message (larger than 67108864 bytes)"))
        # A call nested past the shell's cap reaches it with the key, and is refused there.
        ok, err = s.js("let v = 1; for (let i = 0; i < 100; i++) v = [v];" + INVOKE % "'log_to_terminal', {msg: v}")
        self.assertEqual((ok, err), (False, "IPC refused: unreadable message (nested deeper than 64 levels)"))
        s.wait_line("[IPC] refused an unreadable call in window main: nested deeper than 64 levels")
        # Deeply nested arguments: refused by the page's own JSON encoder or by the shell, never the shell's end.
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
        self.assertEqual(s.wait_loaded(2)["_host"], "ordbok.example")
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

    def flooded_shell(self, env=None):
        s = self.make_shell(prod_origin=STUDENT, env=env, proxied=True)
        s.start()
        s.wait_loaded()
        return s

    def test_uploads_of_a_frame_and_of_the_resource_window_leave_mains_byte_calls_alone(self):
        s = self.make_shell(prod_origin=STUDENT, proxied=True)
        s.env["OSTRELIN_TEST_EXTRA_WINDOW"] = "Ressurs=%s/probe.html?ch=res" % STUDENT
        s.start()
        s.wait_loaded()
        s.wait_report("win-res")
        # A frame of another origin in main, and the resource window, upload 64 MiB at a
        # time for as long as the test runs: more than the room uploads ever had.
        s.js_ok(START_FLOOD % (DICTIONARY, "upload=64"))
        s.js_in("res", """
            window.__stop = false;
            const body = new Uint8Array(64 * 1024 * 1024);
            const token = () => Array.from(crypto.getRandomValues(new Uint8Array(16)), (b) => b.toString(16).padStart(2, '0')).join('');
            (async () => { while (!window.__stop) await fetch('ostrelin://ipc/bytes/' + token(), { method: 'POST', body, mode: 'no-cors' }).catch(() => {}); })();
            return null;""")
        time.sleep(3)
        # Main's own calls with byte arrays, uploaded ahead of them, all go through meanwhile.
        out = s.js_ok("""
            const bytes = Array.from({ length: 200 * 1024 }, (_, i) => i % 251);
            const out = [];
            for (let i = 0; i < 5; i++) {
              try { out.push(await window.ostrelinVexo.saveFileCopy('tindrase-flom-' + i + '.docx', bytes)); }
              catch (e) { out.push('failed: ' + e); }
              try { out.push(await window.__OSTRELIN__.core.invoke('save_resource', { name: 'r' + i, bytes })); }
              catch (e) { out.push('failed: ' + e); }
              await new Promise((r) => setTimeout(r, 500));
            }
            return out;""", timeout=120)
        # (The shell's own lines, without the flood's refusals, say what happened to a failed call.)
        own = "\n".join(l for l in s.output().splitlines() if "refused an upload in window" not in l
                        or "upload key" not in l and "takes bytes" not in l)
        self.assertEqual([v for v in out if isinstance(v, str) and v.startswith("failed")], [], "%s\n%s" % (out, own))
        self.assertEqual(len([v for v in out if v is None]), 5, out)
        self.assertEqual(s.count_lines("[save_file_copy] wrote 204800 bytes to the download dir"), 5)
        back = s.js_ok(INVOKE % "'load_resource', { name: 'r4' }")
        self.assertEqual(back, [i % 251 for i in range(200 * 1024)])
        s.wait_line("[IPC] refused an upload in window main: without the window's upload key")
        s.wait_line("[IPC] refused an upload in window Ressurs: no command of the page takes bytes")
        # The frame's uploads went out (its fetches settled); none was kept.
        flood = s.js_ok(STOP_FLOOD, timeout=60)
        self.assertGreater(flood.get("uploaded", 0), 0, flood)
        s.js_in("res", "window.__stop = true; return null;")

    def test_keyless_messages_of_a_frame_never_reach_the_shell(self):
        s = self.flooded_shell()
        s.wait_line("[JS LOG] [bridge] injected")
        pid = s.proc.pid
        base = rss_bytes(pid)
        peak = [base]
        done = threading.Event()

        def sample():
            while not done.is_set():
                peak[0] = max(peak[0], rss_bytes(pid))
                time.sleep(0.05)

        sampler = threading.Thread(target=sample, daemon=True)
        sampler.start()
        try:
            # 60 MiB messages without the key, posted as fast as the frame can.
            s.js_ok(START_FLOOD % (DICTIONARY, "keyless=60"))
            # Main's calls keep being answered meanwhile.
            for i in range(5):
                self.assertIsNone(s.js_ok("return await window.ostrelinVexo.log('through the flood %d');" % i,
                                          timeout=60))
                s.wait_line("[JS LOG] through the flood %d" % i)
            time.sleep(2)
            flood = s.js_ok(STOP_FLOOD, timeout=60)
        finally:
            done.set()
            sampler.join()
        # The shell never held anything near one message's size: the handler is not there
        # for the frame, and nothing it posted reached the shell.
        self.assertLess(peak[0] - base, 60 * 1024 * 1024, "the shell grew by %d MiB" % ((peak[0] - base) >> 20))
        self.assertEqual(list(flood), ["threw TypeError"], flood)
        self.assertFalse(s.has_line("[IPC] refused"), s.output())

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
