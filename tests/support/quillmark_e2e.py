"""Test harness for the built service: an install folder, a running process,
its console lines, and HTTPS clients that talk to it like a page does."""
import base64
import http.client
import json
import os
import re
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest

BUILD_DIR = os.environ.get("QUILLMARK_BUILD_DIR", "")
SOURCE_DIR = os.environ.get("QUILLMARK_SOURCE_DIR", "")
BINARY = os.path.join(BUILD_DIR, "VALTHERONQuillmark")
ADAPTER_DIR = os.path.join(BUILD_DIR, "adapters")
PORTS = (54722, 54822, 54922)
COPY_FOLDER = "/tmp/VALTHERONQuillmark"
ANSI = re.compile(r"\x1b\[[0-9;]*m")
STAMP = re.compile(r"^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\]")


def plain(line):
    """A console line without colours and without its time stamp."""
    return STAMP.sub("", ANSI.sub("", line))


def has_ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


def make_certificate(folder):
    subprocess.run([os.path.join(SOURCE_DIR, "tools", "make-cert.sh"), folder],
                   check=True, stdout=subprocess.DEVNULL)


class Service:
    """The executable copied into a temporary install folder, with a
    certificate, a key and adapters, started and watched."""

    def __init__(self, certificate=True, key=True, adapters=None, env=None, wrapper=None,
                 client_wrapper=None):
        self.folder = tempfile.mkdtemp(prefix="quillmark-e2e-")
        shutil.copy2(BINARY, os.path.join(self.folder, "VALTHERONQuillmark"))
        if certificate or key:
            make_certificate(self.folder)
        if not certificate:
            os.unlink(os.path.join(self.folder, "data.dat"))
        if not key:
            os.unlink(os.path.join(self.folder, "key.pem"))
        for relative, library in (adapters or {}).items():
            target = os.path.join(self.folder, relative)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            shutil.copy2(library, target)
        self.env = dict(os.environ)
        self.env.pop("QUILLMARK_KEY_FILE", None)
        self.env.update(env or {})
        self.wrapper = wrapper or []
        # The service refuses clients of other users: when it runs as another
        # user (wrapper), call() runs its clients through client_wrapper.
        self.client_wrapper = client_wrapper or []
        self.process = None
        self.lines = []
        self.lock = threading.Condition()

    @property
    def certificate(self):
        return os.path.join(self.folder, "data.dat")

    def start(self, wait_ready=True):
        self.process = subprocess.Popen(
            self.wrapper + [os.path.join(self.folder, "VALTHERONQuillmark")], cwd=self.folder,
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=self.env,
            stdin=subprocess.DEVNULL)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        if wait_ready:
            self.wait_for("initialization: ", timeout=30)
        return self

    def _read(self):
        try:
            for raw in self.process.stdout:
                text = raw.decode("utf-8", "replace").rstrip("\n")
                with self.lock:
                    self.lines.append(text)
                    self.lock.notify_all()
        except (ValueError, OSError):
            pass  # the pipe was closed by stop()

    def plain_lines(self):
        with self.lock:
            return [plain(l) for l in self.lines]

    def wait_for(self, fragment, timeout=15, start=0):
        """Waits for a console line holding fragment; returns its index."""
        deadline = time.time() + timeout
        with self.lock:
            while True:
                for i in range(start, len(self.lines)):
                    if fragment in plain(self.lines[i]):
                        return i
                left = deadline - time.time()
                if left <= 0:
                    raise AssertionError("no line with %r; got:\n%s" % (
                        fragment, "\n".join(plain(l) for l in self.lines[-60:])))
                self.lock.wait(left)

    def count(self, fragment):
        return sum(1 for l in self.plain_lines() if fragment in l)

    def wait_count(self, fragment, wanted, timeout=15):
        """Waits until at least wanted console lines hold fragment; returns the count.

        A request's lines can reach the pipe after its answer reached the client,
        so a count taken right after an answer must wait for them."""
        deadline = time.time() + timeout
        with self.lock:
            while True:
                found = sum(1 for l in self.lines if fragment in plain(l))
                left = deadline - time.time()
                if found >= wanted or left <= 0:
                    return found
                self.lock.wait(left)

    def wait_exit(self, timeout=30):
        status = self.process.wait(timeout=timeout)
        self.reader.join(timeout=10)  # the reader ends at the pipe's end: every line is in
        return status

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            self.process.kill()
            self.process.wait(timeout=10)
        if self.process is not None and self.process.stdout is not None:
            self.process.stdout.close()
        shutil.rmtree(self.folder, ignore_errors=True)
        shutil.rmtree(COPY_FOLDER, ignore_errors=True)

    # ---- clients --------------------------------------------------------------
    def tls_context(self):
        context = ssl.create_default_context(cafile=self.certificate)
        return context

    def connection(self, host="127.0.0.1", port=PORTS[0]):
        return http.client.HTTPSConnection(host, port, context=self.tls_context(), timeout=30)

    def call(self, params, origin="https://page.example", host_header=None, headers=None,
             port=PORTS[0], connection=None, raw_body=None):
        """A page call: POST with the form field Parameter holding Base64 JSON.
        Returns (status, headers, decoded answer dict or None)."""
        body = raw_body
        if body is None:
            text = params if isinstance(params, str) else json.dumps(params, separators=(",", ":"))
            body = "Parameter=" + base64.b64encode(text.encode()).decode().replace(
                "+", "%2B").replace("/", "%2F").replace("=", "%3D")
        all_headers = {"Content-Type": "application/x-www-form-urlencoded",
                       "Host": host_header or "127.0.0.1:%d" % port}
        if origin is not None:
            all_headers["Origin"] = origin
        all_headers.update(headers or {})
        if self.client_wrapper and connection is None:
            arguments = {"host": "127.0.0.1", "port": port, "body": body,
                         "headers": all_headers, "cafile": self.certificate}
            run = subprocess.run(self.client_wrapper + [sys.executable, "-c", CLIENT_PROCESS,
                                                        json.dumps(arguments)],
                                 stdout=subprocess.PIPE, check=True, timeout=60, cwd="/")
            result = json.loads(run.stdout)
            return (result["status"], [tuple(h) for h in result["headers"]],
                    decode_answer(base64.b64decode(result["body"])))
        own = connection is None
        conn = connection or self.connection(port=port)
        try:
            conn.request("POST", "/", body=body, headers=all_headers)
            response = conn.getresponse()
            data = response.read()
            return response.status, response.getheaders(), decode_answer(data)
        finally:
            if own:
                conn.close()


