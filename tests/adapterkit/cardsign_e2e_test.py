"""The card signing adapter through the running service, as a page drives it:
a SoftHSM2 token made for the test, every signature checked by openssl
against the certificate's public key, the PIN and site approval dialogs
played by a stand-in pinentry that speaks Assuan, and the approved sites in
the files of a temporary HOME (and of an /etc seen through an overlay)."""
import base64
import datetime
import glob
import hashlib
import json
import os
import re
import shutil
import signal
import stat
import subprocess
import tempfile
import threading
import time
import unittest

from quillmark_e2e import ADAPTER_DIR, COPY_FOLDER, ServiceTest
from card_token import EC_OPTIONS, TOKEN_LABEL, USER_PIN, CardToken, write_config

CARD_PATH_ID = "A41C7E90D3B2456F8E1A0C9D7B3F6E21"
ADAPTER = os.path.join(ADAPTER_DIR, "CardSignAdapter.dylib")
INSTALLED = {"VALTHERON/VALTHERONCardSignAdapter.dylib": ADAPTER}
FAKE_PINENTRY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fake_pinentry.py")
PARAMETER_IV = os.environ.get("QUILLMARK_PARAMETER_IV", "5156414C54484552303132333435363F")
# The origin the harness's calls come from, approved in every test's HOME
# unless the test says otherwise.
PAGE_ORIGIN = "https://page.example"
# The dialogs join every place a line may break at inside a site's name.
WORD_JOINER = "\u2060"
HASHES = {"SHA-256": "sha256", "SHA-384": "sha384", "SHA-512": "sha512"}
SCHEMES = {"rsa": ("RSA-PKCS1-v1_5", "RSA-PSS"), "ec": ("ECDSA",)}
# openssl's options for each scheme; RSA-PSS salts are as long as the hash.
# The user a service runs as when it must read a user's own p11-kit
# configuration, which p11-kit ignores for root ("nobody" on Debian).
UNPRIVILEGED = 65534
PKEYUTL = {"RSA-PKCS1-v1_5": [], "ECDSA": [],
           "RSA-PSS": ["-pkeyopt", "rsa_padding_mode:pss", "-pkeyopt", "rsa_pss_saltlen:digest"]}

TOKEN = None
WORK = None


def setUpModule():
    global TOKEN, WORK
    for tool in ("softhsm2-util", "p11tool", "openssl"):
        if shutil.which(tool) is None:
            raise unittest.SkipTest("%s is not installed (scripts/install-deps.sh installs it)"
                                    % tool)
    WORK = tempfile.mkdtemp(prefix="quillmark-card-")
    TOKEN = CardToken(os.path.join(WORK, "token"))


def tearDownModule():
    if WORK:
        shutil.rmtree(WORK, ignore_errors=True)


def b64(data):
    return base64.b64encode(data).decode()


def openssl(args, data=None):
    return subprocess.run(["openssl"] + args, input=data, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT)


def verify_signature(key, scheme, hash_name, signature, data=None, digest=None):
    """openssl pkeyutl's verdict on a signature by a key of the test token:
    (verified, output)."""
    return verify_signature_with(TOKEN.keys[key]["public"], scheme, hash_name, signature,
                                 data, digest)


def verify_signature_with(public_key, scheme, hash_name, signature, data=None, digest=None):
    """openssl pkeyutl's verdict on a signature by public_key (a PEM file)."""
    folder = tempfile.mkdtemp(dir=WORK)
    sig_file = os.path.join(folder, "sig")
    with open(sig_file, "wb") as out:
        out.write(signature)
    args = ["pkeyutl", "-verify", "-pubin", "-inkey", public_key,
            "-sigfile", sig_file] + PKEYUTL[scheme]
    if data is not None:
        args += ["-rawin", "-digest", HASHES[hash_name]]
        result = openssl(args, data)
    else:
        args += ["-pkeyopt", "digest:" + HASHES[hash_name]]
        result = openssl(args, digest)
    output = result.stdout.decode(errors="replace")
    return result.returncode == 0 and "Signature Verified Successfully" in output, output


def encrypt_parameter(text, secret):
    """The hexadecimal AES-256-CBC form of text that the encrypted marker means."""
    result = subprocess.run(
        ["openssl", "enc", "-aes-256-cbc", "-nosalt", "-K", secret[:32].encode().hex(),
         "-iv", PARAMETER_IV], input=text.encode(), stdout=subprocess.PIPE, check=True)
    return result.stdout.hex().upper()


def approve_sites(home, origins, mode=0o600):
    """The user's approved-sites file in home, listing origins."""
    folder = os.path.join(home, ".config", "quillmark")
    os.makedirs(folder, mode=0o700, exist_ok=True)
    path = os.path.join(folder, "sites")
    with open(path, "w") as out:
        out.write("".join("%s 2026-12-16\n" % origin for origin in origins))
    os.chmod(path, mode)
    return path


def give_to_user(paths):
    """Hands folders to UNPRIVILEGED, for a service that runs as that user."""
    for path in paths:
        os.chown(path, UNPRIVILEGED, UNPRIVILEGED)
        for folder, folders, files in os.walk(path):
            for name in folders + files:
                os.chown(os.path.join(folder, name), UNPRIVILEGED, UNPRIVILEGED,
                         follow_symlinks=False)


class CardSignTest(ServiceTest):
    def setUp(self):
        super().setUp()
        self.folder = tempfile.mkdtemp(dir=WORK)
        self.dialog_log = os.path.join(self.folder, "dialog.log")
        self.dialog_script = os.path.join(self.folder, "dialog.script")
        self.dialog_confirm = os.path.join(self.folder, "dialog.confirm")
        self.set_dialog("cancel")
        self.log_folder = os.path.join(self.folder, "log")
        os.makedirs(self.log_folder)
        self.home = os.path.join(self.folder, "home")

    def start(self, wrapper=None, unprivileged=False, approved=(PAGE_ORIGIN,), **env):
        """The service with the card signing adapter, the test token, the
        stand-in dialog, a level-5 log file and a HOME whose approved-sites
        file lists approved (none written when it is None)."""
        os.makedirs(COPY_FOLDER, mode=0o700, exist_ok=True)
        with open(os.path.join(COPY_FOLDER, "VALTHERONQuillmark.ini"), "w") as ini:
            ini.write("[VALTHERONQuillmark]\nLog File=%s\nLog Level=5\n"
                      % os.path.join(self.log_folder, "quillmark.log"))
        runtime = os.path.join(self.folder, "runtime")
        os.makedirs(runtime, mode=0o700, exist_ok=True)
        settings = {"SOFTHSM2_CONF": TOKEN.config, "PINENTRY_PROGRAM": FAKE_PINENTRY,
                    "XDG_RUNTIME_DIR": runtime,
                    "FAKE_PINENTRY_LOG": self.dialog_log,
                    "FAKE_PINENTRY_SCRIPT": self.dialog_script,
                    "FAKE_PINENTRY_CONFIRM": self.dialog_confirm,
                    "HOME": self.home, "XDG_CONFIG_HOME": None}
        settings.update(env)
        os.makedirs(settings["HOME"], exist_ok=True)
        self.sites = os.path.join(settings["HOME"], ".config", "quillmark", "sites")
        if approved is not None:
            approve_sites(settings["HOME"], approved)
        # The service serves only clients of its own user.
        svc = self.service(adapters=INSTALLED, wrapper=wrapper,
                           client_wrapper=wrapper if unprivileged else None)
        if unprivileged:
            give_to_user([svc.folder, COPY_FOLDER, settings["HOME"], runtime])
        for name, value in settings.items():  # None: the variable is left out
            if value is None:
                svc.env.pop(name, None)
            else:
                svc.env[name] = value
        self.svc = svc.start()
        return self.svc

    def set_dialog(self, action):
        with open(self.dialog_script, "w") as out:
            out.write(action)

    def set_confirm(self, button):
        """The button the stand-in dialog's user presses at CONFIRM."""
        with open(self.dialog_confirm, "w") as out:
            out.write(button)

    def dialog_commands(self):
        """The commands the stand-in dialog received, their texts as shown
        (line breaks included) without the word joiners that keep a host on
        one line."""
        if not os.path.exists(self.dialog_log):
            return []
        with open(self.dialog_log, encoding="utf-8") as log:
            lines = log.read().replace(WORD_JOINER, "").splitlines()
        return [re.sub(r"\\(.)", lambda m: "\n" if m.group(1) == "n" else m.group(1), line)
                for line in lines]

    def descriptions(self):
        """The text of every dialog shown so far, its lines split."""
        return [c[len("SETDESC "):].split("\n") for c in self.dialog_commands()
                if c.startswith("SETDESC")]

    def open_session(self):
        _, _, opened = self.svc.call({"FunctionName": "QuillmarkEcho", "PathID": CARD_PATH_ID,
                                      "minServerVersion": "1.0.0.0"})
        self.assertEqual(opened["result"], "0", opened)
        self.assertEqual(opened["LibVersion"], "1.2.0.0")
        return opened["SessionID"]

    def call(self, sid, function, origin=PAGE_ORIGIN, **keys):
        keys = {k: v for k, v in keys.items() if v is not None}  # None: key left out
        _, _, answer = self.svc.call(dict(keys, SessionId=sid, FunctionName=function),
                                     origin=origin)
        return json.loads(answer["result"])

    def certificates(self, sid):
        """The test token's keyed certificates as listed, by key name."""
        listed = self.call(sid, "GetCertificates")["certificates"]
        names = {made["label"]: name for name, made in TOKEN.keys.items()}
        return {names[c["label"]]: c for c in listed if c["label"] in names}

    def sign(self, sid, certificate_id, **keys):
        keys.setdefault("Pin", USER_PIN)
        return self.call(sid, "Sign", CertificateId=certificate_id, **keys)

    def assertError(self, answer, code):
        self.assertIn("error", answer, answer)
        self.assertEqual(answer["error"]["code"], code, answer)

    def assertVerified(self, key, answer, data=None, digest=None):
        self.assertIn("signature", answer, answer)
        verified, output = verify_signature(key, answer["scheme"], answer["hashAlgorithm"],
                                            base64.b64decode(answer["signature"]), data, digest)
        self.assertTrue(verified, "%s: %s" % (answer, output))


