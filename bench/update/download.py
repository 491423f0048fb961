#!/usr/bin/env python3
"""Download throughput of the update facility beside curl on the same file.

Makes a package of --mib MiB of random bytes, signs it with a key the minisign tool makes
for the run, serves it from a local HTTP server (sendfile, so the server is not the limit),
and fetches it --runs times with each client, interleaved, each into a file on the same disk:

  facility   update_download_bench: the update facility's download with progress for every
             chunk and the minisign signature checked as the bytes arrive (BLAKE2b-512), timed
             by the program from the start of the download to the checked signature
  curl       curl -s -o FILE URL, timed by curl itself (%{time_total})

Prints the median throughput of each and the ratio facility/curl (goal: at least 0.9), and
beside them the speed of BLAKE2b-512 alone on this machine: a download whose signature is
checked as it arrives cannot be faster than that. --baseline PATH adds another build of
update_download_bench (say of an earlier commit) to the same interleaved runs, shown with
its own ratio to curl.
Standard library only; needs curl and minisign.
"""
import argparse
import http.server
import json
import os
import shutil
import socketserver
import statistics
import subprocess
import sys
import tempfile
import threading


class _Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def serve(path):
    size = os.path.getsize(path)

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Length", str(size))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.flush()
            with open(path, "rb") as f:
                try:
                    self.connection.sendfile(f)
                except (BrokenPipeError, ConnectionResetError):
                    pass

    server = _Server(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, "http://127.0.0.1:%d/package.tar" % server.server_address[1]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bench", required=True, help="the update_download_bench binary")
    ap.add_argument("--mib", type=int, default=100)
    ap.add_argument("--runs", type=int, default=7)
    ap.add_argument("--baseline", help="another update_download_bench binary, run beside the first")
    ap.add_argument("--sodium-init", action="store_true",
                    help="also run the facility with libsodium initialised, as in the shell (another BLAKE2b code)")
    ap.add_argument("--json", help="write every run's numbers here")
    args = ap.parse_args()

    work = tempfile.mkdtemp(prefix="ostrelin-download-bench-")
    try:
        package = os.path.join(work, "package.tar")
        with open(package, "wb") as f:
            for _ in range(args.mib):
                f.write(os.urandom(1 << 20))
        key, pub = os.path.join(work, "k.key"), os.path.join(work, "k.pub")
        subprocess.run(["minisign", "-G", "-W", "-p", pub, "-s", key], check=True, capture_output=True)
        subprocess.run(["minisign", "-S", "-s", key, "-m", package, "-t", "version:9.9.9"], check=True,
                       capture_output=True)
        with open(pub) as f:
            pub_line = f.read().splitlines()[1]
        server, url = serve(package)
        out = os.path.join(work, "out")
        size = os.path.getsize(package)
        runs = {"facility": [], "curl": [], "hash": []}
        clients = ["facility", "curl"]
        if args.baseline:
            runs["baseline"] = []
            clients.append("baseline")
        if args.sodium_init:
            runs["facility+init"] = []
            runs["hash+init"] = []
            clients.append("facility+init")
        for i in range(args.runs):
            for who in clients[i % len(clients):] + clients[:i % len(clients)]:
                if os.path.exists(out):
                    os.remove(out)
                # Each timed by itself from the start of the transfer to its end (for the facility:
                # until the signature is checked), so that loading the programs counts for neither.
                if who in ("facility", "baseline", "facility+init"):
                    binary = args.baseline if who == "baseline" else args.bench
                    init = ["--sodium-init"] if who == "facility+init" else []
                    r = subprocess.run([binary] + init + ["--url", url, "--signature", package + ".minisig", "--pubkey",
                                                          pub_line, "--out", out, "--version", "9.9.9"],
                                       capture_output=True, text=True, timeout=300)
                    res = json.loads(r.stdout)
                    if not res["ok"]:
                        sys.exit("facility download failed: " + res["error"])
                    secs = res["seconds"]
                else:
                    r = subprocess.run(["curl", "-s", "-o", out, "-w", "%{time_total}", url], check=True,
                                       capture_output=True, text=True, timeout=300)
                    secs = float(r.stdout)
                if os.path.getsize(out) != size:
                    sys.exit("%s wrote %d bytes, not %d" % (who, os.path.getsize(out), size))
                runs[who].append(size / (1 << 20) / secs)
            r = subprocess.run([args.bench, "--hash-only", package], capture_output=True, text=True, timeout=300)
            runs["hash"].append(size / (1 << 20) / json.loads(r.stdout)["seconds"])
            if args.sodium_init:
                r = subprocess.run([args.bench, "--sodium-init", "--hash-only", package], capture_output=True,
                                   text=True, timeout=300)
                runs["hash+init"].append(size / (1 << 20) / json.loads(r.stdout)["seconds"])
        server.shutdown()
        fac, cur = statistics.median(runs["facility"]), statistics.median(runs["curl"])
        print("download of %d MiB from a local server, median of %d runs (MiB/s)" % (args.mib, args.runs))
        print("  facility (progress + streamed signature check): %8.1f" % fac)
        print("  curl -s -o FILE:                                %8.1f" % cur)
        print("  ratio facility/curl:                            %8.3f  (goal >= 0.9)" % (fac / cur))
        if args.baseline:
            base = statistics.median(runs["baseline"])
            print("  baseline build of the facility:                 %8.1f" % base)
            print("  ratio baseline/curl:                            %8.3f" % (base / cur))
        print("  BLAKE2b-512 alone, from memory (the ceiling):   %8.1f" % statistics.median(runs["hash"]))
        if args.sodium_init:
            ini = statistics.median(runs["facility+init"])
            print("  facility, libsodium initialised as in the shell: %7.1f" % ini)
            print("  ratio of that to curl:                          %8.3f" % (ini / cur))
            print("  BLAKE2b-512 alone, libsodium initialised:       %8.1f" % statistics.median(runs["hash+init"]))
        if args.json:
            with open(args.json, "w") as f:
                json.dump(runs, f, indent=1)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
