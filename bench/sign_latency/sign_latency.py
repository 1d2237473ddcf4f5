#!/usr/bin/env python3
"""Card signing latency: how long a page waits for the card signing adapter,
next to the token's own signing time, in one run.

A SoftHSM2 token made as users make one (keys imported with softhsm2-util,
private until the login), the built service with the card signing adapter,
a site approved in a temporary HOME and no PIN dialog (the PIN travels in
each request). Every service figure is the time from sending the POST on a
kept-alive HTTPS connection to having the whole answer; each call logs in to
the token, as every Sign does. The references sign the same data on the
same token with the same mechanism:
- a warm loop in one process (PyKCS11 over the SoftHSM2 module, loaded once):
  per signature a session, the login, the key lookup by id and the signature,
  which is the token's share of one Sign; and the signature alone on a
  session that stays logged in;
- pkcs11-tool, one process per signature (module load, login, sign) run in
  a loop, and the same loop's process-start-only time (--show-info).
The service's share of a Sign is its median minus the warm loop's
session+login+sign median; the row "round trip without the token" (a
function the adapter does not know) is the HTTPS and dispatch part of it.

Usage: sign_latency.py [rounds]   (QUILLMARK_BUILD_DIR names the build)
Prints one table: median and 90th percentile in milliseconds."""
import base64
import hashlib
import json
import math
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
sys.path[:0] = [os.path.join(SOURCE, "tests", "support"), os.path.join(SOURCE, "tests", "adapterkit")]

from card_token import USER_PIN, CardToken  # noqa: E402
from quillmark_e2e import ADAPTER_DIR, Service  # noqa: E402

SOFTHSM_MODULE = "/usr/lib/softhsm/libsofthsm2.so"
CARD_PATH_ID = "A41C7E90D3B2456F8E1A0C9D7B3F6E21"
ORIGIN = "https://bench.example"
DATA = b"The quick brown fox signs the contract of 2026-12-17.\n"
# key name: pkcs11-tool's mechanism and input for the same signature as
# Sign's default. SoftHSM2 has no ECDSA-SHA256 mechanism, so the EC
# reference signs the SHA-256 digest, as the adapter does through GnuTLS.
MECHANISMS = {"ec": ("ECDSA", hashlib.sha256(DATA).digest()), "rsa": ("SHA256-RSA-PKCS", DATA)}


def summary(samples):
    ordered = sorted(samples)
    return statistics.median(ordered), ordered[math.ceil(len(ordered) * 0.9) - 1]


def timed(rounds, action):
    action()  # warm-up
    samples = []
    for _ in range(rounds):
        start = time.perf_counter()
        action()
        samples.append((time.perf_counter() - start) * 1000)
    return summary(samples)