class Library(unittest.TestCase):
    def test_exports_only_the_entry_points(self):
        # The service's units inside (the getters) stay hidden, so they never
        # bind to the service's own copies.
        if not os.path.exists(ADAPTER):
            self.skipTest("adapter not built")
        symbols = subprocess.run(["nm", "-D", "--defined-only", ADAPTER], check=True,
                                 stdout=subprocess.PIPE).stdout.decode().split("\n")
        names = sorted(line.split()[-1] for line in symbols if line.strip()
                       and line.split()[1] in ("T", "W", "D", "B")
                       and not line.split()[-1].startswith("__"))  # sanitizer runtime
        # The module list entry is for the adapter's own copies.
        self.assertEqual(names, ["callJsonMapMethod", "cancelCallMethod", "quillmarkCardModuleList1"])


class Certificates(CardSignTest):
    def test_lists_the_user_certificates_as_openssl_reads_them(self):
        self.start()
        self.set_dialog("pin:" + USER_PIN)
        sid = self.open_session()
        listed = self.call(sid, "GetCertificates")["certificates"]
        # The keys are private objects; SoftHSM2 requires a login, so even the
        # certificate without a key may have one there. Never a CA's (by basic
        # constraints or by the object's certificate category).
        self.assertEqual(sorted(c["label"] for c in listed), ["Orphan", "Signing EC", "Signing RSA"])
        self.assertNotIn("GETPIN", self.dialog_commands())  # listing never logs in
        certificates = self.certificates(sid)
        for key, entry in certificates.items():
            with self.subTest(key=key):
                made = TOKEN.keys[key]
                pem = made["certificate"]
                subject = openssl(["x509", "-in", pem, "-noout", "-subject", "-nameopt",
                                   "RFC2253,-esc_msb"]).stdout.decode().strip()
                dates = openssl(["x509", "-in", pem, "-noout", "-startdate", "-enddate",
                                 "-dateopt", "iso_8601"]).stdout.decode().split()
                self.assertEqual(entry["subject"], subject.split("=", 1)[1])
                self.assertEqual(entry["issuer"], entry["subject"])  # self-signed
                self.assertEqual(entry["notBefore"], dates[0].split("=")[1] + "T" + dates[1])
                self.assertEqual(entry["notAfter"], dates[2].split("=")[1] + "T" + dates[3])
                self.assertEqual(entry["serial"], made["serial"])
                self.assertEqual(base64.b64decode(entry["certificate"]), made["der"])
                self.assertEqual((entry["label"], entry["token"]), (made["label"], TOKEN_LABEL))
                self.assertEqual(entry["keyType"], "EC" if key == "ec" else "RSA")
                self.assertTrue(entry["id"].startswith("pkcs11:"), entry["id"])
                self.assertIn("id=%%%s" % made["id"], entry["id"])
                self.assertIn("type=cert", entry["id"])
        # The quote, the backslash and the umlauts of the RSA subject survive.
        self.assertIn('Quote \\" Back\\\\slash \u00dcml\u00e4ut', certificates["rsa"]["subject"])

    def test_no_token(self):
        empty = os.path.join(self.folder, "empty")
        os.makedirs(empty)
        self.start(SOFTHSM2_CONF=write_config(empty))
        sid = self.open_session()
        self.assertError(self.call(sid, "GetCertificates"), "TOKEN_NOT_PRESENT")
        answer = self.sign(sid, "pkcs11:token=Quillmark%20Test%20Token;id=%01;type=cert",
                           Data=b64(b"x"))
        self.assertError(answer, "TOKEN_NOT_PRESENT")


class AlwaysAuthenticate(CardSignTest):
    """A key that needs the PIN before every signature (SoftHSM2 enforces
    CKA_ALWAYS_AUTHENTICATE): the one PIN of the call, from the page or the
    dialog, serves the login and the key's own PIN check, and the dialog is
    shown once."""

    def test_one_pin_serves_the_login_and_the_key(self):
        token = CardToken(os.path.join(self.folder, "always"), label="Always Token", keys=())
        token.add_key("ec", EC_OPTIONS, "05", "Always EC", "/CN=Always/O=Quillmark Test",
                      always_authenticate=True)
        self.start(SOFTHSM2_CONF=token.config)
        sid = self.open_session()
        [listed] = self.call(sid, "GetCertificates")["certificates"]
        self.set_dialog("pin:" + USER_PIN)
        for pin in (USER_PIN, None):
            with self.subTest(pin="page" if pin else "dialog"):
                open(self.dialog_log, "w").close()
                answer = self.sign(sid, listed["id"], Data=b64(b"a"), Pin=pin)
                self.assertIn("signature", answer, answer)
                verified, output = verify_signature_with(
                    token.keys["ec"]["public"], "ECDSA", "SHA-256",
                    base64.b64decode(answer["signature"]), data=b"a")
                self.assertTrue(verified, output)
                self.assertEqual(self.dialog_commands().count("GETPIN"), 0 if pin else 1)


class StartedCardSignTest(CardSignTest):
    """A running service with the test token, a session, and the ids of the
    token's keyed certificates."""

    def setUp(self):
        super().setUp()
        self.start()
        self.sid = self.open_session()
        self.ids = {k: c["id"] for k, c in self.certificates(self.sid).items()}


