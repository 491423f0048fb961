"""Runs the real shell binary against a local stand-in of the student web application."""
import http.server
import json
import os
import shutil
import signal
import socket
import socketserver
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
WWW = os.path.join(HERE, "www")
SHELL_BIN = os.environ.get("OSTRELIN_SHELL_BIN", "")
ARTIFACTS = os.environ.get("OSTRELIN_E2E_ARTIFACTS", os.path.join(tempfile.gettempdir(), "ostrelin-e2e"))


class _Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        # A page that goes away while it is answered (a cancelled download) is no fault of the test's.
        if isinstance(sys.exc_info()[1], (BrokenPipeError, ConnectionResetError)):
            return
        super().handle_error(request, client_address)


class _Actions:
    """Snippets waiting for the stand-in page. Only the page loaded last gets one: a
    page that navigated away may still have a request for the next snippet open."""

    def __init__(self, cv):
        self.cv = cv
        self.items = []
        self.current_load = None
        # Snippets for the pages of other windows, by the channel name each page polls with ("win-<name>").
        self.channels = {}

    def put(self, action, channel=None):
        with self.cv:
            (self.channels.setdefault(channel, []) if channel else self.items).append(action)
            self.cv.notify_all()

    def take(self, load, timeout):
        deadline = time.time() + timeout
        with self.cv:
            while True:
                if load is not None and load.startswith("win-"):
                    queue = self.channels.get(load)
                    if queue:
                        return queue.pop(0)
                elif load is not None and load != self.current_load:
                    return None
                elif self.items:
                    return self.items.pop(0)
                left = deadline - time.time()
                if left <= 0:
                    return None
                self.cv.wait(left)


