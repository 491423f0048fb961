"""Answer delivery and local files through the bridge of the real binary."""
import os
import subprocess
import tempfile
import unittest

from harness import ShellTest


class Delivery(ShellTest):
    def test_deliver_offline_writes_docx_and_pdf_in_documents(self):
        s = self.make_shell().start()
        s.wait_loaded()
        payload = {"studentName": "Kari Nordmann", "testCode": "ABC123",
                   "finalText": "Første linje i svaret.\r\n\r\n  \r\nAndre linje, med æøå.\n"}
        res = s.js_ok("return await window.ostrelinVexo.deliverOffline(%s);" % __import__("json").dumps(payload))
        folder = os.path.join(s.home, "Documents", "Ostrelin")
        self.assertEqual(res, {"path": os.path.join(folder, "ABC123_Kari_Nordmann.docx")})
        s.wait_line("[CMD] deliver_offline called name='Kari Nordmann' code='ABC123' text_len=")
        s.wait_line("[deliver_offline] wrote " + res["path"])
        self.assertEqual(sorted(os.listdir(folder)), ["ABC123_Kari_Nordmann.docx", "ABC123_Kari_Nordmann.pdf"])
        text = subprocess.run(["pdftotext", "-layout", os.path.join(folder, "ABC123_Kari_Nordmann.pdf"), "-"],
                              capture_output=True, text=True, check=True).stdout
        lines = [l.strip() for l in text.splitlines() if l.strip()]
        self.assertEqual(lines[0], "Elev: Kari Nordmann")
        self.assertTrue(lines[1].startswith("Dato: "))
        self.assertEqual(lines[2:], ["Første linje i svaret.", "Andre linje, med æøå."])
        self.assertEqual([f for f in os.listdir(s.tmp) if f.startswith(".tmp")], [])

    def test_a_converter_that_crashes_hangs_or_blows_up_costs_only_the_pdf(self):
        mode = os.path.join(tempfile.mkdtemp(prefix="bad-converter-"), "mode")
        s = self.make_shell(env={"OSTRELIN_TEST_CONVERTER": os.environ["OSTRELIN_BAD_CONVERTER_BIN"],
                                 "OSTRELIN_TEST_CONVERTER_TIME_LIMIT_MS": "3000",
                                 "OSTRELIN_BAD_CONVERTER": mode}).start()
        s.wait_loaded()
        folder = os.path.join(s.home, "Documents", "Ostrelin")
        os.makedirs(folder)
        earlier = b"%PDF-1.7 the earlier delivery's PDF\n%%EOF\n"
        with open(os.path.join(folder, "B_A.pdf"), "wb") as f:
            f.write(earlier)
        # "hog" asks for 1 GiB, past the shell's memory limit for the converter.
        for bad, reason in (("crash", "the converter stopped on SIGABRT"),
                            ("hang", "the converter took longer than 3 s and was stopped"),
                            ("hog", "the converter stopped on SIGABRT")):
            with open(mode, "w") as f:
                f.write(bad)
            mark = len(s.output().splitlines())
            s.js_ok("window.__delivery = window.ostrelinVexo.deliverOffline("
                    "{studentName: 'A', testCode: 'B', finalText: 'svar mens %s'}); return true;" % bad)
            # The page's next call is answered while the converter runs (or hangs), not after it.
            s.js_ok("return await window.ostrelinVexo.log('mens leveringen venter %s');" % bad)
            res = s.js_ok("return await window.__delivery;", timeout=60)
            self.assertEqual(res, {"path": os.path.join(folder, "B_A.docx")})
            failed = s.wait_line("[deliver_offline] pdf conversion failed (non-fatal): " + reason, start=mark)
            if bad == "hang":
                self.assertLess(s.wait_line("[JS LOG] mens leveringen venter hang", start=mark), failed)
            self.assertEqual(sorted(os.listdir(folder)), ["B_A.docx", "B_A.pdf"])
            with open(os.path.join(folder, "B_A.pdf"), "rb") as f:
                self.assertEqual(f.read(), earlier)
        with open(mode, "w") as f:
            f.write("crash")
        with open(os.path.join(folder, "B_A.docx"), "rb") as f:
            docx = list(f.read())
        ok, err = s.js("return await window.__OSTRELIN__.core.invoke('convert_docx_to_pdf', {bytes: %s});" % docx)
        self.assertEqual((ok, err), (False, "the converter stopped on SIGABRT"))
        self.assertIsNone(s.proc.poll(), "the shell ended")
        self.assertEqual(s.js_ok("return 'still here';"), "still here")

    def test_start_up_removes_what_an_interrupted_run_left(self):
        s = self.make_shell()
        folder = os.path.join(s.home, "Documents", "Ostrelin")
        os.makedirs(folder)
        os.makedirs(s.data_dir)
        left = [os.path.join(folder, ".A_B.docx.part"), os.path.join(folder, ".A_B.previous.pdf"),
                os.path.join(s.data_dir, ".ostrelin-0123456789.tmp")]
        kept = [os.path.join(folder, "A_B.docx"), os.path.join(folder, ".notes")]
        for path in left + kept:
            with open(path, "w") as f:
                f.write("x")
        s.start()
        s.wait_loaded()
        for path in left:
            s.wait_line("[Setup] stale temporary removed: " + path)
            self.assertFalse(os.path.exists(path), path)
        for path in kept:
            self.assertTrue(os.path.exists(path), path)

    def test_convert_and_copies_through_raw_ipc(self):
        s = self.make_shell().start()
        s.wait_loaded()
        s.js_ok("return await window.ostrelinVexo.deliverOffline({studentName: 'A', testCode: 'B', finalText: 'x'});")
        with open(os.path.join(s.home, "Documents", "Ostrelin", "B_A.docx"), "rb") as f:
            docx = list(f.read())
        pdf = s.js_ok("return await window.__OSTRELIN__.core.invoke('convert_docx_to_pdf', {bytes: %s});" % docx)
        self.assertEqual(pdf[:4], [37, 80, 68, 70])
        ok, err = s.js("return await window.__OSTRELIN__.core.invoke('convert_docx_to_pdf', {bytes: []});")
        self.assertFalse(ok)
        self.assertTrue(err)
        path = s.js_ok("return await window.ostrelinVexo.saveFileCopy(' tindrase-svar.DOCX ', new Uint8Array([80, 75, 0]).buffer);")
        self.assertEqual(path, os.path.join(s.home, "Downloads", "tindrase-svar.DOCX"))
        with open(path, "rb") as f:
            self.assertEqual(f.read(), bytes([80, 75, 0]))
        ok, err = s.js("return await window.ostrelinVexo.saveFileCopy('svar.docx', [1]);")
        self.assertEqual((ok, err), (False, "this file name is not one the shell writes"))
        path = s.js_ok("return await window.ostrelinVexo.saveTextCopy('notat.txt', 'hei');")
        s.wait_line("[save_text_copy] wrote 3 bytes to the download dir")

    def test_recovery_resources_and_attestation(self):
        s = self.make_shell().start()
        s.wait_loaded()
        inv = "return await window.__OSTRELIN__.core.invoke(%s);"
        self.assertIsNone(s.js_ok(inv % "'save_recovery', {data: 'utkast \"1\" ø'}"))
        self.assertEqual(s.js_ok(inv % "'load_recovery'"), 'utkast "1" ø')
        self.assertIsNone(s.js_ok(inv % "'save_resource', {name: 'a.bin', bytes: [1, 2, 255]}"))
        self.assertEqual(s.js_ok(inv % "'load_resource', {name: 'a.bin'}"), [1, 2, 255])
        # Long byte arrays travel packed between page and shell; what arrives is the same.
        big = s.js_ok("""const b = Array.from({length: 300000}, (_, i) => (i * 7) % 256);
            await window.__OSTRELIN__.core.invoke('save_resource', {name: 'big.bin', bytes: b});
            const back = await window.__OSTRELIN__.core.invoke('load_resource', {name: 'big.bin'});
            return [Array.isArray(back), back.length, back.every((v, i) => v === (i * 7) % 256)];""")
        self.assertEqual(big, [True, 300000, True])
        with open(os.path.join(s.data_dir, "resources", "big.bin"), "rb") as f:
            self.assertEqual(f.read(), bytes((i * 7) % 256 for i in range(300000)))
        for bad in ("256", "-1", "1.5", "'7'"):
            ok, err = s.js("const b = new Array(5000).fill(0); b[4000] = %s;"
                           " return await window.__OSTRELIN__.core.invoke('save_resource', {name: 'x', bytes: b});" % bad)
            self.assertFalse(ok)
            self.assertIn("`bytes`", err)
        ok, err = s.js(inv % "'load_resource', {name: '../recovery.json'}")
        self.assertFalse(ok)
        self.assertIsNone(s.js_ok(inv % "'clear_recovery'"))
        self.assertEqual(s.js(inv % "'load_recovery'"), (False, "No recovery file"))
        self.assertEqual(s.js(inv % "'load_resource', {name: 'a.bin'}"), (False, "Resource not found"))
        att = s.js_ok("return await window.ostrelinVexo.attest('PRØVE1', 'elev-42');")
        self.assertEqual(list(att.keys()), ["sig", "ts", "version"])
        self.assertEqual(att["version"], "1.0.30")
        s.wait_line("[CMD] attest_session code=PRØVE1 ts=%d" % att["ts"])
        self.assertEqual(s.js(inv % "'attest_session', {testCode: '', participantId: 'x'}"),
                         (False, "invalid attestation input"))

    def test_a_timed_upload_reports_every_phase_in_order(self):
        # The start-up and IPC bench reads these lines to split a large call into its phases.
        s = self.make_shell(env={"OSTRELIN_TEST_IPC_TIMING": "1"}).start()
        s.wait_loaded()
        path = s.js_ok("return await window.ostrelinVexo.saveFileCopy('tindrase-svar.docx',"
                       " Array.from({length: 4096}, (_, i) => i % 256));")
        self.assertEqual(os.path.getsize(path), 4096)
        phases = [l.split()[1] for l in s.output().splitlines() if l.startswith("[ipc-timing] ")]
        expected = ["upload-begin", "upload-read", "upload-stored", "message", "message-read", "envelope",
                    "command-begin", "command-end", "reply"]
        self.assertIn("upload-begin", phases)
        start = phases.index("upload-begin")
        self.assertEqual(phases[start:start + len(expected)], expected, phases)


if __name__ == "__main__":
    unittest.main(verbosity=2)