class Signing(StartedCardSignTest):
    def test_every_scheme_and_hash_verifies(self):
        data = "Pay 10 \u20ac to account 42\n".encode()
        for key, schemes in SCHEMES.items():
            for scheme in schemes:
                for hash_name in HASHES:
                    with self.subTest(key=key, scheme=scheme, hash=hash_name):
                        answer = self.sign(self.sid, self.ids[key], Data=b64(data),
                                           Scheme=scheme, HashAlgorithm=hash_name)
                        self.assertEqual((answer.get("scheme"), answer.get("hashAlgorithm")),
                                         (scheme, hash_name), answer)
                        self.assertVerified(key, answer, data=data)
                    with self.subTest(key=key, scheme=scheme, hash=hash_name, input="Digest"):
                        digest = hashlib.new(HASHES[hash_name], data).digest()
                        answer = self.sign(self.sid, self.ids[key], Digest=b64(digest),
                                           Scheme=scheme, HashAlgorithm=hash_name)
                        self.assertVerified(key, answer, digest=digest)

    def test_defaults_and_a_tampered_message(self):
        data = b"default scheme and hash"
        for key, scheme in (("rsa", "RSA-PKCS1-v1_5"), ("ec", "ECDSA")):
            with self.subTest(key=key):
                answer = self.sign(self.sid, self.ids[key], Data=b64(data))
                self.assertEqual((answer["scheme"], answer["hashAlgorithm"]), (scheme, "SHA-256"))
                self.assertVerified(key, answer, data=data)
                verified, _ = verify_signature(key, scheme, "SHA-256",
                                               base64.b64decode(answer["signature"]),
                                               data=data + b"!")
                self.assertFalse(verified)

    def test_cms_verifies_detached_with_signing_time(self):
        data = b"contract text\r\nsecond line"
        content = os.path.join(self.folder, "content")
        with open(content, "wb") as out:
            out.write(data)
        for key in ("rsa", "ec"):
            with self.subTest(key=key):
                answer = self.call(self.sid, "SignCMS", CertificateId=self.ids[key],
                                   Data=b64(data), HashAlgorithm="SHA-384", Pin=USER_PIN)
                self.assertIn("cms", answer, answer)
                cms = os.path.join(self.folder, key + ".cms")
                with open(cms, "wb") as out:
                    out.write(base64.b64decode(answer["cms"]))
                cert = TOKEN.keys[key]["certificate"]
                verified = openssl(["cms", "-verify", "-inform", "DER", "-in", cms, "-binary",
                                    "-content", content, "-CAfile", cert, "-purpose", "any",
                                    "-out", os.devnull])
                self.assertIn(b"Verification successful", verified.stdout, verified.stdout)
                printed = openssl(["cms", "-cmsout", "-print", "-inform", "DER", "-in",
                                   cms]).stdout.decode()
                self.assertIn("signingTime", printed)
                self.assertIn("eContent: <ABSENT>", printed)  # detached
                self.assertIn("sha384", printed)

    def test_encrypted_pin(self):
        secret = "0123456789abcdef0123456789ABCDEF"
        for text in (USER_PIN, "QuillmarkAESCBC" + USER_PIN):
            with self.subTest(plaintext=text):
                answer = self.sign(self.sid, self.ids["ec"], Data=b64(b"e"),
                                   Pin=encrypt_parameter(text, secret),
                                   Pin_QuillmarkEncryptFlag="true",
                                   Quillmark_share_secret=secret)
                self.assertVerified("ec", answer, data=b"e")

    def test_wrong_pin_then_the_right_one(self):
        answer = self.sign(self.sid, self.ids["rsa"], Data=b64(b"w"), Pin="00000000")
        self.assertError(answer, "PIN_INCORRECT")
        # SoftHSM2 reports only "few tries left", never a count.
        self.assertNotIn("retriesLeft", answer["error"])
        self.assertVerified("rsa", self.sign(self.sid, self.ids["rsa"], Data=b64(b"w")),
                            data=b"w")

    def test_refused_requests(self):
        on_token = self.ids["rsa"].split(";id=")[0]
        cases = [
            ({"CertificateId": on_token + ";id=%7F;type=cert"}, "CERTIFICATE_NOT_FOUND"),
            ({"CertificateId": on_token + ";id=%09;type=cert"}, "CERTIFICATE_NOT_FOUND"),  # no key
            ({"CertificateId": on_token + ";id=%0A;type=cert"}, "CERTIFICATE_NOT_FOUND"),  # a CA
            ({"CertificateId": on_token + ";id=%0B;type=cert"}, "CERTIFICATE_NOT_FOUND"),  # marked CA
            ({"CertificateId": "pkcs11:token=Elsewhere;id=%01"}, "TOKEN_NOT_PRESENT"),
            ({"CertificateId": on_token + ";type=cert"}, "BAD_REQUEST"),  # several certificates
            ({"CertificateId": self.ids["rsa"] + "?pin-value=" + USER_PIN}, "BAD_REQUEST"),
            ({"CertificateId": self.ids["rsa"] + "?module-path=/tmp/x.so"}, "BAD_REQUEST"),
            ({"CertificateId": "C:\\cert.pem"}, "BAD_REQUEST"),
            ({"CertificateId": ""}, "BAD_REQUEST"),
            ({"Data": "not base64!"}, "BAD_REQUEST"),
            ({"Data": b64(b"x"), "Digest": b64(bytes(32))}, "BAD_REQUEST"),
            ({"Data": None}, "BAD_REQUEST"),
            ({"Data": None, "Digest": b64(bytes(32))}, "BAD_REQUEST"),  # no HashAlgorithm
            ({"Data": None, "Digest": b64(bytes(31)), "HashAlgorithm": "SHA-256"}, "BAD_REQUEST"),
            ({"Scheme": "RSA-OAEP"}, "UNSUPPORTED_ALGORITHM"),
            ({"Scheme": "ECDSA"}, "UNSUPPORTED_ALGORITHM"),  # an RSA key
            ({"HashAlgorithm": "MD5"}, "UNSUPPORTED_ALGORITHM"),
            ({"Pin": ""}, "BAD_REQUEST"),
        ]
        for extra, code in cases:
            with self.subTest(extra=extra):
                keys = {"CertificateId": self.ids["rsa"], "Data": b64(b"d"), "Pin": USER_PIN}
                keys.update(extra)
                self.assertError(self.call(self.sid, "Sign", **keys), code)
        self.assertError(self.call(self.sid, "SignCMS", CertificateId=self.ids["ec"],
                                   Pin=USER_PIN), "BAD_REQUEST")
        self.assertError(self.call(self.sid, "Encrypt"), "BAD_REQUEST")

    def test_two_sessions_at_once(self):
        other = self.open_session()
        results = {}

        def work(sid, key):
            outcome = []
            for n in range(4):
                data = ("%s message %d" % (key, n)).encode()
                outcome.append((data, self.sign(sid, self.ids[key], Data=b64(data))))
            results[key] = outcome

        threads = [threading.Thread(target=work, args=(self.sid, "rsa")),
                   threading.Thread(target=work, args=(other, "ec"))]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(120)
        self.assertEqual(sorted(results), ["ec", "rsa"])
        for key, outcome in results.items():
            for data, answer in outcome:
                with self.subTest(key=key, data=data):
                    self.assertVerified(key, answer, data=data)


