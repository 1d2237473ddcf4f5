"""What one page may do to another, over the wire against the built service,
with two origins (a bank and an attacker) and the log file at level 5: each
attack fails the way it should, the bank's next call still works, and no PIN,
shared secret or stored value reaches the console or the log."""
import base64
import glob
import json
import os
import pwd
import shutil
import subprocess
import tempfile
import time
import unittest

from quillmark_e2e import (ADAPTER_DIR, COPY_FOLDER, ServiceTest, seat_wrapper, seats_available,
                           write_seat)

CARD_PATH_ID = "A41C7E90D3B2456F8E1A0C9D7B3F6E21"
ADAPTER = os.path.join(ADAPTER_DIR, "E2EAdapter.dylib")
INSTALLED = {"VALTHERON/VALTHERONCardSignAdapter.dylib": ADAPTER}
BANK = "https://bank.example"
EVIL = "https://evil.example"
PARAMETER_IV = "5156414C54484552303132333435363F"  # the build's default
INI = os.path.join(COPY_FOLDER, "VALTHERONQuillmark.ini")

# Texts that must never be seen outside the process.
PINS = ("PINLEAK4711", "PINLEAK4712", "PINLEAK4713")
SHARED_SECRET = "SHAREDSECRET-0123456789abcdefghij"
STORED = "SECRET-TOKEN-123"
FORGED = ("x\n[2026-01-01 00:00:00][VALTHERONQuillmark][Normal] Verify server version: Pass "
          "(FORGED)\u001b]0;pwned")


def encrypted_hex(plain, secret):
    """The page's encryption of a parameter: AES-256-CBC under the first 32
    bytes of the shared secret and the parameter IV, by the openssl tool."""
    cipher = subprocess.run(
        ["openssl", "enc", "-aes-256-cbc", "-K", secret[:32].encode().hex(), "-iv", PARAMETER_IV],
        input=plain.encode(), stdout=subprocess.PIPE, check=True).stdout
    return cipher.hex().upper()


def write_log_ini(folder_mode, log_file):
    os.makedirs(COPY_FOLDER, exist_ok=True)
    os.chmod(COPY_FOLDER, folder_mode)
    with open(INI, "w") as f:
        f.write("[VALTHERONQuillmark]\nLog File=%s\nLog Level=5\n" % log_file)
    os.chmod(INI, 0o600)