class StandIn:
    """HTTP server for the stand-in student page and its control channel."""

    def __init__(self):
        self.results_cv = threading.Condition()
        self.actions = _Actions(self.results_cv)
        self.results = {}
        self.loads = []
        self.next_id = 1
        outer = self

        class Handler(http.server.SimpleHTTPRequestHandler):
            def __init__(self, *a, **kw):
                super().__init__(*a, directory=WWW, **kw)

            def log_message(self, *a):
                pass

            tls_host = None  # set on the handler of a tunnel the proxy opened

            def parse_request(self):
                if not super().parse_request():
                    return False
                # As a proxy: "GET http://host/path" names the host in the address.
                u = urllib.parse.urlsplit(self.path)
                self.request_host = self.tls_host or (self.headers.get("Host", "").split(":")[0])
                if u.scheme in ("http", "https") and u.netloc:
                    self.request_host = u.hostname or ""
                    self.path = urllib.parse.urlunsplit(("", "", u.path or "/", u.query, ""))
                return True

            def do_CONNECT(self):
                # A tunnel for https: the stand-in itself answers inside it, with its own certificate.
                host = self.path.split(":")[0]
                self.send_response(200, "Connection established")
                self.end_headers()
                self.wfile.flush()
                try:
                    tls = outer.tls_context().wrap_socket(self.connection, server_side=True)
                except (ssl.SSLError, OSError):
                    self.close_connection = True
                    return
                inner = type("TunnelHandler", (Handler,), {"tls_host": host})
                try:
                    inner(tls, self.client_address, self.server)
                except (ssl.SSLError, OSError):
                    pass
                self.close_connection = True

            def do_GET(self):
                u = urllib.parse.urlparse(self.path)
                page = outer.pages.get((getattr(self, "request_host", ""), u.path))
                if page is not None:
                    with outer.results_cv:
                        outer.requests.append(self.request_host + self.path)
                    return self._send(200, "text/html; charset=utf-8", page.encode())
                if u.path == "/ctl/next":
                    action = outer.actions.take(dict(urllib.parse.parse_qsl(u.query)).get("load"), 1.0)
                    if action is None:
                        self.send_response(204)
                        self.end_headers()
                        return
                    return self._json(action)
                if u.path == "/ctl/loaded":
                    with outer.results_cv:
                        report = dict(urllib.parse.parse_qsl(u.query))
                        report["_host"] = self.headers.get("Host", "")
                        outer.loads.append(report)
                        if "id" in report and "bridge" in report:
                            outer.actions.current_load = report["id"]
                        outer.results_cv.notify_all()
                    return self._json({})
                with outer.results_cv:
                    outer.requests.append(self.path)
                # Answers that bring no document, after `delay` seconds when the query asks:
                # the built-in paths, and any path (with its query) a test lists in `odd`.
                query = dict(urllib.parse.parse_qsl(u.query))
                kind = {"/download.bin": "attachment", "/nocontent": "204", "/drop": "drop"}.get(u.path)
                delay = float(query.get("delay", 0))
                if self.path in outer.odd:
                    delay, kind = outer.odd[self.path]
                if kind:
                    time.sleep(delay)
                    return self._odd(kind)
                return super().do_GET()

            def do_POST(self):
                n = int(self.headers.get("Content-Length", "0"))
                body = json.loads(self.rfile.read(n) or b"{}")
                with outer.results_cv:
                    outer.results[body.get("id")] = body
                    outer.results_cv.notify_all()
                self._json({})

            def _odd(self, kind):
                if kind.startswith("redirect "):
                    self.send_response(302)
                    self.send_header("Location", kind.split(" ", 1)[1])
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                if kind == "attachment":
                    # A file the browser is told to save, not show.
                    return self._send(200, "application/octet-stream", b"x" * 64,
                                      {"Content-Disposition": "attachment; filename=x.bin"})
                if kind == "204":
                    # An answer with no document: the page that asked stays.
                    self.send_response(204)
                    self.end_headers()
                    return
                # The connection goes away before any answer.
                self.close_connection = True
                try:
                    self.connection.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

            def _json(self, obj):
                self._send(200, "application/json", json.dumps(obj).encode())

            def _send(self, code, ctype, data, headers=None):
                self.send_response(code)
                self.send_header("Content-Type", ctype)
                self.send_header("Cache-Control", "no-store")
                self.send_header("Content-Length", str(len(data)))
                for k, v in (headers or {}).items():
                    self.send_header(k, v)
                self.end_headers()
                self.wfile.write(data)

        self.requests = []
        # Pages served for a host and path (through the proxy), before the files of www/.
        self.pages = {}
        # Requests (path with query) answered with no document of their own:
        # (delay in seconds, "drop" | "204" | "attachment" | "redirect <url>").
        self.odd = {}
        self._tls = None
        self.server = _Server(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.origin = "http://127.0.0.1:%d" % self.port
        # The same pages and control channel on another loopback address: an
        # origin that is neither the production nor the staging one.
        self.foreign = _Server(("127.0.0.2", 0), Handler)
        self.foreign_origin = "http://127.0.0.2:%d" % self.foreign.server_address[1]
        for srv in (self.server, self.foreign):
            threading.Thread(target=srv.serve_forever, daemon=True).start()

    def tls_context(self):
        with self.results_cv:
            if self._tls is None:
                d = tempfile.mkdtemp(prefix="ostrelin-tls-")
                cert, key = os.path.join(d, "cert.pem"), os.path.join(d, "key.pem")
                subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                                "-days", "2", "-subj", "/CN=stand-in"], check=True, capture_output=True, timeout=60)
                ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
                ctx.load_cert_chain(cert, key)
                self._tls = ctx
            return self._tls

    def requested(self, path_prefix):
        with self.results_cv:
            return [p for p in self.requests if p.startswith(path_prefix)]

    def close(self):
        for srv in (self.server, self.foreign):
            srv.shutdown()
            srv.server_close()