class PinDialog(CardSignTest):
    def test_dialog_gives_the_pin_and_is_never_asked_twice(self):
        self.start()
        sid = self.open_session()
        key_id = self.certificates(sid)["rsa"]["id"]
        self.set_dialog("pin:" + USER_PIN)
        self.assertVerified("rsa", self.sign(sid, key_id, Data=b64(b"d"), Pin=None), data=b"d")
        commands = self.dialog_commands()
        self.assertEqual(commands.count("GETPIN"), 1, commands)
        [lines] = self.descriptions()
        self.assertEqual(lines[:3], ["page.example", PAGE_ORIGIN,
                                     "wants to sign with your token \u201c%s\u201d." % TOKEN_LABEL])

        open(self.dialog_log, "w").close()
        self.set_dialog("pin:11112222")
        self.assertError(self.sign(sid, key_id, Data=b64(b"d"), Pin=None), "PIN_INCORRECT")
        self.assertEqual(self.dialog_commands().count("GETPIN"), 1)  # no second try

        # The token now reports few tries left, and the next dialog says so.
        open(self.dialog_log, "w").close()
        self.set_dialog("pin:" + USER_PIN)
        self.assertVerified("rsa", self.sign(sid, key_id, Data=b64(b"e"), Pin=None), data=b"e")
        description = [c for c in self.dialog_commands() if c.startswith("SETDESC")]
        self.assertIn("few tries", description[0])

        for action, code in (("cancel", "USER_CANCELLED"), ("fail", "PIN_REQUIRED")):
            with self.subTest(action=action):
                self.set_dialog(action)
                self.assertError(self.sign(sid, key_id, Data=b64(b"d"), Pin=None), code)
        # A Pin in the request is used without any dialog.
        open(self.dialog_log, "w").close()
        self.assertVerified("rsa", self.sign(sid, key_id, Data=b64(b"p")), data=b"p")
        self.assertEqual(self.dialog_commands(), [])

    def test_dialog_shows_what_is_signed(self):
        self.start()
        sid = self.open_session()
        key_id = self.certificates(sid)["ec"]["id"]
        binary = bytes(range(256))
        digest = hashlib.sha256(b"document").digest()
        fingerprint = hashlib.sha256(binary).hexdigest().upper()[:16]
        grouped = " ".join(fingerprint[i:i + 4] for i in range(0, 16, 4))
        cases = [
            ("Sign", {"Data": b64("Pay 10 \u20ac to Anna\n\u202eok".encode())},
             "\u201cPay 10 \u20ac to Anna\\n\\u{202E}ok\u201d"),
            ("Sign", {"Data": b64(binary)}, "256 bytes, SHA-256 fingerprint %s\u2026" % grouped),
            ("Sign", {"Digest": b64(digest), "HashAlgorithm": "SHA-256"},
             "a SHA-256 digest starting %s\u2026" % " ".join(
                 digest[:8].hex().upper()[i:i + 4] for i in range(0, 16, 4))),
            ("SignCMS", {"Data": b64(b"contract v2")}, "\u201ccontract v2\u201d"),
        ]
        self.set_dialog("pin:" + USER_PIN)
        for function, keys, shown in cases:
            with self.subTest(function=function, shown=shown):
                open(self.dialog_log, "w").close()
                answer = self.call(sid, function, CertificateId=key_id, **keys)
                self.assertNotIn("error", answer)
                [lines] = self.descriptions()
                self.assertIn("What is signed: " + shown, lines)

    def test_dialog_found_on_path(self):
        folder = os.path.join(self.folder, "bin")
        os.makedirs(folder)
        os.symlink(FAKE_PINENTRY, os.path.join(folder, "pinentry"))
        self.start(PINENTRY_PROGRAM=None, PATH=folder + ":" + os.environ.get("PATH", ""))
        sid = self.open_session()
        self.set_dialog("pin:" + USER_PIN)
        answer = self.sign(sid, self.certificates(sid)["ec"]["id"], Data=b64(b"p"), Pin=None)
        self.assertVerified("ec", answer, data=b"p")

    def test_without_dialog_every_signature_needs_the_pin(self):
        self.start(PINENTRY_PROGRAM=os.path.join(self.folder, "no-such-program"))
        sid = self.open_session()
        key_id = self.certificates(sid)["ec"]["id"]
        self.assertError(self.sign(sid, key_id, Data=b64(b"n"), Pin=None), "PIN_REQUIRED")
        self.assertVerified("ec", self.sign(sid, key_id, Data=b64(b"n")), data=b"n")
        # No login outlives a call.
        self.assertError(self.sign(sid, key_id, Data=b64(b"n"), Pin=None), "PIN_REQUIRED")
        self.assertError(self.call(sid, "SignCMS", CertificateId=key_id, Data=b64(b"n")),
                         "PIN_REQUIRED")

    def test_main_thread_sign_waits_through_heartbeats(self):
        self.start()
        sid = self.open_session()
        key_id = self.certificates(sid)["ec"]["id"]
        self.set_dialog("delay:9:" + USER_PIN)
        request = {"SessionId": sid, "FunctionName": "Sign", "CertificateId": key_id,
                   "Data": b64(b"slow"), "QuillmarkMainThread": True}
        answers = []
        deadline = time.time() + 60
        while time.time() < deadline:
            _, _, answer = self.svc.call(request)
            answers.append(answer["result"])
            if answer["result"] != "heartbeat":
                break
        self.assertEqual(answers[0], "heartbeat")
        self.assertVerified("ec", json.loads(answers[-1]), data=b"slow")


# The overlay that shows the service an /etc with an administrator's
# approved-sites file of the test's own: a private mount namespace, nothing
# written to the real /etc. Arguments: upper folder, work folder, the command.
ETC_OVERLAY_SCRIPT = ('mount -t overlay overlay -o "lowerdir=/etc,upperdir=$0,workdir=$1" /etc && '
                      'shift && exec "$@"')