class TwoOrigins(ServiceTest):
    def setUp(self):
        super().setUp()
        self.logs = tempfile.mkdtemp(prefix="quillmark-logs-")
        self.addCleanup(shutil.rmtree, self.logs, True)
        write_log_ini(0o700, os.path.join(self.logs, "service.log"))
        self.svc = self.service(adapters=INSTALLED).start()
        self.svc.wait_for("Log state: Enable")

    def call(self, params, origin=BANK, **kwargs):
        return self.svc.call(params, origin=origin, **kwargs)[2]

    def open_session(self, origin=BANK, **extra):
        params = {"FunctionName": "QuillmarkEcho", "PathID": CARD_PATH_ID,
                  "minServerVersion": "1.0.0.0"}
        params.update(extra)
        answer = self.call(params, origin)
        self.assertEqual(answer["result"], "0", answer)
        return answer["SessionID"]

    def bank_still_works(self):
        answer = self.call({"SessionId": self.bank, "FunctionName": "Sign", "Data": "ok"})
        self.assertEqual(answer, {"result": "Sign|main=0|ok"})

    def post_raw(self, text, origin=BANK):
        body = "Parameter=" + base64.b64encode(text.encode()).decode()
        return self.svc.call(None, origin=origin, raw_body=body)[2]

    def test_attacks_fail_and_nothing_secret_leaves_the_process(self):
        self.bank = self.open_session(QuillmarkMode="1")
        self.assertEqual(self.call({"SessionId": self.bank, "FunctionName": "setQuillmarkValue",
                                    "channel": "token", "domain_list": "bank.example",
                                    "timeout": "60", "value": STORED}), {"result": "0"})

        with self.subTest("a body that does not parse is reported by its length"):
            text = '{"FunctionName":"Sign","PIN":"%s",}}' % PINS[0]
            self.assertEqual(self.post_raw(text), {})
            self.svc.wait_for("Error json: %d bytes" % len(text))
            self.bank_still_works()

        with self.subTest("a hide marker masks a quillmark key"):
            self.call({"SessionId": self.bank, "FunctionName": "QuillmarkEcho",
                       "QuillmarkPIN": PINS[2], "QuillmarkPIN_QuillmarkHide": "true"})
            self.svc.wait_for("QuillmarkPIN: " + "*" * len(PINS[2]))

        with self.subTest("an encrypted value is stored decrypted and shown masked"):
            answer = self.call({"SessionId": self.bank, "FunctionName": "setQuillmarkValue",
                                "channel": "vault", "domain_list": "bank.example",
                                "value": encrypted_hex(PINS[1], SHARED_SECRET),
                                "value_QuillmarkEncryptFlag": "true",
                                "Quillmark_share_secret": SHARED_SECRET})
            self.assertEqual(answer, {"result": "0"})
            answer = self.call({"SessionId": self.bank, "FunctionName": "getQuillmarkValue",
                                "channel": "vault"})
            self.assertEqual(answer, {"result": PINS[1]})

        with self.subTest("a forged line stays on its own line, escaped"):
            answer = self.call({"SessionId": self.bank, "FunctionName": "Sign", "Data": FORGED})
            self.assertEqual(answer, {"result": "Sign|main=0|" + FORGED})
            escaped = "(FORGED)\\x1b]0;pwned"
            self.svc.wait_for("Data: x\\n[2026-01-01 00:00:00]")
            self.svc.wait_for("Sign|main=0|x\\n[2026-01-01 00:00:00]")
            forged_lines = [l for l in self.svc.plain_lines() if "(FORGED)" in l]
            self.assertEqual(len(forged_lines), 2, forged_lines)
            for line in forged_lines:
                self.assertIn(escaped, line)

        with self.subTest("another origin cannot evict the bank's session"):
            for _ in range(40):
                self.open_session(EVIL)
            self.bank_still_works()

        with self.subTest("a request without an Origin header is refused"):
            self.assertEqual(self.call({"SessionId": self.bank, "FunctionName": "Sign"},
                                       origin=None), {"result": "61012"})
            self.bank_still_works()

        with self.subTest("an origin from the Referer must be a page origin"):
            for origin, referer in (("", "//"), ("null", "https:///x"), ("null", "file:///a/b"),
                                    ("null", "https://a b/c")):
                answer = self.svc.call({"SessionId": self.bank, "FunctionName": "Sign"},
                                       origin=origin, headers={"Referer": referer})[2]
                self.assertEqual(answer, {"result": "61012"}, referer)
            answer = self.svc.call({"SessionId": self.bank, "FunctionName": "Sign", "Data": "r"},
                                   origin="null", headers={"Referer": "https://ref.example:8443/a"})[2]
            self.assertEqual(answer, {"result": "Sign|main=0|r"})
            self.bank_still_works()

        evil = self.open_session(EVIL)

        def evil_store(channel, value="v", domain_list="*", timeout="2147483647"):
            return self.call({"SessionId": evil, "FunctionName": "setQuillmarkValue",
                              "channel": channel, "domain_list": domain_list,
                              "timeout": timeout, "value": value}, EVIL)["result"]

        def bank_reads(channel):
            return self.call({"SessionId": self.bank, "FunctionName": "getQuillmarkValue",
                              "channel": channel})["result"]

        with self.subTest("another origin cannot replace the bank's channel"):
            self.assertEqual(evil_store("TOKEN", "evil-value"), "61012")
            self.assertEqual(bank_reads("token"), STORED)

        with self.subTest("another origin holds at most half the channels, for a day at most"):
            codes = [evil_store("evil%d" % i) for i in range(16)]
            self.assertEqual(codes.count("0"), 8, codes)
            self.assertEqual(set(codes[8:]), {"61019"})
            self.svc.wait_for("QuillmarkValue timeout cut to minutes: 1440")
            self.assertEqual(self.call({"SessionId": self.bank, "FunctionName": "setQuillmarkValue",
                                        "channel": "after", "domain_list": "bank.example",
                                        "value": "later"}), {"result": "0"})
            self.assertEqual(bank_reads("after"), "later")

        with self.subTest("values and domain lists have a size limit"):
            self.assertEqual(evil_store("evil0", "v" * (64 * 1024 + 1)), "61005")
            self.assertEqual(evil_store("evil0", domain_list=";" * (16 * 1024 + 1)), "61005")

        with self.subTest("the worst domain list is read at once and the bank goes on"):
            worst = ";".join(["*a*" + "a" * 249 + "b"] * 64)
            self.assertEqual(evil_store("evil1", domain_list=worst), "0")
            label = "a" * 63
            long_origin = "https://" + ".".join([label] * 4)
            answer = self.call({"SessionId": evil, "FunctionName": "getQuillmarkValue",
                                "channel": "evil1"}, long_origin)
            self.assertEqual(answer, {"result": ""})
            self.bank_still_works()
            self.assertEqual(bank_reads("token"), STORED)

        # Everything the run printed and logged, searched as bytes (the last
        # request's lines are in once its echo line is).
        echoes = self.svc.count("Browser mode: Active")
        self.svc.call({"SessionId": self.bank, "FunctionName": "QuillmarkEcho"})
        self.svc.wait_count("Browser mode: Active", echoes + 1)
        with self.svc.lock:
            console = "\n".join(self.svc.lines).encode()
        logs = sorted(glob.glob(os.path.join(self.logs, "*")))
        self.assertTrue(logs, "the log file was written")
        log = b""
        for path in logs:
            with open(path, "rb") as f:
                log += f.read()
        for name, output in (("console", console), ("log", log)):
            for secret in PINS + (SHARED_SECRET, STORED, encrypted_hex(PINS[1], SHARED_SECRET)):
                self.assertNotIn(secret.encode(), output, "%s shows %s" % (name, secret))
            self.assertNotIn(b"\x1b]0;pwned", output, name)
            self.assertIn(b"(FORGED)\\x1b]0;pwned", output, name)
        # Every log line starts with the writer's own stamp: none was forged.
        self.assertNotIn(b"\n[2026-01-01 00:00:00][VALTHERONQuillmark]", log)