# One HTTPS exchange in a process of its own, for a client that must run as
# the service's user: arguments and result as JSON.
CLIENT_PROCESS = r"""
import base64, http.client, json, ssl, sys
a = json.loads(sys.argv[1])
context = ssl.create_default_context(cafile=a["cafile"])
conn = http.client.HTTPSConnection(a["host"], a["port"], context=context, timeout=30)
conn.request("POST", "/", body=a["body"], headers=a["headers"])
response = conn.getresponse()
data = response.read()
print(json.dumps({"status": response.status, "headers": response.getheaders(),
                  "body": base64.b64encode(data).decode()}))
"""


def decode_answer(data):
    """The answer JSON with every value decoded from Base64."""
    try:
        answer = json.loads(data.decode())
    except ValueError:
        return None
    return {k: base64.b64decode(v).decode("utf-8", "replace") for k, v in answer.items()}


SEAT_SCRIPT = ('mount -t tmpfs tmpfs /run && mkdir -p /run/systemd/seats && '
               'mount --bind "$0" /run/systemd/seats && exec "$1"')


def seats_available():
    """Whether the service can be given a seat state of the test's own: root,
    unshare, and no login manager owning the real one."""
    return (os.geteuid() == 0 and shutil.which("unshare") is not None
            and not os.path.exists("/run/systemd/seats/seat0"))


def write_seat(folder, uid):
    """The seat state the service reads: uid is the user at the console."""
    with open(os.path.join(folder, "seat0"), "w") as f:
        f.write("ACTIVE_SESSION=c%d\nACTIVE_UID=%d\n" % (uid, uid))


def seat_wrapper(folder):
    """Runs the service in a private mount namespace whose seat state is the
    folder's (a tmpfs over /run; nothing is left behind)."""
    return ["unshare", "--mount", "--propagation", "private", "sh", "-c", SEAT_SCRIPT, folder]


def port_free(port):
    for family, address in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
        try:
            with socket.socket(family, socket.SOCK_STREAM) as s:
                s.bind((address, port))
        except OSError as error:
            if family == socket.AF_INET6 and error.errno == 99:  # no IPv6 loopback
                continue
            return False
    return True


class ServiceTest(unittest.TestCase):
    """Base class: skips when the binary is missing and cleans up services."""

    def setUp(self):
        if not os.path.exists(BINARY):
            self.skipTest("service binary not built")
        shutil.rmtree(COPY_FOLDER, ignore_errors=True)
        deadline = time.time() + 10
        while not all(port_free(p) for p in PORTS) and time.time() < deadline:
            time.sleep(0.2)

    def service(self, **kwargs):
        service = Service(**kwargs)
        # Cleanups run even when setUp fails, so no service outlives its test.
        self.addCleanup(service.stop)
        return service