def dialog_running(pid):
    """Whether the dialog program pid runs (not ended, nor ended and unreaped)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rpartition(")")[2].split()[0] != "Z"
    except FileNotFoundError:
        return False


def etc_overlay(folder, admin_sites):
    """A wrapper that runs the service with folder's overlay over /etc, in
    which /etc/quillmark/sites lists admin_sites (root's, 0644); None with a
    reason when this machine cannot make one."""
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        return None, "a private mount namespace needs root and unshare"
    upper = os.path.join(folder, "etc-upper")
    work = os.path.join(folder, "etc-work")
    os.makedirs(os.path.join(upper, "quillmark"))
    os.makedirs(work)
    os.chmod(os.path.join(upper, "quillmark"), 0o755)
    with open(os.path.join(upper, "quillmark", "sites"), "w") as out:
        out.write("# for every user\n" + "".join(o + "\n" for o in admin_sites))
    os.chmod(os.path.join(upper, "quillmark", "sites"), 0o644)
    wrapper = ["unshare", "--mount", "--propagation", "private", "sh", "-c", ETC_OVERLAY_SCRIPT,
               upper, work]
    probe = subprocess.run(wrapper + ["cat", "/etc/quillmark/sites"], stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT)
    if probe.returncode != 0:
        return None, "no overlay over /etc: " + probe.stdout.decode(errors="replace")
    return wrapper, None


class SiteApproval(CardSignTest):
    """Who may use the card: the approved-sites files, and the stand-in
    dialog's answers to CONFIRM."""

    def confirmations(self):
        """The texts of each confirmation dialog shown so far, as dicts."""
        shown, current = [], {}
        for command in self.dialog_commands():
            name, _, text = command.partition(" ")
            if name == "CONFIRM":
                shown.append(current)
                current = {}
            elif name in ("SETDESC", "SETOK", "SETNOTOK", "SETCANCEL"):
                current[name] = text
        return shown

    def listed_sites(self):
        if not os.path.exists(self.sites):
            return None
        with open(self.sites) as f:
            return [line.split()[0] for line in f if line.strip() and not line.startswith("#")]

    def test_first_call_asks_naming_the_site_and_allow_always_is_kept(self):
        self.start(approved=None)
        sid = self.open_session()
        self.set_confirm("ok")
        listed = self.call(sid, "GetCertificates", origin="https://Shop.example")
        self.assertEqual(len(listed.get("certificates", [])), 3, listed)
        [dialog] = self.confirmations()
        lines = dialog["SETDESC"].split("\n")
        self.assertEqual(lines[:3], ["shop.example", "https://shop.example",
                                     "wants to see the certificates on your card."], dialog)
        # What each button grants.
        self.assertIn("\u201cAllow always\u201d: from now on this site may see your certificates "
                      "and ask to identify you or to sign; your PIN is still asked for every login "
                      "and every signature", dialog["SETDESC"])
        self.assertIn("\u201cAllow once\u201d: for this visit of the page.", lines)
        self.assertEqual((dialog["SETOK"], dialog["SETNOTOK"], dialog["SETCANCEL"]),
                         ("Allow always", "Allow once", "Deny"))
        with open(self.sites) as f:
            self.assertIn("https://shop.example %s\n" % datetime.date.today().isoformat(), f.read())
        self.assertEqual(stat.S_IMODE(os.stat(self.sites).st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.dirname(self.sites)).st_mode), 0o700)

        # Approved from now on: nothing asks, whatever the dialog would say;
        # the PIN dialog names the site too.
        self.set_confirm("cancel")
        open(self.dialog_log, "w").close()
        listed = self.call(sid, "GetCertificates", origin="https://shop.example:443")
        [key_id] = [c["id"] for c in listed["certificates"] if c["label"] == "Signing EC"]
        self.set_dialog("pin:" + USER_PIN)
        answer = self.call(sid, "Sign", origin="https://shop.example", CertificateId=key_id,
                           Data=b64(b"s"))
        self.assertIn("signature", answer, answer)
        self.assertEqual(self.confirmations(), [])
        [lines] = self.descriptions()
        self.assertEqual(lines[:2], ["shop.example", "https://shop.example"])
        self.assertTrue(lines[2].startswith("wants to sign with your token"), lines)

    def test_one_question_per_page_visit(self):
        self.start(approved=None)
        # Allow once holds for every card function of the session that asked.
        visit = self.open_session()
        self.set_confirm("notok")
        key_id = self.certificates(visit)["ec"]["id"]
        self.assertIn("signature", self.sign(visit, key_id, Data=b64(b"o")))
        self.assertIn("cms", self.call(visit, "SignCMS", CertificateId=key_id, Data=b64(b"o"),
                                       Pin=USER_PIN))
        self.assertIn("signature", self.call(visit, "Authenticate", CertificateId=key_id,
                                             Challenge=b64(bytes(32)), Pin=USER_PIN))
        [dialog] = self.confirmations()
        self.assertEqual(dialog["SETDESC"].split("\n")[2],
                         "wants to see the certificates on your card.")
        # The next visit is asked again, and says what it asks for.
        for function, wants in (("Sign", "sign with a key on your card"),
                                ("SignCMS", "sign a document with a key on your card"),
                                ("Authenticate", "identify you with a certificate on your card")):
            with self.subTest(function=function):
                open(self.dialog_log, "w").close()
                answer = self.call(self.open_session(), function, CertificateId=key_id,
                                   Data=b64(b"o"), Challenge=b64(bytes(32)), Pin=USER_PIN)
                self.assertNotIn("error", answer)
                [dialog] = self.confirmations()
                self.assertEqual(dialog["SETDESC"].split("\n")[2], "wants to %s." % wants)
        # A dialog that fails is not an answer: the next call asks again.
        failing = self.open_session()
        self.set_confirm("fail")
        self.assertError(self.call(failing, "GetCertificates"), "CONSENT_REQUIRED")
        self.set_confirm("notok")
        self.assertIn("certificates", self.call(failing, "GetCertificates"))
        self.assertIsNone(self.listed_sites(), "Allow once is not stored")

    def test_deny_is_kept_for_the_visit_and_a_short_time_for_the_site(self):
        self.start(approved=None)
        allowed = self.open_session()
        self.set_confirm("notok")
        self.assertIn("certificates", self.call(allowed, "GetCertificates"))
        denied = self.open_session()
        self.set_confirm("cancel")
        self.assertError(self.call(denied, "GetCertificates"), "USER_DENIED")
        # No dialog again, for this visit nor for a page that reloads;
        # another site and a visit allowed before are not affected.
        open(self.dialog_log, "w").close()
        self.set_confirm("notok")
        for function in ("Sign", "Authenticate"):
            self.assertError(self.call(denied, function, CertificateId="x", Data=b64(b"d"),
                                       Challenge=b64(bytes(32))), "USER_DENIED")
        reloaded = self.call(self.open_session(), "GetCertificates")
        self.assertError(reloaded, "USER_DENIED")
        self.assertIn("a moment ago", reloaded["error"]["message"])
        self.assertEqual(self.confirmations(), [])
        self.assertIn("certificates", self.call(allowed, "GetCertificates"))
        self.assertIn("certificates", self.call(denied, "GetCertificates",
                                                origin="https://other.example"))
        self.assertEqual(len(self.confirmations()), 1)
        # Once the denial is old, a new visit is asked again.
        denials = os.path.join(self.folder, "runtime", "quillmark", "denied")
        with open(denials) as f:
            self.assertIn(PAGE_ORIGIN, f.read())
        with open(denials, "w") as f:
            f.write("%d %s\n" % (time.time() - 31, PAGE_ORIGIN))
        self.assertIn("certificates", self.call(self.open_session(), "GetCertificates"))
        self.assertEqual(len(self.confirmations()), 2)

    def test_the_question_of_a_page_that_stopped_asking_is_closed(self):
        pids = os.path.join(self.folder, "dialog.pids")
        self.start(approved=None, FAKE_PINENTRY_PIDS=pids)

        def marked(sid):
            return self.svc.call({"SessionId": sid, "FunctionName": "GetCertificates",
                                  "QuillmarkMainThread": True})[2]["result"]

        # A page that keeps asking keeps its question until the user answers.
        kept = self.open_session()
        self.set_confirm("delay:24:notok")
        answers = [marked(kept)]
        while answers[-1] == "heartbeat" and len(answers) < 10:
            answers.append(marked(kept))
        self.assertGreaterEqual(answers.count("heartbeat"), 3, answers)
        self.assertIn("certificates", json.loads(answers[-1]))

        # A page that asks once and goes: two heartbeat periods after it last
        # asked, its dialog program is ended and one Warning names the session.
        gone = self.open_session()
        self.set_confirm("delay:120:ok")
        finished = self.svc.count("Main thread mode call finish")
        began = time.monotonic()
        self.assertEqual(marked(gone), "heartbeat")
        with open(pids) as f:
            pid = int(f.read().split()[-1])
        while dialog_running(pid) and time.monotonic() - began < 40:
            time.sleep(0.2)
        took = time.monotonic() - began
        self.assertFalse(dialog_running(pid))
        self.assertGreater(took, 14)
        self.assertLess(took, 14 + 7)
        self.svc.wait_for("Page stopped asking, its main-thread call is cancelled: " + gone)
        self.svc.wait_count("Main thread mode call finish", finished + 1)
        self.assertEqual(self.svc.count("Page stopped asking"), 1)

        # The unanswered question is remembered nowhere, and its late answer
        # was dropped: the page that comes back is asked again.
        self.set_confirm("notok")
        self.assertIn("certificates", json.loads(marked(gone)))
        self.assertEqual(len(self.confirmations()), 3)

    def test_plain_http_is_allowed_once_only(self):
        self.start(approved=None)
        cases = [("http://shop.example", ("Allow once", None, "Deny"), None),
                 ("http://localhost:8080", ("Allow always", "Allow once", "Deny"),
                  "http://localhost:8080")]
        for origin, buttons, stored in cases:
            with self.subTest(origin=origin):
                open(self.dialog_log, "w").close()
                self.set_confirm("ok")
                self.assertIn("certificates", self.call(self.open_session(), "GetCertificates",
                                                        origin=origin))
                [dialog] = self.confirmations()
                self.assertEqual((dialog["SETOK"], dialog.get("SETNOTOK"), dialog["SETCANCEL"]),
                                 buttons)
                unencrypted = "its pages travel unencrypted" in dialog["SETDESC"]
                self.assertEqual(unencrypted, stored is None, dialog)
                self.assertEqual(self.listed_sites(), [stored] if stored else None)

    def test_a_long_origin_keeps_its_domain_and_the_buttons_in_sight(self):
        self.start(approved=None)
        labels = ".".join(["a" * 61] * 3)
        origin = "https://www.yourbank.example.%s.attacker.example:8443" % labels
        self.set_confirm("cancel")
        self.assertError(self.call(self.open_session(), "GetCertificates", origin=origin),
                         "USER_DENIED")
        [dialog] = self.confirmations()
        lines = dialog["SETDESC"].split("\n")
        self.assertEqual(lines[0], "attacker.example")
        self.assertEqual(lines[1], "https://\u2026" + "a" * 29 + ".attacker.example:8443")
        self.assertTrue(all(len(line) <= 60 for line in lines[:2]), lines)
        # Every place a layout could break the host at is joined.
        with open(self.dialog_log, encoding="utf-8") as log:
            raw = [line for line in log.read().splitlines() if line.startswith("SETDESC")][0]
        self.assertIn("https:" + WORD_JOINER + "/" + WORD_JOINER + "/" + WORD_JOINER + "\u2026"
                      + WORD_JOINER + "aaa", raw)

    def test_an_unusable_dialog_program_is_named_with_the_fix(self):
        folder = os.path.join(self.folder, "bin")
        os.makedirs(folder)
        curses = os.path.join(folder, "pinentry-curses")
        with open(curses, "w") as out:
            out.write("#!/bin/sh\ntouch %s\nexit 1\n" % os.path.join(self.folder, "ran"))
        os.chmod(curses, 0o755)
        os.symlink(curses, os.path.join(folder, "pinentry"))
        failing = os.path.join(folder, "pinentry-gone")
        with open(failing, "w") as out:
            out.write("#!/bin/sh\nexit 1\n")
        os.chmod(failing, 0o755)
        cases = [(os.path.join(folder, "pinentry"), "is a terminal dialog (pinentry-curses)"),
                 (failing, "cannot start %s: End of file" % failing)]
        for program, reason in cases:
            with self.subTest(program=program):
                self.start(approved=(PAGE_ORIGIN,), PINENTRY_PROGRAM=program, DISPLAY=None,
                           WAYLAND_DISPLAY=None)
                sid = self.open_session()
                refused = self.call(sid, "GetCertificates", origin="https://other.example")
                self.assertError(refused, "CONSENT_REQUIRED")
                self.assertIn(reason, refused["error"]["message"])
                self.assertIn("no display", refused["error"]["message"])
                key_id = self.certificates(sid)["ec"]["id"]
                no_pin = self.sign(sid, key_id, Data=b64(b"d"), Pin=None)
                self.assertError(no_pin, "PIN_REQUIRED")
                self.assertIn(reason, no_pin["error"]["message"])
                self.svc.wait_for("Card dialog cannot be shown: ")
                self.svc.wait_for("to fix: install a graphical pinentry")
                self.svc.stop()
        self.assertFalse(os.path.exists(os.path.join(self.folder, "ran")),
                         "a terminal dialog is never started")

    def test_a_page_cannot_pass_as_an_approved_site(self):
        self.start(approved=("https://bank.example",))
        sid = self.open_session()
        self.set_confirm("cancel")
        forged = {"QuillmarkOrigin": "https://bank.example", "quillmarkorigin": "https://bank.example",
                  "QuillmarkOrigin_QuillmarkBase64Flag": "true",
                  "Nested": {"QUILLMARKORIGIN": "https://bank.example"}}
        answer = self.call(sid, "GetCertificates", origin="https://evil.example", **forged)
        self.assertError(answer, "USER_DENIED")
        [dialog] = self.confirmations()
        self.assertEqual(dialog["SETDESC"].split("\n")[:2], ["evil.example", "https://evil.example"])
        self.assertNotIn("bank", dialog["SETDESC"])
        # The approved site itself is not asked.
        open(self.dialog_log, "w").close()
        self.assertIn("certificates", self.call(sid, "GetCertificates", origin="https://bank.example"))
        self.assertEqual(self.confirmations(), [])

    def test_without_a_dialog_only_approved_sites_get_in(self):
        self.start(PINENTRY_PROGRAM=os.path.join(self.folder, "no-such-program"))
        sid = self.open_session()
        self.assertIn("certificates", self.call(sid, "GetCertificates"))
        refused = self.call(sid, "GetCertificates", origin="https://other.example")
        self.assertError(refused, "CONSENT_REQUIRED")
        self.assertIn("quillmark-setup sites allow https://other.example", refused["error"]["message"])

    def test_a_blocked_site_is_refused_without_a_dialog(self):
        # A block wins over an approval of the same site.
        self.start(approved=(PAGE_ORIGIN, "block " + PAGE_ORIGIN, "block https://pushy.example"))
        sid = self.open_session()
        self.set_confirm("ok")
        for origin in (PAGE_ORIGIN, "https://PUSHY.example:443"):
            with self.subTest(origin=origin):
                refused = self.call(sid, "GetCertificates", origin=origin)
                self.assertError(refused, "USER_DENIED")
                self.assertIn("blocked", refused["error"]["message"])
        self.assertEqual(self.confirmations(), [])
        # The Deny button's line tells how to block a site for good.
        self.set_confirm("cancel")
        self.assertError(self.call(sid, "GetCertificates", origin="https://other.example"),
                         "USER_DENIED")
        [dialog] = self.confirmations()
        self.assertIn("(quillmark-setup sites block refuses a site for good)", dialog["SETDESC"])
        # The file is read afresh: without the block the approval holds again.
        approve_sites(self.home, [PAGE_ORIGIN])
        self.assertIn("certificates", self.call(sid, "GetCertificates"))

    def test_an_unsafe_approvals_file_is_ignored_with_a_warning(self):
        self.start()
        os.chmod(self.sites, 0o620)
        sid = self.open_session()
        # The site listed in the file is asked about; Allow always cannot go
        # into such a file: it is allowed once, and said so.
        self.set_confirm("ok")
        self.assertIn("certificates", self.call(sid, "GetCertificates"))
        self.svc.wait_for("Approved sites ignored: %s is writable by group or others" % self.sites)
        self.assertEqual(len(self.confirmations()), 1)
        self.svc.wait_for("Site approval not stored: %s: " % PAGE_ORIGIN)
        self.assertEqual(self.listed_sites(), [PAGE_ORIGIN])
        self.assertEqual(stat.S_IMODE(os.stat(self.sites).st_mode), 0o620)

    def test_an_administrator_approved_site_is_never_asked(self):
        wrapper, reason = etc_overlay(self.folder, ["HTTPS://Intranet.example:443"])
        if wrapper is None:
            self.skipTest(reason)
        self.start(wrapper=wrapper, approved=None)
        sid = self.open_session()
        self.set_confirm("cancel")
        self.assertIn("certificates", self.call(sid, "GetCertificates", origin="https://intranet.example"))
        self.assertEqual(self.confirmations(), [])
        self.assertError(self.call(sid, "GetCertificates"), "USER_DENIED")
        self.assertEqual(len(self.confirmations()), 1)
        self.assertIsNone(self.listed_sites())


