"""Stopping the built service: SIGTERM and SIGINT run its own shutdown
(every adapter released, every per-session copy removed, exit 0), and the
copies a killed process leaves behind are removed by the next start."""
import os
import signal
import tempfile
import unittest

from quillmark_e2e import ADAPTER_DIR, COPY_FOLDER, ServiceTest

CARD_PATH_ID = "A41C7E90D3B2456F8E1A0C9D7B3F6E21"
ADAPTER = os.path.join(ADAPTER_DIR, "TestAdapterMapOnly.dylib")
INSTALLED = {"VALTHERON/VALTHERONCardSignAdapter.dylib": ADAPTER}
ECHO = {"FunctionName": "QuillmarkEcho", "PathID": CARD_PATH_ID, "minServerVersion": "1.0.0.0"}


class StopSignals(ServiceTest):
    def open_sessions(self, service, count):
        ids = []
        for _ in range(count):
            status, _, answer = service.call(ECHO)
            self.assertEqual((status, answer.get("result")), (200, "0"), answer)
            ids.append(answer["SessionID"])
        return ids

    def test_stop_signal_releases_every_session(self):
        for stop in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=stop.name):
                log = tempfile.NamedTemporaryFile(prefix="quillmark-adapter-", delete=False).name
                self.addCleanup(os.unlink, log)
                service = self.service(adapters=INSTALLED,
                                       env={"QUILLMARK_TEST_ADAPTER_LOG": log}).start()
                ids = self.open_sessions(service, 3)
                copies = sorted("VALTHERONCardSignAdapter-%s.dylib" % i for i in ids)
                self.assertEqual(sorted(os.listdir(COPY_FOLDER)), copies)

                service.process.send_signal(stop)
                self.assertEqual(service.wait_exit(), 0)

                lines = service.plain_lines()
                text = "\n".join(lines)
                self.assertIn("Stop signal: " + stop.name, text)
                released = [l.rsplit(" ", 1)[1] for l in lines if "Release Session id: " in l]
                self.assertEqual(released, ids)  # oldest first
                self.assertEqual(text.count("Delete adapter state: Success"), 3)
                self.assertTrue(lines[-1].endswith("VALTHERONQuillmark terminated."), lines[-5:])
                with open(log) as f:
                    calls = [line.rstrip("\n").split("\t") for line in f]
                releases = sorted(image for image, kind, name in calls
                                  if kind == "map" and name == "Quillmark_Release")
                self.assertEqual(releases, copies)
                self.assertEqual(os.listdir(COPY_FOLDER), [])
                service.stop()

    def test_next_start_removes_copies_of_a_killed_process(self):
        # Files that only look alike stay: another adapter name without an id,
        # an id of the wrong length or alphabet, another suffix, a folder.
        others = ["notes.txt", "Other.dylib", "Other-ABC_SID.dylib", "Other-abcdefgh_SID.dylib",
                  "VALTHERONCardSignAdapter-ABCDEFGH_SID.dylib.old"]
        for private in (True, False):
            with self.subTest(private_folder=private):
                killed = self.service(adapters=INSTALLED).start()
                ids = self.open_sessions(killed, 2)
                killed.process.kill()
                killed.wait_exit()
                for name in others:
                    open(os.path.join(COPY_FOLDER, name), "w").close()
                os.mkdir(os.path.join(COPY_FOLDER, "Folder-ABCDEFGH_SID.dylib"))
                left = ["VALTHERONCardSignAdapter-%s.dylib" % i for i in ids]
                if not private:
                    os.chmod(COPY_FOLDER, 0o770)

                restarted = self.service(adapters=INSTALLED).start()
                found = sorted(os.listdir(COPY_FOLDER))
                expected = others + ["Folder-ABCDEFGH_SID.dylib"] + ([] if private else left)
                self.assertEqual(found, sorted(expected))
                removed = [l for l in restarted.plain_lines() if "left by a stopped process" in l]
                if private:
                    self.assertEqual(len(removed), 1, removed)
                    self.assertTrue(removed[0].endswith(": 2"), removed)
                else:
                    self.assertEqual(removed, [])
                restarted.stop()
                killed.stop()


if __name__ == "__main__":
    unittest.main()