class Shell:
    """One launch of the shell binary with a fresh home, under the current display."""

    def __init__(self, home=None, env=None, prod_origin=None, staging_origin=None, binary=None, args=(), proxied=False):
        """proxied: every web view's traffic goes through the stand-in, which then answers for
        every host name (https too, with its own certificate)."""
        self.standin = StandIn()
        self.binary = binary or SHELL_BIN
        self.args = list(args)
        self.home = home or tempfile.mkdtemp(prefix="ostrelin-home-")
        self.own_home = home is None
        self.tmp = os.path.join(self.home, "tmp")
        os.makedirs(self.tmp, exist_ok=True)
        e = {k: v for k, v in os.environ.items() if not k.startswith("OSTRELIN_")}
        e.update({
            "HOME": self.home,
            "XDG_DATA_HOME": os.path.join(self.home, ".local", "share"),
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "XDG_CACHE_HOME": os.path.join(self.home, ".cache"),
            "TMPDIR": self.tmp,
            "OSTRELIN_DEBUG": "1",
            "OSTRELIN_TEST_PROD_ORIGIN": prod_origin or self.standin.origin,
            # The staging stand-in answers on "localhost", which names it as staging.
            "OSTRELIN_TEST_STAGING_ORIGIN": staging_origin or "http://localhost:%d" % self.standin.port,
            "OSTRELIN_TEST_STAGING_HOST": "localhost",
            # The release channels answer "nothing here" unless a test serves a manifest.
            "OSTRELIN_TEST_PROD_MANIFEST": self.standin.origin + "/updates/latest.json",
            "OSTRELIN_TEST_STAGING_MANIFEST": self.standin.origin + "/updates/latest.json",
            # No system folder for applications is writable, as for a pupil (tests run as root).
            "OSTRELIN_TEST_SYSTEM_APPS": os.path.join(self.home, "no-system-apps"),
            "NO_AT_BRIDGE": "1",
            # No session bus unless a test gives one: shells of tests running side by
            # side must not find each other as the one running instance.
            "DBUS_SESSION_BUS_ADDRESS": "disabled:",
            # A loaded machine may take over 5 s to show the stand-in page; only the tests of the
            # watchdog itself keep its real delay.
            "OSTRELIN_TEST_BOOT_WATCHDOG_MS": "30000",
        })
        if proxied:
            e["OSTRELIN_TEST_PROXY"] = self.standin.origin
        e.update(env or {})
        self.env = e
        self.lines = []
        self.times = []  # when each line arrived (time.monotonic())
        self.lines_cv = threading.Condition()
        self.proc = None
        self._reader = None

    @property
    def data_dir(self):
        return os.path.join(self.home, ".local", "share", "com.ostrelin.lumeravik")

    @property
    def config_dir(self):
        return os.path.join(self.home, ".config", "com.ostrelin.lumeravik")

    def start(self):
        self.proc = subprocess.Popen([self.binary] + self.args, env=self.env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     start_new_session=True)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        return self

    def _read(self):
        for raw in self.proc.stdout:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            with self.lines_cv:
                self.lines.append(line)
                self.times.append(time.monotonic())
                self.lines_cv.notify_all()
        with self.lines_cv:
            self.lines_cv.notify_all()

    def output(self):
        with self.lines_cv:
            return "\n".join(self.lines)

    def wait_line(self, text, timeout=20.0, start=0):
        """Waits for a log line containing text; returns its index."""
        deadline = time.time() + timeout
        with self.lines_cv:
            while True:
                for i in range(start, len(self.lines)):
                    if text in self.lines[i]:
                        return i
                left = deadline - time.time()
                if left <= 0:
                    raise AssertionError("no log line with %r within %.0fs; output:\n%s" % (text, timeout, "\n".join(self.lines)))
                self.lines_cv.wait(min(left, 0.5))

    def has_line(self, text):
        with self.lines_cv:
            return any(text in l for l in self.lines)

    def count_lines(self, text):
        with self.lines_cv:
            return sum(1 for l in self.lines if text in l)

    def wait_loaded(self, count=1, timeout=20.0):
        """Waits for the `count`th load of the student stand-in page (wherever it is served) and returns its
        report. Other pages report to /ctl/loaded too (a dictionary's page loads by itself once the student
        page has), so only the student page's own reports count."""
        deadline = time.time() + timeout
        cv = self.standin.results_cv
        with cv:
            while True:
                loads = [l for l in self.standin.loads if "id" in l and "bridge" in l]
                if len(loads) >= count:
                    return loads[count - 1]
                left = deadline - time.time()
                if left <= 0:
                    raise AssertionError("student page did not load %d time(s); output:\n%s" % (count, self.output()))
                cv.wait(min(left, 0.5))

    def wait_report(self, key, pred=lambda v: True, count=1, timeout=20.0):
        """Waits until `count` reports to /ctl/loaded carry `key` (with a value pred accepts); returns their values."""
        deadline = time.time() + timeout
        cv = self.standin.results_cv
        with cv:
            while True:
                vals = [l[key] for l in self.standin.loads if key in l and pred(l[key])]
                if len(vals) >= count:
                    return vals
                left = deadline - time.time()
                if left <= 0:
                    raise AssertionError("only %d report(s) of %r; output:\n%s" % (len(vals), key, self.output()))
                cv.wait(min(left, 0.5))

    def js(self, code, timeout=30.0, channel=None):
        """Runs an async snippet in the stand-in student page, or in the page of another window
        that polls "win-<channel>" (www/probe.html); returns (ok, value or error)."""
        aid = self.standin.next_id
        self.standin.next_id += 1
        self.standin.actions.put({"id": aid, "code": code}, channel=channel and "win-" + channel)
        deadline = time.time() + timeout
        cv = self.standin.results_cv
        with cv:
            while aid not in self.standin.results:
                left = deadline - time.time()
                if left <= 0:
                    raise AssertionError("snippet %d in %s got no result; output:\n%s"
                                         % (aid, channel or "the student page", self.output()))
                cv.wait(min(left, 0.5))
            r = self.standin.results.pop(aid)
        return (True, r.get("value")) if r.get("ok") else (False, r.get("error"))

    def js_in(self, channel, code, timeout=30.0):
        ok, v = self.js(code, timeout, channel)
        if not ok:
            raise AssertionError("snippet in %s failed: %s\noutput:\n%s" % (channel, v, self.output()))
        return v

    def js_ok(self, code, timeout=30.0):
        ok, v = self.js(code, timeout)
        if not ok:
            raise AssertionError("snippet failed: %s\noutput:\n%s" % (v, self.output()))
        return v

    def wait_exit(self, timeout=15.0):
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def signal(self, sig):
        self.proc.send_signal(sig)

    def stop(self):
        if self.proc:
            # The whole group: WebKit's helper processes go with the shell.
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.proc.wait(timeout=10)
            if self._reader:
                self._reader.join(timeout=5)
            self.proc.stdout.close()
            self.proc = None
        if self.standin:
            self.standin.close()
            self.standin = None

    def cleanup(self):
        self.stop()
        if self.own_home:
            shutil.rmtree(self.home, ignore_errors=True)


