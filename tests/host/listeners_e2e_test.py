"""The six listeners against floods and strangers, over the wire against the
built binary: a flood of idle connections on one listener while the others
answer, the connection limit and its paced Warning line, descriptors given
back after the flood, slow and idle clients dropped at the idle timeout, and
clients of another user refused on every listener."""
import base64
import http.client
import json
import os
import resource
import select
import shutil
import socket
import ssl
import subprocess
import sys
import threading
import time
import unittest

from quillmark_e2e import ADAPTER_DIR, PORTS, ServiceTest, decode_answer, has_ipv6_loopback

CARD_PATH_ID = "A41C7E90D3B2456F8E1A0C9D7B3F6E21"
INSTALLED = {"VALTHERON/VALTHERONCardSignAdapter.dylib": os.path.join(ADAPTER_DIR, "E2EAdapter.dylib")}
CONNECTIONS_PER_LISTENER = 1024
IDLE_TIMEOUT = 30


def listeners():
    """(address, port, the listener's name in console lines) of every listener."""
    found = [("127.0.0.1", port, "127.0.0.1:%d" % port) for port in PORTS]
    if has_ipv6_loopback():
        found += [("::1", port, "[::1]:%d" % port) for port in PORTS]
    return found


def form(params):
    text = json.dumps(params, separators=(",", ":"))
    return "Parameter=" + base64.b64encode(text.encode()).decode().replace(
        "+", "%2B").replace("/", "%2F").replace("=", "%3D")


# A client as a separate process, so that it can run as another user: one
# echo over TLS (certificate not checked: the install folder is private to
# the service's user); prints the result or what went wrong.
CLIENT = r"""
import http.client, socket, ssl, sys
host, port, body = sys.argv[1], int(sys.argv[2]), sys.argv[3]
context = ssl.create_default_context()
context.check_hostname = False
context.verify_mode = ssl.CERT_NONE
conn = http.client.HTTPSConnection(host, port, context=context, timeout=10)
try:
    conn.request("POST", "/", body=body, headers={
        "Content-Type": "application/x-www-form-urlencoded", "Origin": "https://page.example",
        "Host": "127.0.0.1:%d" % port})
    print("answered", conn.getresponse().status)
except (OSError, ssl.SSLError, http.client.HTTPException) as error:
    print("refused", type(error).__name__)
"""