class CountingModuleTest(CardSignTest):
    """The token behind a module that counts PIN tries as a smart card does
    and can play other tokens (counting_token.c), registered in place of
    SoftHSM2 through the user's p11-kit configuration. p11-kit reads that only
    for a user other than root, so a root test runs the service as an
    unprivileged user."""

    def start_counting(self, **env):
        self.register_module("softhsm2", "module: %s\n" % self.counting_module())
        self.start_as_user(HOME=self.home, **env)
        self.sid = self.open_session()

    def counting_module(self):
        module = os.environ.get("COUNTING_TOKEN", "")
        if not os.path.exists(module):
            self.skipTest("the counting token module is not built")
        return module

    def register_module(self, name, text):
        """A module file in the p11-kit configuration of the test's HOME."""
        modules = os.path.join(self.home, ".config", "pkcs11", "modules")
        os.makedirs(modules, exist_ok=True)
        with open(os.path.join(modules, name + ".module"), "w") as config:
            config.write(text)

    def start_as_user(self, **env):
        """The service as a user whose p11-kit configuration p11-kit reads."""
        wrapper = None
        if os.getuid() == 0:
            if shutil.which("setpriv") is None:
                self.skipTest("setpriv (util-linux) is needed to leave root")
            wrapper = ["setpriv", "--reuid=%d" % UNPRIVILEGED, "--regid=%d" % UNPRIVILEGED,
                       "--clear-groups"]
            # The token folder stays readable for root, who bypasses owners.
            give_to_user([WORK])
        self.start(wrapper=wrapper, unprivileged=wrapper is not None, **env)


class ModuleRegistration(CountingModuleTest):
    """A token module registered with p11-kit while the service runs (a
    module file in the user's configuration) is seen by the next new session
    while an earlier session still holds the modules it loaded, without a
    restart. At the start the user's configuration keeps Debian's SoftHSM2
    module out of this program, so the test token is reachable only through
    the module registered later (the counting module over SoftHSM2); OpenSC,
    a reader module with no reader here, is what the first session holds."""

    def test_a_module_registered_after_start_is_seen_by_the_next_new_session(self):
        module = self.counting_module()
        reader = next(iter(glob.glob("/usr/lib/*/pkcs11/opensc-pkcs11.so")), None)
        if reader is None:
            self.skipTest("OpenSC's PKCS#11 module is not installed")
        self.register_module("softhsm2", "module: libsofthsm2.so\nenable-in: no-such-program\n")
        self.register_module("reader", "module: %s\n" % reader)
        self.start_as_user(HOME=self.home)
        first = self.open_session()
        self.assertError(self.call(first, "GetCertificates"), "TOKEN_NOT_PRESENT")

        self.register_module("quillmark-test-card", "module: %s\n" % module)
        second = self.open_session()
        ids = {k: c["id"] for k, c in self.certificates(second).items()}
        self.assertEqual(sorted(ids), ["ec", "rsa"])
        self.assertVerified("ec", self.sign(second, ids["ec"], Data=b64(b"new")), data=b"new")
        # The first session, still open, sees it at its next call too.
        self.assertEqual(sorted(self.certificates(first)), ["ec", "rsa"])
        # The list outlives the sessions' release at shutdown, which still
        # ends cleanly.
        self.svc.process.send_signal(signal.SIGTERM)
        self.assertEqual(self.svc.process.wait(timeout=60), 0)

    def test_a_running_dialog_holds_up_no_new_session(self):
        # While a call of one session has its PIN dialog open, the module
        # list cannot be reloaded: a new session goes on with the list as it
        # is, and the next call after the dialog sees the change (here the
        # test card's module disabled).
        self.start_counting()
        rsa = self.certificates(self.sid)["rsa"]["id"]
        typed = os.path.join(self.folder, "typed")
        self.set_dialog("until:%s:%s" % (typed, USER_PIN))
        signed = {}
        signing = threading.Thread(target=lambda: signed.update(
            self.sign(self.sid, rsa, Data=b64(b"held"), Pin=None)))
        signing.start()
        try:
            deadline = time.time() + 30
            while "GETPIN" not in self.dialog_commands() and time.time() < deadline:
                time.sleep(0.05)
            self.assertIn("GETPIN", self.dialog_commands())
            self.register_module("softhsm2", "module: %s\nenable-in: no-such-program\n"
                                 % self.counting_module())
            other = self.open_session()
            self.assertEqual(sorted(self.certificates(other)), ["ec", "rsa"])
            self.assertTrue(signing.is_alive())
            self.svc.wait_for("Card modules not reloaded yet: ")
        finally:
            open(typed, "w").close()
            signing.join(60)
        self.assertVerified("rsa", signed, data=b"held")
        self.assertError(self.call(other, "GetCertificates"), "TOKEN_NOT_PRESENT")


    def test_a_copy_without_the_installed_file_keeps_a_list_of_its_own(self):
        # The list lives in the instance of the installed file; a copy that
        # cannot load that file (here gone after the copy was made) still
        # signs, with a list of its own that its release finalises.
        self.start()
        sid = self.open_session()
        installed = os.path.join(self.svc.folder, "VALTHERON", "VALTHERONCardSignAdapter.dylib")
        os.rename(installed, installed + ".away")
        ids = {k: c["id"] for k, c in self.certificates(sid).items()}
        self.svc.wait_for("Card module list of this copy only: ")
        self.assertVerified("rsa", self.sign(sid, ids["rsa"], Data=b64(b"own")), data=b"own")
        self.svc.call({"FunctionName": "QuillmarkClose", "SessionId": sid})
        self.svc.wait_for("Release adapter state: ")
        os.rename(installed + ".away", installed)
        self.assertEqual(sorted(self.certificates(self.open_session())), ["ec", "rsa"])