def warm_loop(token, rounds):
    """The token's own times, from one process that keeps the module loaded."""
    import PyKCS11  # python3-pykcs11
    os.environ["SOFTHSM2_CONF"] = token.config
    library = PyKCS11.PyKCS11Lib()
    library.load(SOFTHSM_MODULE)
    [slot] = [s for s in library.getSlotList(tokenPresent=True)
              if library.getTokenInfo(s).label.strip() == token.label]
    mechanisms = {"ec": PyKCS11.Mechanism(PyKCS11.CKM_ECDSA, None),
                  "rsa": PyKCS11.Mechanism(PyKCS11.CKM_SHA256_RSA_PKCS, None)}
    rows = []
    for name, (_, signed) in MECHANISMS.items():
        template = [(PyKCS11.CKA_CLASS, PyKCS11.CKO_PRIVATE_KEY),
                    (PyKCS11.CKA_ID, bytes.fromhex(token.keys[name]["id"]))]

        def one_call():
            session = library.openSession(slot, PyKCS11.CKF_SERIAL_SESSION)
            session.login(USER_PIN)
            [key] = session.findObjects(template)
            session.sign(key, signed, mechanisms[name])
            session.logout()
            session.closeSession()

        rows.append(("token: session+login+sign %s" % name.upper(), timed(rounds, one_call)))
        session = library.openSession(slot, PyKCS11.CKF_SERIAL_SESSION)
        session.login(USER_PIN)
        [key] = session.findObjects(template)
        rows.append(("token: sign only %s" % name.upper(),
                     timed(rounds, lambda: session.sign(key, signed, mechanisms[name]))))
        session.logout()
        session.closeSession()
    return rows


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 100
    work = tempfile.mkdtemp(prefix="quillmark-sign-latency-")
    try:
        measure(rounds, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def measure(rounds, work):
    token = CardToken(os.path.join(work, "token"))
    home = os.path.join(work, "home")
    os.makedirs(os.path.join(home, ".config", "quillmark"), mode=0o700)
    sites = os.path.join(home, ".config", "quillmark", "sites")
    with open(sites, "w") as out:
        out.write(ORIGIN + "\n")
    os.chmod(sites, 0o600)
    service = Service(adapters={"VALTHERON/VALTHERONCardSignAdapter.dylib":
                                os.path.join(ADAPTER_DIR, "CardSignAdapter.dylib")},
                      env={"SOFTHSM2_CONF": token.config, "HOME": home,
                           "PINENTRY_PROGRAM": os.path.join(work, "no-dialog")})
    service.start()
    rows = []
    try:
        connection = service.connection()

        def call(request):
            _, _, answer = service.call(request, origin=ORIGIN, connection=connection)
            return answer

        opened = call({"FunctionName": "QuillmarkEcho", "PathID": CARD_PATH_ID,
                       "minServerVersion": "1.0.0.0"})
        sid = opened["SessionID"]

        def card(function, **keys):
            answer = json.loads(call(dict(keys, SessionId=sid, FunctionName=function))["result"])
            if "error" in answer:
                raise SystemExit("%s failed: %s" % (function, answer["error"]))
            return answer

        listed = card("GetCertificates")["certificates"]
        ids = {c["label"]: c["id"] for c in listed}
        data = base64.b64encode(DATA).decode()
        challenge = base64.b64encode(os.urandom(32)).decode()
        # The way in and out alone: a function the adapter does not know
        # answers at once, without touching a token.
        rows.append(("round trip without the token", timed(rounds, lambda: call(
            {"SessionId": sid, "FunctionName": "NoSuchFunction"}))))
        rows.append(("GetCertificates", timed(rounds, lambda: card("GetCertificates"))))
        for name in ("ec", "rsa"):
            certificate_id = ids[token.keys[name]["label"]]
            rows.append(("Sign %s" % name.upper(), timed(rounds, lambda: card(
                "Sign", CertificateId=certificate_id, Data=data, Pin=USER_PIN))))
            rows.append(("Authenticate %s" % name.upper(), timed(rounds, lambda: card(
                "Authenticate", CertificateId=certificate_id, Challenge=challenge,
                Pin=USER_PIN))))
    finally:
        service.stop()

    env = dict(os.environ, SOFTHSM2_CONF=token.config)

    def tool(*options):
        subprocess.run(["pkcs11-tool", "--module", SOFTHSM_MODULE] + list(options), env=env,
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    rows += warm_loop(token, rounds)
    rows.append(("pkcs11-tool start only", timed(rounds, lambda: tool("--show-info"))))
    for name, (mechanism, signed) in MECHANISMS.items():
        data_file = os.path.join(work, "data-" + name)
        with open(data_file, "wb") as out:
            out.write(signed)
        rows.append(("pkcs11-tool sign %s" % name.upper(), timed(rounds, lambda: tool(
            "--token-label", token.label, "--login", "--pin", USER_PIN, "--sign",
            "--mechanism", mechanism, "--id", token.keys[name]["id"],
            "--input-file", data_file, "--output-file", os.path.join(work, "sig")))))

    print("%d rounds each; milliseconds" % rounds)
    print("| what | median | p90 |")
    print("|---|---|---|")
    for what, (median, p90) in rows:
        print("| %s | %.2f | %.2f |" % (what, median, p90))


if __name__ == "__main__":
    main()
