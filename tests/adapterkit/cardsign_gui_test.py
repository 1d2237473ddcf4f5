"""The card signing adapter's dialogs as a desktop user sees them: the real
pinentry-gtk-2 on an Xvfb display, driven with xdotool's keys as a user
would. The site question is answered "Allow once", the PIN dialog gets the
PIN typed, and openssl verifies the signature. A screenshot of each dialog
goes to the folder QUILLMARK_DIALOG_SHOTS names (the README's pictures in
docs/dialogs are made this way), else to the test's temporary folder."""
import os
import shutil
import subprocess
import threading
import time
import unittest

import cardsign_e2e_test as card
from card_token import USER_PIN

PINENTRY_GTK = "/usr/bin/pinentry-gtk-2"
# The site the dialogs name: long enough to be cut, with a port.
SITE = "https://signing.portal.shop-%s.example:8443" % ("x" * 40)


def setUpModule():
    missing = [tool for tool in ("Xvfb", "xdotool", "import")
               if shutil.which(tool) is None] + ([] if os.access(PINENTRY_GTK, os.X_OK)
                                                  else [PINENTRY_GTK])
    if missing:
        raise unittest.SkipTest("no graphical run: %s missing (scripts/install-deps.sh installs "
                                "xvfb, xdotool, imagemagick and pinentry-gtk2)" % ", ".join(missing))
    card.setUpModule()


def tearDownModule():
    card.tearDownModule()


class Display:
    """An Xvfb display of its own (Xvfb picks a free number)."""

    def __init__(self):
        read, write = os.pipe()
        self.process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write), "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
            pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write)
        with os.fdopen(read) as numbers:
            number = numbers.readline().strip()
        if not number:
            self.process.kill()
            raise unittest.SkipTest("Xvfb did not start")
        self.name = ":" + number
        self.env = dict(os.environ, DISPLAY=self.name)

    def run(self, *command):
        return subprocess.run(list(command), env=self.env, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True, timeout=30)

    def wait_window(self, title):
        """Waits for a visible window with the title and for it to be drawn."""
        found = self.run("xdotool", "search", "--sync", "--onlyvisible", "--name", title)
        if found.returncode != 0:
            raise AssertionError("no window %r: %s" % (title, found.stdout))
        time.sleep(1.5)  # a window mapped is not yet a window painted

    def screenshot(self, path):
        """The screen cut to what is on it, as a PNG."""
        whole = path + ".full.png"
        shot = self.run("import", "-window", "root", whole)
        if shot.returncode != 0:
            raise AssertionError(shot.stdout)
        self.run("convert", whole, "-trim", "+repage", "-strip", path)
        os.remove(whole)

    def close(self):
        self.process.terminate()
        self.process.wait(timeout=10)


class GraphicalDialogs(card.CardSignTest):
    def setUp(self):
        super().setUp()
        self.display = Display()
        self.addCleanup(self.display.close)
        self.shots = os.environ.get("QUILLMARK_DIALOG_SHOTS") or self.folder
        os.makedirs(self.shots, exist_ok=True)

    def call_in_background(self, sid, function, **keys):
        """Starts the call; the returned function waits for its answer."""
        answer = {}
        thread = threading.Thread(target=lambda: answer.update(
            self.call(sid, function, origin=SITE, **keys)))
        thread.start()

        def result():
            thread.join(timeout=60)
            self.assertFalse(thread.is_alive(), "the call did not end")
            return answer
        return result

    def test_site_question_and_pin_dialog_on_a_desktop(self):
        self.start(approved=None, PINENTRY_PROGRAM=PINENTRY_GTK, DISPLAY=self.display.name)
        sid = self.open_session()

        # The site question: Deny has the focus, Tab moves it to "Allow once".
        listed = self.call_in_background(sid, "GetCertificates")
        self.display.wait_window("Card signing")
        self.display.screenshot(os.path.join(self.shots, "site-question.png"))
        self.display.run("xdotool", "key", "Tab")
        self.display.run("xdotool", "key", "Return")
        certificates = listed()
        self.assertIn("certificates", certificates, certificates)
        [key_id] = [c["id"] for c in certificates["certificates"]
                    if c["label"] == card.TOKEN.keys["ec"]["label"]]

        # The PIN dialog names the site, the token and what is signed; the
        # visit was allowed once, so no second site question comes first.
        data = "Order 2026-1217: pay 120.00 EUR to Anna Example".encode()
        signed = self.call_in_background(sid, "Sign", CertificateId=key_id, Data=card.b64(data))
        self.display.wait_window("Card signing")
        self.display.screenshot(os.path.join(self.shots, "pin-dialog.png"))
        self.display.run("xdotool", "type", "--delay", "60", USER_PIN)
        self.display.run("xdotool", "key", "Return")
        self.assertVerified("ec", signed(), data=data)
        for name in ("site-question.png", "pin-dialog.png"):
            self.assertGreater(os.path.getsize(os.path.join(self.shots, name)), 2000, name)