class TryCounter(CountingModuleTest):
    def setUp(self):
        super().setUp()
        self.start_counting()
        self.key_id = self.certificates(self.sid)["rsa"]["id"]

    def test_tries_left_count_down_to_the_lock(self):
        wrong = {"Data": b64(b"t"), "Pin": "00000000"}
        first = self.sign(self.sid, self.key_id, **wrong)
        self.assertError(first, "PIN_INCORRECT")
        self.assertNotIn("retriesLeft", first["error"])  # the token says only "low"
        self.assertVerified("rsa", self.sign(self.sid, self.key_id, Data=b64(b"t")), data=b"t")

        self.assertNotIn("retriesLeft", self.sign(self.sid, self.key_id, **wrong)["error"])
        final = self.sign(self.sid, self.key_id, **wrong)
        self.assertError(final, "PIN_INCORRECT")
        self.assertEqual(final["error"]["retriesLeft"], 1)

        self.set_dialog("pin:11112222")
        locked = self.sign(self.sid, self.key_id, Data=b64(b"t"), Pin=None)
        self.assertError(locked, "PIN_LOCKED")
        description = [c for c in self.dialog_commands() if c.startswith("SETDESC")]
        self.assertEqual(len(description), 1)
        self.assertIn("final try", description[0])

        # A locked token gets neither the page's PIN nor a dialog.
        open(self.dialog_log, "w").close()
        self.assertError(self.sign(self.sid, self.key_id, Data=b64(b"t")), "PIN_LOCKED")
        self.assertError(self.sign(self.sid, self.key_id, Data=b64(b"t"), Pin=None), "PIN_LOCKED")
        self.assertEqual(self.dialog_commands(), [])


class NoLoginToken(CountingModuleTest):
    def test_only_certificates_with_a_key_in_sight_are_listed(self):
        # A token that requires no login hides nothing: the RSA certificate
        # has its public key in sight, the EC key and the orphan's are not
        # there, and the CA certificate is never listed.
        self.start_counting(COUNTING_TOKEN_NO_LOGIN="1")
        listed = self.call(self.sid, "GetCertificates")["certificates"]
        self.assertEqual([c["label"] for c in listed], ["Signing RSA"])


class TokenChanges(CountingModuleTest):
    """A card that goes in and out of its reader while the service runs: the
    counting module shows the token only while a file exists, as a reader
    reports a card."""

    def setUp(self):
        super().setUp()
        self.card = os.path.join(self.folder, "card-in-reader")
        self.start_counting(COUNTING_TOKEN_PRESENT=self.card)  # the reader starts empty

    def test_each_call_sees_the_card_as_it_is_now(self):
        self.assertError(self.call(self.sid, "GetCertificates"), "TOKEN_NOT_PRESENT")
        for round_ in ("inserted", "inserted again"):
            with self.subTest(round=round_):
                open(self.card, "w").close()
                ids = {k: c["id"] for k, c in self.certificates(self.sid).items()}
                self.assertEqual(sorted(ids), ["ec", "rsa"])
                self.assertVerified("ec", self.sign(self.sid, ids["ec"], Data=b64(b"in")),
                                    data=b"in")
                os.remove(self.card)
                self.assertError(self.call(self.sid, "GetCertificates"), "TOKEN_NOT_PRESENT")
                self.assertError(self.sign(self.sid, ids["ec"], Data=b64(b"out")),
                                 "TOKEN_NOT_PRESENT")

    def test_a_card_pulled_out_during_the_call(self):
        open(self.card, "w").close()
        key_id = self.certificates(self.sid)["rsa"]["id"]
        # The card goes while the PIN dialog is open.
        self.set_dialog("delay:2:" + USER_PIN)
        threading.Timer(1, os.remove, [self.card]).start()
        answer = self.sign(self.sid, key_id, Data=b64(b"gone"), Pin=None)
        self.assertError(answer, "TOKEN_NOT_PRESENT")
        open(self.card, "w").close()
        self.assertVerified("rsa", self.sign(self.sid, key_id, Data=b64(b"back")), data=b"back")


class PinPad(CountingModuleTest):
    """A reader with its own keypad (the counting module's PIN pad): the PIN
    never comes from the page or the PIN dialog, a message names the site
    while the reader waits, and the token's answers come back as usual."""

    def setUp(self):
        super().setUp()
        self.pad = os.path.join(self.folder, "pad.script")
        self.start_counting(COUNTING_TOKEN_PIN_PAD=self.pad)
        self.ids = {k: c["id"] for k, c in self.certificates(self.sid).items()}

    def type_on_pad(self, action):
        with open(self.pad, "w") as out:
            out.write(action)

    def test_the_pin_is_typed_on_the_reader(self):
        self.type_on_pad("pin:" + USER_PIN)
        self.set_dialog("pin:11112222")  # would be wrong: the dialog is never asked
        answer = self.sign(self.sid, self.ids["ec"], Data=b64(b"pad"), Pin=None)
        self.assertVerified("ec", answer, data=b"pad")
        commands = self.dialog_commands()
        self.assertNotIn("GETPIN", commands)
        self.assertIn("MESSAGE", commands)
        # The message names the site as the other dialogs do, and what is signed.
        [lines] = self.descriptions()
        self.assertEqual(lines[:3], ["page.example", PAGE_ORIGIN,
                                     "wants to sign with your token \u201c%s\u201d." % TOKEN_LABEL])
        self.assertIn("What is signed: \u201cpad\u201d", lines)
        self.assertEqual(lines[-1], "Enter the PIN on your card reader.")
        # The login token is made the same way, and its message says so.
        open(self.dialog_log, "w").close()
        token = self.call(self.sid, "Authenticate", CertificateId=self.ids["rsa"],
                          Challenge=b64(os.urandom(32)))
        self.assertEqual(token.get("algorithm"), "RS256", token)
        [lines] = self.descriptions()
        self.assertEqual(lines[2], "wants to identify you with your token \u201c%s\u201d." % TOKEN_LABEL)
        # A page's PIN is refused, not passed on.
        self.assertError(self.sign(self.sid, self.ids["ec"], Data=b64(b"pad")), "BAD_REQUEST")

    def test_cancel_wrong_pin_and_lock(self):
        cases = [("cancel", "USER_CANCELLED"), ("pin:00000000", "PIN_INCORRECT"),
                 ("pin:" + USER_PIN, None), ("pin:00000000", "PIN_INCORRECT"),
                 ("pin:00000000", "PIN_INCORRECT"), ("pin:00000000", "PIN_LOCKED"),
                 ("pin:" + USER_PIN, "PIN_LOCKED")]
        for step, (typed, code) in enumerate(cases):
            with self.subTest(step=step, typed=typed):
                self.type_on_pad(typed)
                answer = self.sign(self.sid, self.ids["rsa"], Data=b64(b"t"), Pin=None)
                if code is None:
                    self.assertVerified("rsa", answer, data=b"t")
                else:
                    self.assertError(answer, code)
        self.assertNotIn("GETPIN", self.dialog_commands())


