"""Soak client: 64 keep-alive connections spread over the six listeners for a
fixed time, each checking every answer, mixed with session opens and
releases, value-store writes and reads, and one main-thread call a second.
Samples the service's resident memory once a second and counts its open
descriptors before and after. Prints the figures; exit status 1 when an
answer was wrong or missing, memory grew by 1 MiB or more after the warm-up,
or a descriptor was left behind.

Usage: soak_client.py PID CERTIFICATE [seconds] [warm-up seconds]"""
import base64
import http.client
import json
import os
import ssl
import sys
import threading
import time

# The test harness knows how to tell whether ::1 exists.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "support"))
from quillmark_e2e import has_ipv6_loopback  # noqa: E402

CARD_PATH_ID = "A41C7E90D3B2456F8E1A0C9D7B3F6E21"
PORTS = (54722, 54822, 54922)
ORIGIN = "https://soak.example"
WORKERS = 64
SESSION_OWNERS = 24   # workers that open and release sessions of their own
VALUE_WRITERS = 16    # workers that own one value channel each
# An origin holds at most half the value store's channels, so each value
# writer writes as a page of its own origin.
WRITER_ORIGIN = "https://soak%d.example"


def form(params):
    text = json.dumps(params, separators=(",", ":"))
    return "Parameter=" + base64.b64encode(text.encode()).decode().replace(
        "+", "%2B").replace("/", "%2F").replace("=", "%3D")


class Client:
    """One keep-alive connection to one listener."""

    def __init__(self, host, port, certificate):
        context = ssl.create_default_context(cafile=certificate)
        self.host, self.port = host, port
        self.conn = http.client.HTTPSConnection(host, port, context=context, timeout=30)

    def call(self, params, origin=ORIGIN):
        self.conn.request("POST", "/", body=form(params), headers={
            "Content-Type": "application/x-www-form-urlencoded", "Origin": origin,
            "Host": "localhost:%d" % self.port, "Connection": "keep-alive"})
        response = self.conn.getresponse()
        data = response.read()
        if response.status != 200:
            raise AssertionError("status %d" % response.status)
        answer = json.loads(data.decode())
        return {k: base64.b64decode(v).decode() for k, v in answer.items()}

    def close(self):
        self.conn.close()