class Listeners(ServiceTest):
    def start(self, **kwargs):
        self.svc = self.service(adapters=INSTALLED, **kwargs).start()
        _, _, opened = self.svc.call({"FunctionName": "QuillmarkEcho", "PathID": CARD_PATH_ID,
                                      "minServerVersion": "1.0.0.0"})
        self.session = opened["SessionID"]

    def echo(self, host, port, timeout=10):
        """One echo on the open session over a new connection; (seconds, result)."""
        started = time.monotonic()
        context = self.svc.tls_context()
        conn = http.client.HTTPSConnection(host, port, context=context, timeout=timeout)
        try:
            conn.request("POST", "/", body=form({"SessionId": self.session,
                                                 "FunctionName": "QuillmarkEcho"}),
                         headers={"Content-Type": "application/x-www-form-urlencoded",
                                  "Origin": "https://page.example",
                                  "Host": "localhost:%d" % port})
            answer = decode_answer(conn.getresponse().read())
        finally:
            conn.close()
        return time.monotonic() - started, answer and answer.get("result")

    def descriptors(self):
        return len(os.listdir("/proc/%d/fd" % self.svc.process.pid))

    def wait_descriptors(self, check, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            count = self.descriptors()
            if check(count):
                return count
            time.sleep(0.1)
        return self.descriptors()

    def test_flood_on_one_listener_leaves_the_others_answering(self):
        # The service starts with the usual soft limit of 1,024 files and
        # raises it to the hard limit itself; the flood alone needs more.
        self.start(wrapper=["prlimit", "--nofile=1024:8192", "--"])
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 4096)), hard))
        for host, port, _ in listeners():
            self.assertEqual(self.echo(host, port)[1], "0")
        baseline = self.wait_descriptors(lambda n: False, timeout=0.5)

        flood = []
        flood_started = time.monotonic()
        try:
            for _ in range(1100):
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                s.setblocking(False)
                s.connect_ex(("127.0.0.1", PORTS[0]))
                flood.append(s)
            held = self.wait_descriptors(lambda n: n >= baseline + CONNECTIONS_PER_LISTENER)
            self.assertGreaterEqual(held, baseline + CONNECTIONS_PER_LISTENER)
            self.svc.wait_for("Connection limit reached: 127.0.0.1:%d holds %d"
                              % (PORTS[0], CONNECTIONS_PER_LISTENER))

            # Every other listener answers at once, with descriptors past 1,024.
            for host, port, name in listeners():
                if port == PORTS[0] and host == "127.0.0.1":
                    continue
                with self.subTest(listener=name):
                    seconds, result = self.echo(host, port)
                    self.assertEqual(result, "0")
                    self.assertLess(seconds, 1.0)
            # The flooded listener itself refuses what is past its limit.
            with self.assertRaises((OSError, ssl.SSLError, http.client.HTTPException)):
                self.echo("127.0.0.1", PORTS[0])
            self.assertLessEqual(self.descriptors(), baseline + CONNECTIONS_PER_LISTENER + 8)
        finally:
            for s in flood:
                s.close()
        flood_seconds = time.monotonic() - flood_started

        # At most one limit line a second, however many connections it refused.
        lines = self.svc.count("Connection limit reached: ")
        self.assertGreaterEqual(lines, 1)
        self.assertLessEqual(lines, int(flood_seconds) + 1)
        self.assertEqual(self.svc.count("Hit process or system resource limit"), 0)

        # Every descriptor of the flood is given back, and every listener answers.
        self.assertEqual(self.wait_descriptors(lambda n: n == baseline), baseline)
        for host, port, name in listeners():
            with self.subTest(listener=name, after="flood"):
                self.assertEqual(self.echo(host, port)[1], "0")
        self.assertEqual(self.wait_descriptors(lambda n: n == baseline), baseline)

    def test_slow_and_idle_clients_dropped_at_idle_timeout(self):
        self.start()
        dropped = {}

        def dribble():
            # A TLS client hello, one byte a second: the handshake never ends.
            started = time.monotonic()
            with socket.create_connection(("127.0.0.1", PORTS[1])) as s:
                for byte in bytes([0x16, 0x03, 0x01, 0x02, 0x00]) + bytes(range(1, 120)):
                    try:
                        s.send(bytes([byte]))
                        readable, _, _ = select.select([s], [], [], 1.0)
                        if readable and not s.recv(64):
                            break
                    except OSError:
                        break
            dropped["slow"] = time.monotonic() - started

        def idle():
            # A finished handshake, then nothing.
            started = time.monotonic()
            context = self.svc.tls_context()
            with socket.create_connection(("127.0.0.1", PORTS[2])) as raw:
                with context.wrap_socket(raw, server_hostname="localhost") as tls:
                    tls.settimeout(IDLE_TIMEOUT + 30)
                    try:
                        tls.recv(64)
                    except (OSError, ssl.SSLError):
                        pass
            dropped["idle"] = time.monotonic() - started

        threads = [threading.Thread(target=dribble), threading.Thread(target=idle)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(timeout=IDLE_TIMEOUT + 60)
        # The service itself is still up (its last lines say why when not).
        self.assertIsNone(self.svc.process.poll(), "\n".join(self.svc.plain_lines()[-40:]))
        for kind in ("slow", "idle"):
            with self.subTest(client=kind):
                self.assertIn(kind, dropped)
                self.assertGreaterEqual(dropped[kind], IDLE_TIMEOUT - 1)
                self.assertLess(dropped[kind], IDLE_TIMEOUT + 10)
        # The other connections were left alone meanwhile.
        self.assertEqual(self.echo("127.0.0.1", PORTS[1])[1], "0")

    def test_other_users_refused_on_every_listener(self):
        if os.geteuid() != 0 or shutil.which("setpriv") is None:
            self.skipTest("needs root and setpriv to run a client as another user")
        self.start()
        body = form({"FunctionName": "QuillmarkEcho", "PathID": CARD_PATH_ID,
                     "minServerVersion": "1.0.0.0"})
        as_nobody = ["setpriv", "--reuid", "nobody", "--regid", "nogroup", "--clear-groups"]
        for host, port, name in listeners():
            with self.subTest(listener=name):
                for wrapper, expected in ((as_nobody, "refused"), ([], "answered 200")):
                    run = subprocess.run(wrapper + [sys.executable, "-c", CLIENT, host, str(port), body],
                                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                         timeout=30, cwd="/")
                    self.assertTrue(run.stdout.decode().startswith(expected), run.stdout)
                self.svc.wait_for("Connection of another user refused: uid 65534 at " + name)


if __name__ == "__main__":
    unittest.main()
