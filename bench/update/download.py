#!/usr/bin/env python3
"""Download throughput of the update facility beside curl on the same file.

Makes a package of --mib MiB of random bytes behind a gzip header (the facility stops a
body that does not begin as a package; nothing here unpacks it), signs it with a key the
minisign tool makes for the run, serves it from a local HTTP server (sendfile, so the server
is not the limit), and fetches it --runs times with each client, interleaved, each into a
file on the same disk:

  facility   update_download_bench: the update facility's download with progress for every
             chunk and the minisign signature checked (BLAKE2b-512) as the bytes arrive, on a
             second thread, libsodium initialised as the shell does at start (that picks the
             BLAKE2b code the shell runs); timed by the program from the start of the download
             to the checked signature
  curl       curl -s -o FILE URL, timed by curl itself (%{time_total})

Prints the median throughput of each, the ratio of the medians facility/curl and the median
and range of the ratio within each round (goal: at least 0.9), the load average before and
after, and the speed of BLAKE2b-512 alone on this machine: a download whose signature is
checked as it arrives cannot be faster than that on one core. It also prints the CPU time
(user and system) each program spent per download, and curl's over the facility's: where
other sessions keep every core busy, the kernel gives this session a share of the CPU
whatever its number of threads, and no download that hashes every byte can get closer to
curl than that. --load N runs N busy loops beside the runs, in this session: a loaded
machine on demand, where the facility's two threads each get a share. --baseline PATH adds
another build of update_download_bench (say of an earlier commit) to the same interleaved
runs, shown with its own ratios to curl. --portable-hash adds the facility without
libsodium initialised (its portable BLAKE2b code, which the shell does not run).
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


def run_measured(cmd):
    """Runs a program to its end: its standard output and the CPU seconds (user and system) it used."""
    p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    stdout = p.stdout.read()
    p.stdout.close()
    _, status, usage = os.wait4(p.pid, 0)
    p.returncode = os.waitstatus_to_exitcode(status)  # reaped here, so that its usage can be read
    if cmd[0] == "curl" and p.returncode != 0:
        sys.exit("curl failed with %d" % p.returncode)
    return stdout, usage.ru_utime + usage.ru_stime


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bench", required=True, help="the update_download_bench binary")
    ap.add_argument("--mib", type=int, default=100)
    ap.add_argument("--runs", type=int, default=7)
    ap.add_argument("--baseline", help="another update_download_bench binary, run beside the first")
    ap.add_argument("--portable-hash", action="store_true",
                    help="also run the facility without libsodium initialised (the portable BLAKE2b code)")
    ap.add_argument("--load", type=int, default=0, help="busy loops to run beside the runs")
    ap.add_argument("--json", help="write every run's numbers here")
    args = ap.parse_args()

    work = tempfile.mkdtemp(prefix="ostrelin-download-bench-")
    spinners = []
    try:
        package = os.path.join(work, "package.tar.gz")
        with open(package, "wb") as f:
            f.write(b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03")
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
        if args.portable_hash:
            runs["facility-portable"] = []
            runs["hash-portable"] = []
            clients.append("facility-portable")
        cpu = {who: [] for who in clients}
        spinners += [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(args.load)]
        load_before = os.getloadavg()
        for i in range(args.runs):
            for who in clients[i % len(clients):] + clients[:i % len(clients)]:
                if os.path.exists(out):
                    os.remove(out)
                # Each timed by itself from the start of the transfer to its end (for the facility:
                # until the signature is checked), so that loading the programs counts for neither.
                if who in ("facility", "baseline", "facility-portable"):
                    binary = args.baseline if who == "baseline" else args.bench
                    init = [] if who == "facility-portable" else ["--sodium-init"]
                    stdout, cpu_s = run_measured([binary] + init + ["--url", url, "--signature",
                                                                    package + ".minisig", "--pubkey", pub_line,
                                                                    "--out", out, "--version", "9.9.9"])
                    res = json.loads(stdout)
                    if not res["ok"]:
                        sys.exit("facility download failed: " + res["error"])
                    secs = res["seconds"]
                else:
                    stdout, cpu_s = run_measured(["curl", "-s", "-o", out, "-w", "%{time_total}", url])
                    secs = float(stdout)
                if os.path.getsize(out) != size:
                    sys.exit("%s wrote %d bytes, not %d" % (who, os.path.getsize(out), size))
                runs[who].append(size / (1 << 20) / secs)
                cpu[who].append(cpu_s)
            r = subprocess.run([args.bench, "--sodium-init", "--hash-only", package], capture_output=True, text=True,
                               timeout=300)
            runs["hash"].append(size / (1 << 20) / json.loads(r.stdout)["seconds"])
            if args.portable_hash:
                r = subprocess.run([args.bench, "--hash-only", package], capture_output=True, text=True, timeout=300)
                runs["hash-portable"].append(size / (1 << 20) / json.loads(r.stdout)["seconds"])
        load_after = os.getloadavg()
        server.shutdown()
        fac, cur = statistics.median(runs["facility"]), statistics.median(runs["curl"])

        def paired(who):
            """Median, lowest and highest of who/curl within each round."""
            r = [a / b for a, b in zip(runs[who], runs["curl"])]
            return statistics.median(r), min(r), max(r)

        print("download of %d MiB from a local server, median of %d interleaved runs (MiB/s), %d cores" %
              (args.mib, args.runs, os.cpu_count()))
        print("  load average (1, 5, 15 min) before: %.1f %.1f %.1f, after: %.1f %.1f %.1f%s" %
              (load_before + load_after + (", with %d busy loops of this run" % args.load if args.load else "",)))
        print("  facility (progress + signature check):          %8.1f" % fac)
        print("  curl -s -o FILE:                                %8.1f" % cur)
        print("  ratio of the medians facility/curl:             %8.3f  (goal >= 0.9)" % (fac / cur))
        print("  ratio within a round, median (lowest-highest):  %8.3f  (%.3f-%.3f)" % paired("facility"))
        if args.baseline:
            base = statistics.median(runs["baseline"])
            print("  baseline build of the facility:                 %8.1f" % base)
            print("  ratio of the medians baseline/curl:             %8.3f" % (base / cur))
            print("  ratio within a round, median (lowest-highest):  %8.3f  (%.3f-%.3f)" % paired("baseline"))
        print("  BLAKE2b-512 alone, from memory (one core):      %8.1f" % statistics.median(runs["hash"]))
        print("  CPU s per download (whole process), median:     facility %.3f, curl %.3f%s" % (
            statistics.median(cpu["facility"]), statistics.median(cpu["curl"]),
            ", baseline %.3f" % statistics.median(cpu["baseline"]) if args.baseline else ""))
        print("  curl's CPU over the facility's (the most it can reach on one share of the CPU): %.3f" %
              (statistics.median(cpu["curl"]) / statistics.median(cpu["facility"])))
        if args.portable_hash:
            port = statistics.median(runs["facility-portable"])
            print("  facility, portable BLAKE2b (not the shell's):   %8.1f" % port)
            print("  ratio of that to curl:                          %8.3f" % (port / cur))
            print("  BLAKE2b-512 alone, portable code:               %8.1f" % statistics.median(runs["hash-portable"]))
        if args.json:
            with open(args.json, "w") as f:
                json.dump(runs, f, indent=1)
    finally:
        for p in spinners:
            p.kill()
            p.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