class Soak:
    def __init__(self, pid, certificate, seconds, warmup):
        self.pid, self.certificate = pid, certificate
        self.seconds, self.warmup = seconds, warmup
        self.listeners = [("127.0.0.1", p) for p in PORTS]
        if has_ipv6_loopback():
            self.listeners += [("::1", p) for p in PORTS]
        self.lock = threading.Lock()
        self.counts = {}
        self.errors = []
        self.stop = threading.Event()

    def count(self, kind):
        with self.lock:
            self.counts[kind] = self.counts.get(kind, 0) + 1

    def fail(self, where, what):
        with self.lock:
            if len(self.errors) < 20:
                self.errors.append("%s: %s" % (where, what))
            self.counts["errors"] = self.counts.get("errors", 0) + 1

    def expect(self, where, got, wanted):
        if got != wanted:
            self.fail(where, "expected %r, got %r" % (wanted, got))
        return got == wanted

    def open_session(self, client, browser_mode=False):
        params = {"FunctionName": "QuillmarkEcho", "PathID": CARD_PATH_ID,
                  "minServerVersion": "1.0.0.0"}
        if browser_mode:
            params["QuillmarkMode"] = "1"
        answer = client.call(params)
        self.expect("open", answer.get("result"), "0")
        self.count("session opens")
        return answer["SessionID"]

    def worker(self, index, shared):
        host, port = self.listeners[index % len(self.listeners)]
        client = Client(host, port, self.certificate)
        own = None
        n = 0
        try:
            while not self.stop.is_set():
                n += 1
                answer = client.call({"SessionId": shared, "FunctionName": "QuillmarkEcho"})
                self.expect("echo", (answer.get("result"), answer.get("ServerVersion")),
                            ("0", "1.3.23.1214"))
                name = "Soak%d_%d" % (index, n)
                answer = client.call({"SessionId": shared, "FunctionName": name})
                self.expect("adapter call", answer.get("result"), name)
                self.count("requests")
                self.count("requests")
                if index < VALUE_WRITERS:
                    channel, value = "soak%d" % index, "value %d of %d" % (n, index)
                    origin = WRITER_ORIGIN % index
                    answer = client.call({"SessionId": shared, "FunctionName": "setQuillmarkValue",
                                          "channel": channel, "domain_list": origin[8:],
                                          "value": value, "timeout": 0}, origin)
                    self.expect("value write", answer.get("result"), "0")
                    answer = client.call({"SessionId": shared, "FunctionName": "getQuillmarkValue",
                                          "channel": channel}, origin)
                    self.expect("value read", answer.get("result"), value)
                    self.count("value writes and reads")
                if index < SESSION_OWNERS and n % 5 == 1:
                    if own is not None:
                        answer = client.call({"SessionId": own, "FunctionName": "QuillmarkForceRelease"})
                        self.expect("release", answer, {})
                        self.count("session releases")
                        answer = client.call({"SessionId": own, "FunctionName": "QuillmarkEcho"})
                        self.expect("released", answer.get("result"), "61001")
                    own = self.open_session(client)
        except Exception as error:  # a dropped connection or an undecodable answer
            self.fail("worker %d on %s:%d" % (index, host, port), repr(error))
        finally:
            if own is not None:
                try:
                    client.call({"SessionId": own, "FunctionName": "QuillmarkForceRelease"})
                except Exception as error:
                    self.fail("final release", repr(error))
            client.close()

    def main_thread_caller(self, shared):
        client = Client("127.0.0.1", PORTS[2], self.certificate)
        n = 0
        try:
            next_call = time.monotonic()
            while not self.stop.is_set():
                n += 1
                name = "MainTick%d" % n
                params = {"SessionId": shared, "FunctionName": name, "QuillmarkMainThread": True}
                answer = client.call(params)
                while answer.get("result") == "heartbeat":
                    answer = client.call(params)
                self.expect("main-thread call", answer.get("result"), name)
                self.count("main-thread calls")
                next_call += 1.0
                self.stop.wait(max(0.0, next_call - time.monotonic()))
        except Exception as error:
            self.fail("main-thread caller", repr(error))
        finally:
            client.close()

    def rss_kib(self):
        with open("/proc/%d/status" % self.pid) as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def descriptors(self):
        return len(os.listdir("/proc/%d/fd" % self.pid))

    def run(self):
        setup = Client("127.0.0.1", PORTS[0], self.certificate)
        # The shared session stays in browser mode for the whole run.
        shared = self.open_session(setup, browser_mode=True)
        setup.close()
        time.sleep(0.5)
        fds_before = self.descriptors()

        threads = [threading.Thread(target=self.worker, args=(i, shared)) for i in range(WORKERS)]
        threads.append(threading.Thread(target=self.main_thread_caller, args=(shared,)))
        started = time.monotonic()
        for thread in threads:
            thread.start()
        samples = []
        while time.monotonic() - started < self.seconds:
            time.sleep(1.0)
            samples.append((time.monotonic() - started, self.rss_kib(), self.descriptors()))
        self.stop.set()
        for thread in threads:
            thread.join(timeout=60)
        elapsed = time.monotonic() - started

        final = Client("127.0.0.1", PORTS[0], self.certificate)
        answer = final.call({"SessionId": shared, "FunctionName": "QuillmarkForceRelease"})
        self.expect("shared release", answer, {})
        final.close()
        deadline = time.monotonic() + 10
        fds_after = self.descriptors()
        while fds_after != fds_before and time.monotonic() < deadline:
            time.sleep(0.2)
            fds_after = self.descriptors()

        # A run shorter than the warm-up has its last sample as the start.
        warm = [s for s in samples if s[0] >= self.warmup] or samples[-1:]
        rss_start = warm[0][1] if warm else 0
        rss_end = samples[-1][1] if samples else 0
        rss_max = max((s[1] for s in warm), default=0)
        growth = rss_end - rss_start
        print("soak: %d connections over %d listeners, %.1f s" % (WORKERS, len(self.listeners), elapsed))
        for kind in sorted(self.counts):
            print("  %-24s %d" % (kind, self.counts[kind]))
        print("  requests per second      %.0f" % (self.counts.get("requests", 0) / elapsed))
        print("  RSS after %d s warm-up    %d KiB; at the end %d KiB; highest %d KiB; growth %d KiB"
              % (self.warmup, rss_start, rss_end, rss_max, growth))
        print("  RSS each 5 s (KiB)       %s" % " ".join(str(s[1]) for s in samples[4::5]))
        print("  descriptors              %d before, %d most during, %d after"
              % (fds_before, max((s[2] for s in samples), default=0), fds_after))
        for error in self.errors:
            print("  error: " + error)
        ok = not self.errors and growth < 1024 and fds_after == fds_before
        print("soak: %s" % ("passed" if ok else "FAILED"))
        return 0 if ok else 1


if __name__ == "__main__":
    pid, certificate = int(sys.argv[1]), sys.argv[2]
    seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 60
    warmup = float(sys.argv[4]) if len(sys.argv) > 4 else 10
    sys.exit(Soak(pid, certificate, seconds, warmup).run())