def xdotool(*args):
    return subprocess.run(["xdotool", *args], check=False, capture_output=True, timeout=10)


def shell_windows(shell):
    """The X window ids the shell's process owns (by _NET_WM_PID), sorted."""
    out = subprocess.run(["xdotool", "search", "--pid", str(shell.proc.pid)], capture_output=True, text=True, timeout=10)
    return sorted(out.stdout.split())


def click_middle(title):
    """A real pointer click (a user gesture) in the middle of the window titled `title`."""
    out = subprocess.run(["xdotool", "search", "--name", "^%s$" % title], capture_output=True, text=True, timeout=10)
    wid = out.stdout.split()[0]
    xdotool("mousemove", "--window", wid, "300", "300")
    xdotool("click", "1")


def wm_state(title):
    """What the window manager says of the window titled `title`: its _NET_WM_STATE atoms,
    and "ALL_DESKTOPS" when its _NET_WM_DESKTOP is every desktop (how openbox keeps a sticky window)."""
    out = subprocess.run(["xdotool", "search", "--name", "^%s$" % title], capture_output=True, text=True, timeout=10)
    ids = out.stdout.split()
    if not ids:
        raise AssertionError("no window titled %r" % title)
    prop = subprocess.run(["xprop", "-id", ids[0], "_NET_WM_STATE", "_NET_WM_DESKTOP"], capture_output=True,
                          text=True, timeout=10).stdout
    state = set()
    for line in prop.splitlines():
        name, _, value = line.partition("=")
        if name.startswith("_NET_WM_STATE"):
            state |= set(a.strip() for a in value.split(",") if a.strip())
        elif name.startswith("_NET_WM_DESKTOP") and value.strip() == "4294967295":
            state.add("ALL_DESKTOPS")
    return state