def der_length(length):
    if length < 0x80:
        return bytes([length])
    body = length.to_bytes((length.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(body)]) + body


def der_integer(value):
    body = value.lstrip(b"\0") or b"\0"
    if body[0] & 0x80:
        body = b"\0" + body
    return b"\x02" + der_length(len(body)) + body


# The login token's algorithms: openssl's digest and padding options.
JWS = {"ES256": ("sha256", []), "ES384": ("sha384", []), "ES512": ("sha512", []),
       "RS256": ("sha256", []), "RS384": ("sha384", []), "RS512": ("sha512", []),
       "PS256": ("sha256", PKEYUTL["RSA-PSS"]), "PS384": ("sha384", PKEYUTL["RSA-PSS"]),
       "PS512": ("sha512", PKEYUTL["RSA-PSS"])}


def verify_login_token(token, origin, challenge):
    """Checks a web-eid:1.0 login token as a site's server does, from the
    format's published rules: the signature, made with the key of
    unverifiedCertificate and the named JWS algorithm, covers
    hash(origin) || hash(challenge), the challenge taken as the Base64 text
    the server issued and the hash being the algorithm's; ECDSA signatures
    are R || S. openssl judges the signature. (verified, output)."""
    digest, options = JWS[token["algorithm"]]
    signed = hashlib.new(digest, origin.encode()).digest() + \
        hashlib.new(digest, challenge.encode()).digest()
    signature = base64.b64decode(token["signature"])
    if token["algorithm"].startswith("ES"):
        half = len(signature) // 2
        body = der_integer(signature[:half]) + der_integer(signature[half:])
        signature = b"\x30" + der_length(len(body)) + body
    folder = tempfile.mkdtemp(dir=WORK)
    paths = {name: os.path.join(folder, name) for name in ("crt", "pub", "sig")}
    with open(paths["crt"], "wb") as out:
        out.write(base64.b64decode(token["unverifiedCertificate"]))
    with open(paths["sig"], "wb") as out:
        out.write(signature)
    openssl(["x509", "-inform", "DER", "-in", paths["crt"], "-pubkey", "-noout", "-out",
             paths["pub"]])
    result = openssl(["pkeyutl", "-verify", "-pubin", "-inkey", paths["pub"], "-rawin",
                      "-digest", digest, "-sigfile", paths["sig"]] + options, signed)
    output = result.stdout.decode(errors="replace")
    return result.returncode == 0 and "Signature Verified Successfully" in output, output


class LoginToken(StartedCardSignTest):
    def authenticate(self, challenge, **keys):
        keys.setdefault("Pin", USER_PIN)
        return self.call(self.sid, "Authenticate", Challenge=challenge, **keys)

    def assertToken(self, token, key, algorithm, challenge, origin=PAGE_ORIGIN):
        self.assertEqual(sorted(token), ["algorithm", "appVersion", "format", "signature",
                                         "unverifiedCertificate"], token)
        self.assertEqual((token["format"], token["algorithm"]), ("web-eid:1.0", algorithm))
        self.assertTrue(token["appVersion"].startswith("https://"), token)
        self.assertTrue(token["appVersion"].endswith("/1.2.0.0"), token)
        self.assertEqual(base64.b64decode(token["unverifiedCertificate"]), TOKEN.keys[key]["der"])
        verified, output = verify_login_token(token, origin, challenge)
        self.assertTrue(verified, output)

    def test_tokens_verify_and_bind_origin_and_challenge(self):
        for key, algorithm, certificate_id in (("ec", "ES256", self.ids["ec"]),
                                                ("rsa", "RS256", self.ids["rsa"]),
                                                ("rsa", "RS256", None)):  # the default
            with self.subTest(key=key, chosen=certificate_id is not None):
                challenge = b64(os.urandom(32))
                token = self.authenticate(challenge, CertificateId=certificate_id)
                self.assertToken(token, key, algorithm, challenge)
                if key == "ec":
                    self.assertEqual(len(base64.b64decode(token["signature"])), 64)  # R || S
                for origin, other in (("https://evil.example", challenge),
                                      (PAGE_ORIGIN + "/", challenge),
                                      (PAGE_ORIGIN, b64(os.urandom(32))),
                                      (PAGE_ORIGIN, challenge.rstrip("=") + "A=")):
                    self.assertFalse(verify_login_token(token, origin, other)[0], (origin, other))

    def test_the_page_cannot_choose_the_origin(self):
        challenge = b64(os.urandom(48))
        token = self.authenticate(challenge, CertificateId=self.ids["ec"],
                                  QuillmarkOrigin="https://bank.example",
                                  origin="https://page.example:443")
        self.assertToken(token, "ec", "ES256", challenge)
        self.assertFalse(verify_login_token(token, "https://bank.example", challenge)[0])

    def test_refused_requests(self):
        cases = [({"Challenge": b64(bytes(31))}, "BAD_REQUEST"),
                 ({"Challenge": None}, "BAD_REQUEST"),
                 ({"Challenge": "not base64!" * 4}, "BAD_REQUEST"),
                 ({"Challenge": b64(bytes(32)).replace("A", "-")}, "BAD_REQUEST"),
                 ({"CertificateId": "pkcs11:token=Elsewhere;id=%01"}, "TOKEN_NOT_PRESENT"),
                 ({"Pin": "00000000"}, "PIN_INCORRECT")]
        for keys, code in cases:
            with self.subTest(keys=keys):
                request = {"Challenge": b64(bytes(32)), "CertificateId": self.ids["ec"],
                           "Pin": USER_PIN}
                request.update(keys)
                self.assertError(self.call(self.sid, "Authenticate", **request), code)

    def test_pin_dialog_says_what_the_pin_is_for(self):
        self.set_dialog("pin:" + USER_PIN)
        challenge = b64(os.urandom(32))
        token = self.authenticate(challenge, CertificateId=self.ids["ec"], Pin=None)
        self.assertToken(token, "ec", "ES256", challenge)
        [lines] = self.descriptions()
        self.assertEqual(lines[:3], ["page.example", PAGE_ORIGIN, "wants to identify you with your "
                                     "token \u201c%s\u201d." % TOKEN_LABEL])
        self.assertIn("Enter the token's PIN to log in to this site.", lines)


class Secrecy(CardSignTest):
    def test_the_pin_is_never_printed_or_logged(self):
        self.start()
        sid = self.open_session()
        ids = {k: c["id"] for k, c in self.certificates(sid).items()}
        secret = "0123456789abcdef0123456789ABCDEF"
        self.sign(sid, ids["rsa"], Data=b64(b"1"))
        self.sign(sid, ids["rsa"], Data=b64(b"2"), Pin=encrypt_parameter(USER_PIN, secret),
                  Pin_QuillmarkEncryptFlag="true", Quillmark_share_secret=secret)
        self.call(sid, "SignCMS", CertificateId=ids["ec"], Data=b64(b"3"), Pin=USER_PIN)
        self.set_dialog("pin:" + USER_PIN)
        self.sign(sid, ids["ec"], Data=b64(b"4"), Pin=None)
        self.sign(sid, ids["ec"], Data=b64(b"5"), Pin=USER_PIN[::-1])
        self.svc.wait_count("Component result", 5)
        self.svc.stop()
        logs = glob.glob(os.path.join(self.log_folder, "quillmark*.log"))
        self.assertTrue(logs, "the level-5 log file was not written")
        texts = ["\n".join(self.svc.lines)]
        for name in logs:
            with open(name, errors="replace") as log:
                texts.append(log.read())
        self.assertIn("Component result", texts[1])
        for text in texts:
            for pin in (USER_PIN, USER_PIN[::-1]):
                self.assertNotIn(pin, text)


if __name__ == "__main__":
    unittest.main()