@unittest.skipUnless(os.geteuid() == 0, "needs root to make a folder of another user")
class HostileCopyFolder(ServiceTest):
    """/tmp/VALTHERONQuillmark made beforehand by another user, writable by all."""

    def setUp(self):
        super().setUp()
        if not seats_available():
            self.skipTest("needs unshare and a seat state of the test's own for a shutdown")
        self.logs = tempfile.mkdtemp(prefix="quillmark-logs-")
        self.addCleanup(shutil.rmtree, self.logs, True)
        write_log_ini(0o777, os.path.join(self.logs, "planted.log"))
        nobody = pwd.getpwnam("nobody")
        os.chown(COPY_FOLDER, nobody.pw_uid, nobody.pw_gid)
        os.chown(INI, nobody.pw_uid, nobody.pw_gid)
        self.seats = tempfile.mkdtemp(prefix="quillmark-seats-")
        self.addCleanup(shutil.rmtree, self.seats, True)
        write_seat(self.seats, 1000)
        self.svc = self.service(adapters=INSTALLED)
        self.svc.wrapper = seat_wrapper(self.seats)

    def test_copies_go_to_a_private_folder_and_the_log_there_is_ignored(self):
        self.svc.start()
        self.svc.wait_for("Copy folder is not private: %s is owned by another user" % COPY_FOLDER)
        self.svc.wait_for("Log configuration ignored: %s is owned by another user" % COPY_FOLDER)
        lines = self.svc.plain_lines()
        self.assertTrue(any("[Error] Log configuration ignored: " in l for l in lines))
        copy_line = [l for l in lines if "CopyPath: " in l][0]
        private = copy_line.split("CopyPath: ", 1)[1]
        self.assertTrue(private.startswith(COPY_FOLDER + "."), private)
        self.assertEqual(os.stat(private).st_mode & 0o7777, 0o700)

        ids = []
        for _ in range(2):
            answer = self.svc.call({"FunctionName": "QuillmarkEcho", "PathID": CARD_PATH_ID,
                                    "minServerVersion": "1.0.0.0"}, origin=BANK)[2]
            self.assertEqual(answer["result"], "0")
            ids.append(answer["SessionID"])
        self.assertEqual(self.svc.wait_count("Copied adapter: Active", 2), 2)
        self.assertEqual(sorted(os.listdir(private)),
                         sorted("VALTHERONCardSignAdapter-%s.dylib" % i for i in ids))
        self.assertEqual(os.listdir(COPY_FOLDER), ["VALTHERONQuillmark.ini"])
        self.assertEqual(os.listdir(self.logs), [])

        write_seat(self.seats, 1001)  # another user at the console: the service stops
        self.assertEqual(self.svc.call({"SessionId": ids[0], "FunctionName": "Sign"},
                                       origin=BANK)[2], {"result": "61012"})
        self.assertEqual(self.svc.wait_exit(), 0)
        self.assertFalse(os.path.exists(private))
        self.assertEqual(self.svc.count("Delete copy folder state: Success"), 1)
        self.assertEqual(os.listdir(self.logs), [])


if __name__ == "__main__":
    unittest.main()
