"""The log file of the built service at level 5 with a size limit: every
console line of the requests reaches the log, in the console's order, across
the rotated files, each of which passes the limit by its last line only."""
import base64
import json
import os
import re
import shutil
import tempfile
import time
import unittest

from quillmark_e2e import ADAPTER_DIR, COPY_FOLDER, PORTS, ServiceTest

CARD_PATH_ID = "A41C7E90D3B2456F8E1A0C9D7B3F6E21"
INSTALLED = {"VALTHERON/VALTHERONCardSignAdapter.dylib": os.path.join(ADAPTER_DIR, "E2EAdapter.dylib")}
MAX_SIZE = 20000
LOG_LINE = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[DEBUG\] \[\d{5}-\d{5}\] (.*)$")
SEPARATOR = "=" * 79


def log_files(folder):
    """The dated log files in the order they were written: no index, 1, 2, ..."""
    def index(name):
        match = re.match(r"quillmark_\d{8}(?:_(\d+))?\.log$", name)
        return int(match.group(1) or 0) if match else None
    names = [n for n in os.listdir(folder) if index(n) is not None]
    return [os.path.join(folder, n) for n in sorted(names, key=index)]


class LogFile(ServiceTest):
    def test_request_lines_reach_the_log_in_order_across_rotation(self):
        folder = tempfile.mkdtemp(prefix="quillmark-log-")
        self.addCleanup(shutil.rmtree, folder, True)
        os.mkdir(COPY_FOLDER, 0o700)
        with open(os.path.join(COPY_FOLDER, "VALTHERONQuillmark.ini"), "w") as ini:
            ini.write("[VALTHERONQuillmark]\nLog File=%s/quillmark.log\nLog Level=5\n"
                      "Log MaxSize=%d\n" % (folder, MAX_SIZE))
        os.chmod(os.path.join(COPY_FOLDER, "VALTHERONQuillmark.ini"), 0o600)
        svc = self.service(adapters=INSTALLED).start()

        _, _, opened = svc.call({"FunctionName": "QuillmarkEcho", "PathID": CARD_PATH_ID,
                                 "minServerVersion": "1.0.0.0"})
        session = opened["SessionID"]
        calls = [{"SessionId": session, "FunctionName": "QuillmarkEcho"},
                 {"SessionId": session, "FunctionName": "Sign", "Data": "x" * 300},
                 {"SessionId": session, "FunctionName": "setQuillmarkValue", "channel": "c",
                  "domain_list": "*", "value": "v", "timeout": 0},
                 {"SessionId": session, "FunctionName": "getQuillmarkValue", "channel": "c"},
                 {"SessionId": "NOSUCHID_SID", "FunctionName": "QuillmarkEcho"}]
        for round_ in range(12):
            for port in PORTS:
                for params in calls:
                    svc.call(params, port=port)
        requests = 1 + 12 * len(PORTS) * len(calls)
        # The console's lines of a request may reach the pipe after its answer.
        self.assertGreaterEqual(svc.wait_count(SEPARATOR, requests + 1), requests + 1)

        console = svc.plain_lines()
        console = console[console.index(SEPARATOR) + 1:]
        files = log_files(folder)
        self.assertGreaterEqual(len(files), 3)
        logged = []
        for f, path in enumerate(files):
            with open(path) as log:
                text = log.read()
            lines = text.splitlines()
            with self.subTest(file=os.path.basename(path)):
                self.assertEqual(os.stat(path).st_mode & 0o777, 0o600)
                if f + 1 < len(files):
                    self.assertGreater(len(text), MAX_SIZE)
                self.assertLessEqual(len(text) - len(lines[-1]) - 1, MAX_SIZE)
            for line in lines:
                # A value of several lines (the certificate) goes on below its head.
                match = LOG_LINE.match(line)
                logged.append(match.group(1) if match else line)
        logged = logged[logged.index(SEPARATOR) + 1:]
        self.assertEqual(len(logged), len(console))
        self.assertEqual(logged, console)


if __name__ == "__main__":
    unittest.main()
