"""A page's view of the service: preflights, calls, refusals, a whole
conversation with an adapter, main-thread calls with heartbeats, the console
user check, and bad input over the wire."""
import base64
import http.client
import json
import os
import shutil
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import unittest

from quillmark_e2e import (ADAPTER_DIR, PORTS, ServiceTest, has_ipv6_loopback, seat_wrapper,
                           seats_available, write_seat)

CARD_PATH_ID = "A41C7E90D3B2456F8E1A0C9D7B3F6E21"
ADAPTER = os.path.join(ADAPTER_DIR, "E2EAdapter.dylib")
INSTALLED = {"VALTHERON/VALTHERONCardSignAdapter.dylib": ADAPTER}
FRAMING = {"content-length", "date", "connection"}


def echo_params(**extra):
    params = {"FunctionName": "QuillmarkEcho", "PathID": CARD_PATH_ID,
              "minServerVersion": "1.0.0.0"}
    params.update(extra)
    return params


def raw_request(port, request, host="127.0.0.1", context=None):
    """Sends raw bytes over TLS; returns what came back before the close."""
    with socket.create_connection((host, port), timeout=20) as raw:
        with context.wrap_socket(raw, server_hostname="localhost") as tls:
            try:
                tls.sendall(request)
            except (ssl.SSLError, OSError):
                return b""  # the server closed the connection while we sent
            data = b""
            while True:
                try:
                    chunk = tls.recv(65536)
                except (ConnectionResetError, ssl.SSLError):
                    break
                if not chunk:
                    break
                data += chunk
            return data


