"""Who waits for whom, over the wire: a long or hung adapter call of one
session holds up no other page, no listener and no shutdown; sessions' calls
run side by side; busy sessions are neither evicted nor released under their
call; main-thread calls of different sessions run in turn, and one whose
page stopped asking runs on when its adapter cannot be told."""
import os
import signal
import tempfile
import threading
import time
import unittest

from quillmark_e2e import ADAPTER_DIR, PORTS, ServiceTest, has_ipv6_loopback

CARD_PATH_ID = "A41C7E90D3B2456F8E1A0C9D7B3F6E21"
ADAPTER = os.path.join(ADAPTER_DIR, "E2EAdapter.dylib")
INSTALLED = {"VALTHERON/VALTHERONCardSignAdapter.dylib": ADAPTER}
ONE = "https://one.example"
TWO = "https://two.example"
# Far above a dispatch's own time, far below the long call's.
AT_ONCE = 1.5


class Background(threading.Thread):
    """A page call on a thread of its own; result() waits for its answer."""

    def __init__(self, svc, params, **kwargs):
        super().__init__(daemon=True)
        self.svc, self.params, self.kwargs = svc, params, kwargs
        self.answer, self.error, self.took = None, None, None
        self.start()

    def run(self):
        began = time.monotonic()
        try:
            self.answer = self.svc.call(self.params, **self.kwargs)[2]
        except Exception as error:  # noqa: BLE001 - reported by result()
            self.error = error
        self.took = time.monotonic() - began

    def result(self, timeout=30):
        self.join(timeout)
        if self.is_alive():
            raise AssertionError("no answer within %s s" % timeout)
        if self.error is not None:
            raise self.error
        return self.answer


