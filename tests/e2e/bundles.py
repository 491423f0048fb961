"""Bundles of the shell on disk, update packages signed by the minisign tool, and a stand-in release server."""
import http.server
import io
import json
import os
import platform
import plistlib
import shutil
import socketserver
import stat
import subprocess
import tarfile
import threading
import time
import urllib.parse

from harness import SHELL_BIN

BUNDLE = "Ostrelin - lumeravik.app"
EXE = "ostrelin-lumeravik"
SHELL_LIBRARY = "libostrelin-lumeravik-shell.so"


def make_bundle(folder, version, runs=True):
    """A bundle of the shell in `folder`, calling itself `version`; answers the path of its binary.
    runs=False: a small script stands in for the shell, for packages that are refused before they run."""
    bundle = os.path.join(folder, BUNDLE)
    macos = os.path.join(bundle, "Contents", "MacOS")
    os.makedirs(macos, exist_ok=True)
    binary = os.path.join(macos, EXE)
    if runs:
        shutil.copy2(SHELL_BIN, binary)
        # The program loads the shell from the library beside it.
        shutil.copy2(os.path.join(os.path.dirname(SHELL_BIN), SHELL_LIBRARY), macos)
    else:
        with open(binary, "w") as f:
            f.write("#!/bin/sh\necho 'not the shell'\n")
        os.chmod(binary, 0o755)
    with open(os.path.join(bundle, "Contents", "Info.plist"), "wb") as f:
        plistlib.dump({"CFBundleName": "Ostrelin - lumeravik", "CFBundleIdentifier": "com.ostrelin.lumeravik",
                       "CFBundleShortVersionString": version, "CFBundleExecutable": EXE}, f)
    return binary


def modes_of(bundle):
    """{path inside the bundle ("" for the bundle): permission bits} of everything but links."""
    out = {"": os.lstat(bundle).st_mode & 0o7777}
    for root, dirs, files in os.walk(bundle):
        for n in dirs + files:
            p = os.path.join(root, n)
            st = os.lstat(p)
            if not stat.S_ISLNK(st.st_mode):
                out[os.path.relpath(p, bundle)] = st.st_mode & 0o7777
    return out


def bundle_version(bundle):
    with open(os.path.join(bundle, "Contents", "Info.plist"), "rb") as f:
        return plistlib.load(f)["CFBundleShortVersionString"]


class _Zeros(io.RawIOBase):
    def readable(self):
        return True

    def readinto(self, b):
        b[:] = bytes(len(b))
        return len(b)


def make_package(workdir, version, name="package.tar.gz", runs=True, modes=None, extra=(), only=None):
    """A gzip-compressed tar of a bundle of `version`, as the release script makes it (quickest compression:
    tests need speed).
    modes: {path inside the bundle ("" for the bundle itself, "*" for every other folder): mode}, as a careless or
    hostile packing leaves them. extra: more entries, each (path inside the bundle, "link", target) or
    (path inside the bundle, "zeros", size). only: the package holds just these entries, not the bundle."""
    src = os.path.join(workdir, "pkg-" + version)
    make_bundle(src, version, runs=runs)
    out = os.path.join(workdir, name)
    modes = modes or {}

    def packed(info):
        inside = info.name[len(BUNDLE) + 1:]
        if inside in modes:
            info.mode = modes[inside]
        elif info.isdir() and "*" in modes:
            info.mode = modes["*"]
        return info

    def entry(path, kind, arg):
        info = tarfile.TarInfo(BUNDLE + ("/" + path if path else ""))
        if kind == "link":
            info.type, info.linkname = tarfile.SYMTYPE, arg
            return info, None
        info.size, info.mode = arg, 0o644
        return info, io.BufferedReader(_Zeros())

    with tarfile.open(out, "w:gz", compresslevel=1) as t:
        if only is None:
            t.add(os.path.join(src, BUNDLE), arcname=BUNDLE, filter=packed)
        for e in extra if only is None else only:
            t.addfile(*entry(*e))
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
    """Serves a manifest and packages by path; a route may stall after some bytes, never answer, trickle
    (chunk, delay) or repeat its body without end (endless). `sent` counts the body bytes sent per path."""

    def __init__(self):
        self.routes = {}
        self.sent = {}
        self.lock = threading.Lock()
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
                endless = route.get("endless")
                self.send_response(200)
                if endless:
                    self.send_header("Connection", "close")
                else:
                    self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                stall_after = route.get("stall_after")
                chunk = route.get("chunk", 1 << 16)
                sent = 0
                try:
                    while sent < len(body) or endless:
                        if stall_after is not None and sent >= stall_after:
                            outer.stop_event.wait(120)
                            return
                        at = sent % len(body)
                        piece = body[at:at + chunk]
                        self.wfile.write(piece)
                        self.wfile.flush()
                        sent += len(piece)
                        with outer.lock:
                            outer.sent[path] = outer.sent.get(path, 0) + len(piece)
                        if route.get("delay"):
                            time.sleep(route["delay"])
                        if outer.stop_event.is_set():
                            return
                except (BrokenPipeError, ConnectionResetError):
                    pass

        self.server = _Server(("127.0.0.1", 0), Handler)
        self.origin = "http://127.0.0.1:%d" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def serve_file(self, path, filename, **opts):
        with open(filename, "rb") as f:
            self.routes[path] = dict(body=f.read(), **opts)

    def serve_bytes(self, path, data, **opts):
        self.routes[path] = dict(body=data, **opts)

    def serve_manifest(self, version, package_path, signature, path="/updates/latest.json"):
        manifest = {"version": version, "pub_date": "2025-01-20T09:00:00Z", "notes": "Test release",
                    "platforms": {platform_key(): {"url": self.origin + package_path, "signature": signature}}}
        self.routes[path] = {"body": json.dumps(manifest).encode()}

    def close(self):
        self.stop_event.set()
        self.server.shutdown()
        self.server.server_close()