class FrontEnd(ServiceTest):
    def setUp(self):
        super().setUp()
        self.svc = self.service(adapters=INSTALLED).start()

    def own_headers(self, headers):
        return [(k, v) for k, v in headers if k.lower() not in FRAMING]

    def test_preflight(self):
        conn = self.svc.connection()
        conn.request("OPTIONS", "/any/path", headers={
            "Origin": "https://page.example", "Access-Control-Request-Method": "POST",
            "Access-Control-Request-Private-Network": "true", "Host": "127.0.0.1:54722"})
        response = conn.getresponse()
        self.assertEqual(response.read(), b"")
        self.assertEqual(response.status, 204)
        self.assertEqual(self.own_headers(response.getheaders()), [
            ("Access-Control-Allow-Origin", "https://page.example"),
            ("Access-Control-Allow-Methods", "POST"),
            ("Access-Control-Allow-Private-Network", "true"),
            ("Access-Control-Max-Age", "30")])
        conn.close()

    def test_refused_methods_close_without_answer(self):
        cases = [
            ("OPTIONS", {"Access-Control-Request-Method": "POST"}, None, True),
            ("GET", {}, None, True),
            ("PUT", {"Content-Type": "application/x-www-form-urlencoded"}, "Parameter=e30%3D", True),
            ("POST", {"Content-Type": "application/json"}, '{"a":"b"}', False),
        ]
        for method, headers, body, logged in cases:
            with self.subTest(method=method, headers=headers):
                before = self.svc.count("Request method error: " + method)
                conn = self.svc.connection()
                headers = dict(headers, Host="127.0.0.1:54722")
                conn.request(method, "/", body=body, headers=headers)
                with self.assertRaises((http.client.RemoteDisconnected, ConnectionResetError,
                                        http.client.BadStatusLine)):
                    conn.getresponse()
                conn.close()
                if logged:
                    self.assertEqual(self.svc.wait_count("Request method error: " + method,
                                                         before + 1), before + 1)

    def test_host_header(self):
        cases = [("localhost:54722", None), ("127.0.0.1:54722", None), ("localhost", "61904"),
                 ("[::1]:54722", "61904"), ("LOCALHOST:54722", "61904")]
        for host, code in cases:
            with self.subTest(host=host):
                status, headers, answer = self.svc.call(echo_params(), host_header=host)
                self.assertEqual(status, 200)
                self.assertIn(("X-XSS-Protection", "1; mode=block"), headers)
                if code:
                    self.assertEqual(answer, {"result": code})
                else:
                    self.assertEqual(answer["result"], "0")
        if has_ipv6_loopback():
            conn = http.client.HTTPSConnection("::1", PORTS[2], context=self.svc.tls_context())
            # Certificate names ::1; the page's Host names localhost.
            status, _, answer = self.svc.call(echo_params(), host_header="localhost:54922",
                                              connection=conn)
            self.assertEqual((status, answer["result"]), (200, "0"))

    def test_answer_headers(self):
        cases = [({"Connection": "Keep-Alive"}, "https://a.example", True, "https://a.example"),
                 ({"Connection": "close"}, "http://b.example", False, "http://b.example"),
                 ({}, "file://", False, None), ({}, "null-origin", False, None)]
        for headers, origin, keep_alive, allow in cases:
            with self.subTest(origin=origin, headers=headers):
                status, got, _ = self.svc.call(echo_params(), origin=origin, headers=headers)
                names = dict(got)
                self.assertEqual("Keep-Alive" in names, keep_alive)
                if keep_alive:
                    self.assertEqual(names["Keep-Alive"], "timeout=15, max=100")
                self.assertEqual(names.get("Access-Control-Allow-Origin"), allow)
        status, got, _ = self.svc.call(echo_params(), origin=None)
        self.assertNotIn("Access-Control-Allow-Origin", dict(got))

    def test_origin_from_referer(self):
        status, got, answer = self.svc.call(echo_params(), origin="null",
                                            headers={"Referer": "https://ref.example:8443/a/b"})
        self.assertEqual(dict(got)["Access-Control-Allow-Origin"], "https://ref.example:8443")
        self.assertEqual(answer["result"], "0")
        for referer in ("no-slash-here", None):
            with self.subTest(referer=referer):
                headers = {"Referer": referer} if referer else {}
                _, _, answer = self.svc.call(echo_params(), origin="null", headers=headers)
                self.assertEqual(answer, {"result": "61012"})

    def test_undecodable_body_gives_empty_object(self):
        for body in ("Parameter=%25%25%25", "Parameter=" + base64.b64encode(b"not json").decode(),
                     "Other=1"):
            with self.subTest(body=body):
                conn = self.svc.connection()
                conn.request("POST", "/", body=body, headers={
                    "Content-Type": "application/x-www-form-urlencoded", "Host": "127.0.0.1:54722"})
                response = conn.getresponse()
                self.assertEqual((response.status, response.read()), (200, b"{}"))
                conn.close()

    def test_page_conversation(self):
        _, _, opened = self.svc.call(echo_params(QuillmarkMode="1"))
        self.assertRegex(opened["SessionID"], r"^[0-9A-Z]{8}_SID$")
        self.assertEqual((opened["ServerVersion"], opened["LibVersion"], opened["result"]),
                         ("1.3.23.1214", "2.1.0.5", "0"))
        sid = opened["SessionID"]
        _, _, signed = self.svc.call({"SessionId": sid, "FunctionName": "Sign", "Data": "abc"})
        self.assertEqual(signed, {"result": "Sign|main=0|abc"})

        _, _, stored = self.svc.call({"SessionId": sid, "FunctionName": "setQuillmarkValue",
                                      "channel": "Shared", "domain_list": ".reader.example;",
                                      "timeout": "5", "value": "secret-value"},
                                     origin="https://writer.example")
        self.assertEqual(stored, {"result": "0"})
        _, _, read = self.svc.call({"SessionId": sid, "FunctionName": "getQuillmarkValue",
                                    "channel": "shared"}, origin="https://www.reader.example")
        self.assertEqual(read, {"result": "secret-value"})
        _, _, refused = self.svc.call({"SessionId": sid, "FunctionName": "getQuillmarkValue",
                                       "channel": "shared"}, origin="https://writer.example")
        self.assertEqual(refused, {"result": ""})

        _, _, closed = self.svc.call({"SessionId": sid, "FunctionName": "QuillmarkClose"})
        self.assertEqual(closed, {})
        self.svc.wait_for("[Browser mode] Skip release process")
        _, _, again = self.svc.call({"SessionId": sid, "FunctionName": "Sign", "Data": "x"})
        self.assertEqual(again, {"result": "Sign|main=0|x"})
        _, _, released = self.svc.call({"SessionId": sid, "FunctionName": "QuillmarkForceRelease"})
        self.assertEqual(released, {})
        _, _, gone = self.svc.call({"SessionId": sid, "FunctionName": "Sign"})
        self.assertEqual(gone, {"result": "61001"})

    def open_session(self):
        _, _, opened = self.svc.call(echo_params())
        return opened["SessionID"]

    def test_main_thread_call_short(self):
        sid = self.open_session()
        start = len(self.svc.plain_lines())
        _, _, answer = self.svc.call('{"SessionId":"%s","FunctionName":"Sign","DelayMs":"200",'
                                     '"QuillmarkMainThread":true}' % sid)
        self.assertEqual(answer, {"result": "Sign|main=1|"})
        posted = self.svc.wait_for("Start main thread", start=start)
        began = self.svc.wait_for("Main thread mode call start", start=posted)
        self.svc.wait_for("Main thread mode call finish", start=began)
        self.assertEqual(self.svc.count("Main thread mode finish!"), 0)
        # A blank after the colon is no marker: the call runs on a listener thread.
        _, _, answer = self.svc.call('{"SessionId":"%s","FunctionName":"Sign","MainThread": true}' % sid)
        self.assertEqual(answer, {"result": "Sign|main=0|"})

    def test_main_thread_call_with_heartbeats(self):
        sid = self.open_session()
        marked = '{"SessionId":"%s","FunctionName":"Sign","DelayMs":"9500","KeepAlive":true}' % sid
        first = {}

        def post():
            first["answer"] = self.svc.call(marked, origin="https://page.example")[2]

        poster = threading.Thread(target=post)
        poster.start()
        self.svc.wait_for("Main thread mode call start")
        # Ordinary calls keep running on the other listeners meanwhile.
        _, _, plain = self.svc.call({"SessionId": sid, "FunctionName": "Ping"}, port=PORTS[1])
        self.assertEqual(plain, {"result": "Ping|main=0|"})
        poster.join()
        self.assertEqual(first["answer"], {"result": "heartbeat"})
        # Another origin never receives the posted call's result.
        _, _, other = self.svc.call(marked, origin="https://other.example", port=PORTS[2])
        self.assertEqual(other, {"result": "heartbeat"})
        _, _, collected = self.svc.call(marked, origin="https://page.example")
        self.assertEqual(collected, {"result": "Sign|main=1|"})
        self.assertGreaterEqual(self.svc.wait_count("Wait main thread result", 2), 2)
        # The slot is idle again: the next marked request starts a new call.
        _, _, fresh = self.svc.call('{"SessionId":"%s","FunctionName":"Again","MainThread":true}' % sid)
        self.assertEqual(fresh, {"result": "Again|main=1|"})

    def test_bad_input_keeps_service_up(self):
        sid = self.open_session()
        self.svc.call({"SessionId": sid, "FunctionName": "setQuillmarkValue", "channel": "keep",
                       "domain_list": "*", "timeout": "0", "value": "kept"})
        context = self.svc.tls_context()
        many = "{" + ",".join('"k%d":"v"' % i for i in range(400)) + "}"
        deep = "[" * 5000 + "]" * 5000
        bodies = ["Parameter=" + base64.b64encode(many.encode()).decode(),
                  "Parameter=" + base64.b64encode(deep.encode()).decode(),
                  "Parameter=!!!!", "Parameter=" + "A" * 300000]
        for body in bodies:
            with self.subTest(body=body[:30]):
                conn = self.svc.connection()
                conn.request("POST", "/", body=body, headers={
                    "Content-Type": "application/x-www-form-urlencoded", "Host": "127.0.0.1:54722"})
                response = conn.getresponse()
                self.assertEqual(response.status, 200)
                response.read()
                conn.close()
        truncated = (b"POST / HTTP/1.1\r\nHost: 127.0.0.1:54722\r\n"
                     b"Content-Type: application/x-www-form-urlencoded\r\n"
                     b"Content-Length: 1000\r\n\r\nParameter=abc")
        with socket.create_connection(("127.0.0.1", PORTS[0]), timeout=20) as raw:
            with context.wrap_socket(raw, server_hostname="localhost") as tls:
                tls.sendall(truncated)
        huge = (b"POST / HTTP/1.1\r\nHost: 127.0.0.1:54722\r\nX-Big: " + b"x" * 200000 +
                b"\r\nContent-Length: 0\r\n\r\n")
        reply = raw_request(PORTS[0], huge, context=context)
        self.assertNotIn(b"200 OK", reply)

        errors = []

        def echo():
            try:
                _, _, answer = self.svc.call({"SessionId": sid, "FunctionName": "QuillmarkEcho"},
                                             port=PORTS[hash(threading.get_ident()) % 3])
                if answer.get("result") != "0":
                    errors.append(answer)
            except Exception as error:  # noqa: BLE001 - collected and reported below
                errors.append(error)

        threads = [threading.Thread(target=echo) for _ in range(40)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(errors, [])
        _, _, kept = self.svc.call({"SessionId": sid, "FunctionName": "getQuillmarkValue",
                                    "channel": "keep"})
        self.assertEqual(kept, {"result": "kept"})
        self.assertIsNone(self.svc.process.poll())


class ConsoleUser(ServiceTest):
    """Another user at the console shuts the service down after answering."""

    def setUp(self):
        super().setUp()
        if not seats_available():
            self.skipTest("needs root, unshare and no login manager for a private seat state")
        self.seats = tempfile.mkdtemp(prefix="quillmark-seats-")
        self.addCleanup(shutil.rmtree, self.seats, True)
        write_seat(self.seats, 1000)
        self.svc = self.service(adapters=INSTALLED)
        self.svc.wrapper = seat_wrapper(self.seats)

    def test_other_console_user_stops_service(self):
        self.svc.start()
        _, _, answer = self.svc.call(echo_params())
        self.assertEqual(answer["result"], "0")
        write_seat(self.seats, 1001)
        _, _, answer = self.svc.call(echo_params())
        self.assertEqual(answer, {"result": "61012"})
        self.assertEqual(self.svc.wait_exit(), 0)
        lines = self.svc.plain_lines()
        self.assertTrue(any("Not Same User!!Quillmark will turn off" in l for l in lines))
        self.assertTrue(any("[QuillmarkFinal] Ready to suicide" in l for l in lines))
        self.assertEqual(sum("Releasing port: " in l for l in lines), 3)


if __name__ == "__main__":
    unittest.main()