def window_manager_name():
    """The name the running window manager gives itself (_NET_SUPPORTING_WM_CHECK), or None."""
    out = subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], capture_output=True, text=True, timeout=10)
    if "window id" not in out.stdout:
        return None
    wid = out.stdout.rsplit(" ", 1)[-1].strip()
    name = subprocess.run(["xprop", "-id", wid, "_NET_WM_NAME"], capture_output=True, text=True, timeout=10)
    return name.stdout.split("=", 1)[1].strip().strip('"') if "=" in name.stdout else None


def start_window_manager(command):
    """Starts the window manager and waits until it has taken the screen."""
    wm = subprocess.Popen(list(command), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and wm.poll() is None and window_manager_name() is None:
        time.sleep(0.1)
    time.sleep(0.5)
    return wm


def screenshot(name):
    os.makedirs(ARTIFACTS, exist_ok=True)
    path = os.path.join(ARTIFACTS, name + ".png")
    subprocess.run(["import", "-window", "root", path], check=False, capture_output=True, timeout=20)
    return path


class ShellTest(unittest.TestCase):
    """Base: each test gets a fresh shell (not started) in self.shell."""

    wm = None
    # The window manager the class runs under; a class may name another.
    wm_command = ("openbox",)

    @classmethod
    def setUpClass(cls):
        if not SHELL_BIN or not os.path.exists(SHELL_BIN):
            raise unittest.SkipTest("OSTRELIN_SHELL_BIN not set")
        # A window manager gives focus and keep-above their meaning.
        if os.environ.get("DISPLAY"):
            if not shutil.which(cls.wm_command[0]):
                if cls.wm_command[0] != "openbox":
                    raise unittest.SkipTest("%s not installed" % cls.wm_command[0])
                return
            cls.wm = start_window_manager(cls.wm_command)

    @classmethod
    def tearDownClass(cls):
        if cls.wm:
            cls.wm.terminate()
            cls.wm.wait(timeout=5)

    def make_shell(self, **kw):
        s = Shell(**kw)
        self.addCleanup(s.cleanup)
        return s

    def session_bus(self):
        """A session bus of this test's own, so that shells find each other only here."""
        p = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.addCleanup(p.stdout.close)
        self.addCleanup(p.wait, 5)
        self.addCleanup(p.kill)
        return p.stdout.readline().strip()

    def second_launch(self, first, *args, binary=None):
        """Another launch in the first one's session: it must end by itself, quickly."""
        return subprocess.run([binary or first.binary, *args], env=first.env, capture_output=True, text=True,
                              timeout=60)


def request_close(title):
    """Asks the window titled `title` to close the way a window manager's close button does (WM_DELETE_WINDOW)."""
    import ctypes
    import ctypes.util

    out = subprocess.run(["xdotool", "search", "--name", "^%s$" % title], capture_output=True, text=True, timeout=10)
    ids = [int(x) for x in out.stdout.split()]
    if not ids:
        raise AssertionError("no window titled %r" % title)
    x11 = ctypes.cdll.LoadLibrary(ctypes.util.find_library("X11"))
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                    ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("data", ctypes.c_long * 5), ("pad", ctypes.c_long * 12)]

    dpy = x11.XOpenDisplay(None)
    try:
        protocols = x11.XInternAtom(dpy, b"WM_PROTOCOLS", 0)
        delete = x11.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
        for wid in ids:
            ev = ClientMessage()
            ev.type = 33  # ClientMessage
            ev.window = wid
            ev.message_type = protocols
            ev.format = 32
            ev.data[0] = delete
            ev.data[1] = 0  # CurrentTime
            x11.XSendEvent(dpy, wid, 0, 0, ctypes.byref(ev))
        x11.XFlush(dpy)
    finally:
        x11.XCloseDisplay(dpy)
