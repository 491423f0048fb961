"""Bundles of the shell on disk, update packages signed by the minisign tool, and a stand-in release server."""
import http.server
import json
import os
import platform
import plistlib
import shutil
import socketserver
import subprocess
import tarfile
import threading
import time
import urllib.parse

from harness import SHELL_BIN

BUNDLE = "Ostrelin - lumeravik.app"
EXE = "ostrelin-lumeravik"


def make_bundle(folder, version):
    """A bundle of the shell in `folder`, calling itself `version`; answers the path of its binary."""
    bundle = os.path.join(folder, BUNDLE)
    macos = os.path.join(bundle, "Contents", "MacOS")
    os.makedirs(macos, exist_ok=True)
    binary = os.path.join(macos, EXE)
    shutil.copy2(SHELL_BIN, binary)
    with open(os.path.join(bundle, "Contents", "Info.plist"), "wb") as f:
        plistlib.dump({"CFBundleName": "Ostrelin - lumeravik", "CFBundleIdentifier": "com.ostrelin.lumeravik",
                       "CFBundleShortVersionString": version, "CFBundleExecutable": EXE}, f)
    return binary


def bundle_version(bundle):
    with open(os.path.join(bundle, "Contents", "Info.plist"), "rb") as f:
        return plistlib.load(f)["CFBundleShortVersionString"]


def make_package(workdir, version, name="package.tar"):
    """A tar of a bundle of `version`, as the release script makes it (left uncompressed: tests need speed)."""
    src = os.path.join(workdir, "pkg-" + version)
    make_bundle(src, version)
    out = os.path.join(workdir, name)
    with tarfile.open(out, "w") as t:
        t.add(os.path.join(src, BUNDLE), arcname=BUNDLE)
    shutil.rmtree(src)
    return out


class Keys:
    """A minisign key pair made for the test by the minisign tool, without a password."""

    def __init__(self, workdir, name="test"):
        self.secret = os.path.join(workdir, name + ".key")
        pub = os.path.join(workdir, name + ".pub")
        subprocess.run(["minisign", "-G", "-W", "-p", pub, "-s", self.secret], check=True, capture_output=True,
                       timeout=30)
        with open(pub) as f:
            self.pub_line = f.read().splitlines()[1]

    def sign(self, path, version):
        sig = path + ".minisig"
        if os.path.exists(sig):
            os.remove(sig)
        subprocess.run(["minisign", "-S", "-s", self.secret, "-m", path, "-x", sig, "-t",
                        "version:%s file:%s" % (version, os.path.basename(path))],
                       check=True, capture_output=True, timeout=60)
        with open(sig) as f:
            return f.read()


def platform_key():
    return "linux-" + platform.machine()


class _Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


class ReleaseServer:
    """Serves a manifest and packages by path; a route may stall after some bytes or never answer."""

    def __init__(self):
        self.routes = {}
        self.stop_event = threading.Event()
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *a):
                pass

            def do_GET(self):
                path = urllib.parse.urlparse(self.path).path
                route = outer.routes.get(path)
                if route is None:
                    self.send_response(404)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                if route.get("never_answer"):
                    outer.stop_event.wait(120)
                    return
                body = route["body"]
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                stall_after = route.get("stall_after")
                chunk = 1 << 16
                sent = 0
                try:
                    while sent < len(body):
                        if stall_after is not None and sent >= stall_after:
                            outer.stop_event.wait(120)
                            return
                        piece = body[sent:sent + chunk]
                        self.wfile.write(piece)
                        sent += len(piece)
                        if route.get("delay"):
                            time.sleep(route["delay"])
                except (BrokenPipeError, ConnectionResetError):
                    pass

        self.server = _Server(("127.0.0.1", 0), Handler)
        self.origin = "http://127.0.0.1:%d" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def serve_file(self, path, filename, **opts):
        with open(filename, "rb") as f:
            self.routes[path] = dict(body=f.read(), **opts)

    def serve_manifest(self, version, package_path, signature, path="/updates/latest.json"):
        manifest = {"version": version, "pub_date": "2025-01-20T09:00:00Z", "notes": "Test release",
                    "platforms": {platform_key(): {"url": self.origin + package_path, "signature": signature}}}
        self.routes[path] = {"body": json.dumps(manifest).encode()}

    def close(self):
        self.stop_event.set()
        self.server.shutdown()
        self.server.server_close()