class Calls(ServiceTest):
    def setUp(self):
        super().setUp()
        self.svc = self.service(adapters=INSTALLED).start()
        self.gate = tempfile.NamedTemporaryFile(prefix="quillmark-gate-", delete=False).name
        self.addCleanup(self.open_gate)

    def open_gate(self):
        if os.path.exists(self.gate):
            os.unlink(self.gate)

    def open_session(self, origin=ONE, port=PORTS[0]):
        _, _, opened = self.svc.call({"FunctionName": "QuillmarkEcho", "PathID": CARD_PATH_ID,
                                      "minServerVersion": "1.0.0.0"}, origin=origin, port=port)
        self.assertEqual(opened["result"], "0", opened)
        return opened["SessionID"]

    def timed(self, params, **kwargs):
        began = time.monotonic()
        answer = self.svc.call(params, **kwargs)[2]
        return answer, time.monotonic() - began

    def entered(self, fragment, before):
        """Waits until the service has shown one more line holding fragment."""
        self.assertGreater(self.svc.wait_count(fragment, before + 1), before)

    def test_a_long_call_holds_up_no_other_request(self):
        value_host = "::1" if has_ipv6_loopback() else "127.0.0.1"
        for marked in (False, True):
            with self.subTest(main_thread=marked):
                a = self.open_session(ONE, PORTS[0])
                b = self.open_session(TWO, PORTS[1])
                self.svc.call({"SessionId": b, "FunctionName": "setQuillmarkValue",
                               "channel": "rows", "domain_list": ".two.example;", "timeout": "60",
                               "value": "kept"}, origin=TWO, port=PORTS[1])
                long_call = {"SessionId": a, "FunctionName": "Sign", "DelayMs": "10000",
                             "Data": "a"}
                if marked:
                    long_call["QuillmarkMainThread"] = True
                fragment = "Main thread mode call start" if marked else "Find the loaded adapter"
                before = self.svc.count(fragment)
                running = Background(self.svc, long_call, origin=ONE, port=PORTS[0])
                self.entered(fragment, before)

                rows = [
                    ("call of another session", {"SessionId": b, "FunctionName": "Ping"},
                     dict(origin=TWO, port=PORTS[1]), {"result": "Ping|main=0|"}),
                    ("discovery close", {"FunctionName": "QuillmarkClose"},
                     dict(origin=TWO, port=PORTS[1]), {"SessionID"}),
                    ("value-store read", {"SessionId": b, "FunctionName": "getQuillmarkValue",
                                          "channel": "rows"},
                     dict(origin="https://www.two.example", port=PORTS[2],
                          connection=self.svc.connection(host=value_host, port=PORTS[2])),
                     {"result": "kept"}),
                    ("discovery close on the long call's listener",
                     {"FunctionName": "QuillmarkClose"}, dict(origin=ONE, port=PORTS[0]),
                     {"SessionID"}),
                    ("echo on the busy session", {"SessionId": a, "FunctionName": "QuillmarkEcho"},
                     dict(origin=ONE, port=PORTS[0]), None),
                ]
                for name, params, where, expected in rows:
                    answer, took = self.timed(params, **where)
                    if isinstance(expected, set):  # a discovery answers a fresh id only
                        self.assertEqual(set(answer), expected, name)
                    elif expected is not None:
                        self.assertEqual(answer, expected, name)
                    self.assertLess(took, AT_ONCE, name)

                # Two sessions' 3 s calls side by side.
                pair = [Background(self.svc, {"SessionId": sid, "FunctionName": "Sign",
                                              "DelayMs": "3000"}, origin=origin, port=port)
                        for sid, origin, port in ((b, TWO, PORTS[1]),
                                                  (self.open_session(TWO, PORTS[2]), TWO,
                                                   PORTS[2]))]
                for call in pair:
                    self.assertEqual(call.result(), {"result": "Sign|main=0|"})
                    self.assertLess(call.took, 5)

                if marked:
                    # The page asks again after its heartbeat until the result is there.
                    answer = running.result()
                    while answer == {"result": "heartbeat"}:
                        answer = self.svc.call(long_call, origin=ONE)[2]
                    self.assertEqual(answer, {"result": "Sign|main=1|a"})
                else:
                    self.assertEqual(running.result(), {"result": "Sign|main=0|a"})

    def test_a_hung_call_leaves_the_service_working_and_stoppable(self):
        hung = self.open_session(ONE)
        other = self.open_session(TWO, PORTS[1])
        before = self.svc.count("Find the loaded adapter")
        Background(self.svc, {"SessionId": hung, "FunctionName": "Sign", "GateFile": self.gate},
                   origin=ONE)
        self.entered("Find the loaded adapter", before)

        self.assertEqual(set(self.timed({"FunctionName": "QuillmarkClose"}, origin=ONE)[0]),
                         {"SessionID"})
        stored, took = self.timed({"SessionId": other, "FunctionName": "setQuillmarkValue",
                                   "channel": "hung", "domain_list": ".two.example;",
                                   "timeout": "5", "value": "v"}, origin=TWO, port=PORTS[2])
        self.assertEqual(stored, {"result": "0"})
        self.assertEqual(self.svc.call({"SessionId": other, "FunctionName": "Ping"}, origin=TWO,
                                       port=PORTS[1])[2], {"result": "Ping|main=0|"})
        self.open_session(TWO, PORTS[2])

        began = time.monotonic()
        self.svc.process.send_signal(signal.SIGTERM)
        self.assertEqual(self.svc.wait_exit(timeout=15), 0)
        self.assertLess(time.monotonic() - began, 12)
        lines = self.svc.plain_lines()
        left = [l for l in lines if "Sessions left with a running call: " in l]
        self.assertEqual(len(left), 1, lines[-30:])
        self.assertIn(hung, left[0])
        self.assertIn("[Warning]", left[0])
        released = [l for l in lines if "Release Session id: " in l]
        self.assertEqual(len(released), 2)  # the idle ones
        self.assertFalse(any(hung in l for l in released))
        self.assertTrue(any(l.endswith(" terminated.") for l in lines))

    def test_a_hung_main_thread_call_leaves_the_service_stoppable(self):
        hung = self.open_session(ONE)
        Background(self.svc, {"SessionId": hung, "FunctionName": "Sign", "GateFile": self.gate,
                              "MainThread": True}, origin=ONE)
        self.svc.wait_for("Main thread mode call start")
        self.assertEqual(self.svc.call({"SessionId": self.open_session(TWO), "FunctionName": "Ping"},
                                       origin=TWO)[2], {"result": "Ping|main=0|"})
        began = time.monotonic()
        self.svc.process.send_signal(signal.SIGTERM)
        self.assertEqual(self.svc.wait_exit(timeout=15), 0)
        self.assertLess(time.monotonic() - began, 12)
        left = [l for l in self.svc.plain_lines() if "Sessions left with a running call: " in l]
        self.assertEqual(len(left), 1)
        self.assertIn(hung, left[0])

    def test_busy_sessions_are_neither_evicted_nor_released_under_their_call(self):
        # Release during a running call: answered at once, run after the call.
        sid = self.open_session()
        before = self.svc.count("Find the loaded adapter")
        running = Background(self.svc, {"SessionId": sid, "FunctionName": "Sign",
                                        "GateFile": self.gate}, origin=ONE)
        self.entered("Find the loaded adapter", before)
        answer, took = self.timed({"SessionId": sid, "FunctionName": "QuillmarkForceRelease"},
                                  origin=ONE, port=PORTS[1])
        self.assertEqual(answer, {})
        self.assertLess(took, AT_ONCE)
        self.assertEqual(self.svc.call({"SessionId": sid, "FunctionName": "Ping"})[2],
                         {"result": "61001"})
        self.assertEqual(self.svc.count("Release Session id: "), 0)
        self.open_gate()
        self.assertEqual(running.result(), {"result": "Sign|main=0|"})
        self.svc.wait_for("Release Session id: ")

        # Every session busy: a new one is refused, the busy ones stay.
        with open(self.gate, "w"):
            pass
        ids = [self.open_session("https://o%d.example" % (i % 8)) for i in range(32)]
        calls = []
        for i, sid in enumerate(ids):
            before = self.svc.count("Find the loaded adapter")
            calls.append(Background(self.svc, {"SessionId": sid, "FunctionName": "Sign",
                                               "GateFile": self.gate, "Data": str(i)},
                                    origin="https://o%d.example" % (i % 8),
                                    port=PORTS[i % 3]))
            self.entered("Find the loaded adapter", before)
        _, _, refused = self.svc.call({"FunctionName": "QuillmarkEcho", "PathID": CARD_PATH_ID,
                                       "minServerVersion": "1.0.0.0"}, origin=TWO)
        self.assertEqual(refused.get("result"), "61908")
        self.svc.wait_for("Every session is running a call, new session refused: ")
        self.open_gate()
        for i, call in enumerate(calls):
            self.assertEqual(call.result(), {"result": "Sign|main=0|%d" % i})
        # Idle again: the oldest goes for a new session.
        self.open_session(TWO)
        self.assertEqual(self.svc.call({"SessionId": ids[0], "FunctionName": "Ping"},
                                       origin="https://o0.example")[2], {"result": "61001"})

    def test_a_page_that_stopped_asking_leaves_a_call_its_adapter_cannot_cancel(self):
        # This adapter has no cancelCallMethod: the call runs on and its
        # result still waits for the page.
        sid = self.open_session(ONE)
        request = {"SessionId": sid, "FunctionName": "Sign", "GateFile": self.gate,
                   "Data": "late", "MainThread": True}
        self.assertEqual(self.svc.call(request, origin=ONE)[2], {"result": "heartbeat"})
        self.svc.wait_for("Page stopped asking, its main-thread call runs on: " + sid, timeout=20)
        self.open_gate()
        self.assertEqual(self.svc.call(request, origin=ONE)[2], {"result": "Sign|main=1|late"})

    def test_main_thread_calls_of_two_origins_run_in_turn(self):
        a = self.open_session(ONE)
        b = self.open_session(TWO, PORTS[1])
        start = len(self.svc.plain_lines())
        calls = [Background(self.svc, {"SessionId": sid, "FunctionName": "Sign", "DelayMs": "1500",
                                       "Data": data, "MainThread": True}, origin=origin,
                            port=port)
                 for sid, data, origin, port in ((a, "one", ONE, PORTS[0]),
                                                 (b, "two", TWO, PORTS[1]))]
        answers = [call.result() for call in calls]
        self.assertEqual(answers, [{"result": "Sign|main=1|one"}, {"result": "Sign|main=1|two"}])
        marks = [l for l in self.svc.plain_lines()[start:]
                 if "Main thread mode call start" in l or "Main thread mode call finish" in l]
        self.assertEqual([("start" in m) for m in marks], [True, False, True, False])


if __name__ == "__main__":
    unittest.main()
