#!/usr/bin/env python3
"""A stand-in for the pinentry dialog program: speaks the Assuan protocol on
standard input and output. What it does at GETPIN is read from the file that
FAKE_PINENTRY_SCRIPT names, at that moment:
  pin:<text>       answers the PIN
  cancel           answers as a dialog closed by the user
  fail             answers an error that is no cancel
  delay:<s>:<text> waits s seconds, then answers the PIN
  until:<file>:<text> waits until file exists (two minutes at most), then
                   answers the PIN
What it does at CONFIRM is read from the file that FAKE_PINENTRY_CONFIRM
names (a missing file counts as "cancel"), answered as pinentry does:
  ok               the OK button: OK
  notok            the not-OK button: GPG_ERR_NOT_CONFIRMED
  cancel           the cancel button or a closed window: GPG_ERR_CANCELED
  fail             an error that is neither
  delay:<s>:<button> waits s seconds, then answers as the button
Every command except the PIN's answer is appended to the file that
FAKE_PINENTRY_LOG names, one line each (SETDESC, SETOK and the other texts
unescaped from Assuan, then with "\\" and line breaks written as \\\\ and \\n).
When FAKE_PINENTRY_PIDS names a file, the program appends its process id to
it when it starts, so a test can see when the dialog ends."""
import os
import sys
import time


def unescape(text):
    return text.replace("%0A", "\n").replace("%0D", "\r").replace("%25", "%")


def escape(text):
    return text.replace("%", "%25").replace("\n", "%0A").replace("\r", "%0D")


def log(line):
    with open(os.environ["FAKE_PINENTRY_LOG"], "a", encoding="utf-8") as out:
        out.write(line.replace("\\", "\\\\").replace("\n", "\\n") + "\n")


def answer(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def getpin():
    with open(os.environ["FAKE_PINENTRY_SCRIPT"]) as script:
        action = script.read().strip()
    if action.startswith("delay:"):
        _, seconds, action = action.split(":", 2)
        time.sleep(float(seconds))
        action = "pin:" + action
    elif action.startswith("until:"):
        _, path, action = action.split(":", 2)
        deadline = time.time() + 120
        while not os.path.exists(path) and time.time() < deadline:
            time.sleep(0.05)
        action = "pin:" + action
    if action.startswith("pin:"):
        answer("D " + escape(action[4:]))
        answer("OK")
    elif action == "cancel":
        answer("ERR 83886179 Operation cancelled <Pinentry>")
    else:
        answer("ERR 83886337 No such device <Pinentry>")


# What pinentry answers for each button (gpg-error codes with the pinentry source).
CONFIRM_ANSWERS = {
    "ok": "OK",
    "notok": "ERR 83886194 Not confirmed <Pinentry>",
    "cancel": "ERR 83886179 Operation cancelled <Pinentry>",
    "fail": "ERR 83886337 No such device <Pinentry>",
}


def confirm():
    try:
        with open(os.environ.get("FAKE_PINENTRY_CONFIRM", "")) as script:
            action = script.read().strip()
    except OSError:
        action = "cancel"
    if action.startswith("delay:"):
        _, seconds, action = action.split(":", 2)
        time.sleep(float(seconds))
    answer(CONFIRM_ANSWERS[action])


def main():
    if os.environ.get("FAKE_PINENTRY_PIDS"):
        with open(os.environ["FAKE_PINENTRY_PIDS"], "a") as out:
            out.write("%d\n" % os.getpid())
    answer("OK Pleased to meet you")
    for raw in sys.stdin:
        line = raw.rstrip("\n")
        command, _, argument = line.partition(" ")
        log(command + (" " + unescape(argument) if argument else ""))
        if command == "GETPIN":
            getpin()
        elif command == "CONFIRM":
            confirm()
        elif command == "BYE":
            answer("OK closing connection")
            return
        else:
            answer("OK")


if __name__ == "__main__":
    main()
