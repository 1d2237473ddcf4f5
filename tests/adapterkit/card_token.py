"""A SoftHSM2 token made for a test: its own token folder and configuration
(SOFTHSM2_CONF), an RSA-2048 and an EC P-256 key with self-signed
certificates, and a certificate without a key. Built with the real tools
(openssl, softhsm2-util, p11tool); p11-kit's registry lists the SoftHSM2
module, so the adapter finds the token like any other."""
import os
import subprocess

USER_PIN = "48151623"
SO_PIN = "97531864"
TOKEN_LABEL = "Quillmark Test Token"
TOKEN_URL = "pkcs11:token=Quillmark%20Test%20Token"

# name, key generation options, CKA_ID (hex), object label, certificate subject
KEYS = (
    ("rsa", ["-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"], "01", "Signing RSA",
     "/CN=Quote \" Back\\\\slash \u00dcml\u00e4ut/O=Quillmark Test"),
    ("ec", ["-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"], "02", "Signing EC",
     "/CN=EC Signer/O=Quillmark Test"),
)


def run(args, env=None, **kwargs):
    return subprocess.run(args, check=True, env=env, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, **kwargs)


def write_config(folder):
    """A SoftHSM2 configuration whose token folder is folder/tokens."""
    tokens = os.path.join(folder, "tokens")
    os.makedirs(tokens, exist_ok=True)
    config = os.path.join(folder, "softhsm2.conf")
    with open(config, "w") as out:
        out.write("directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n"
                  % tokens)
    return config


class CardToken:
    def __init__(self, folder):
        self.folder = folder
        self.config = write_config(folder)
        self.env = dict(os.environ, SOFTHSM2_CONF=self.config)
        run(["softhsm2-util", "--init-token", "--free", "--label", TOKEN_LABEL,
             "--pin", USER_PIN, "--so-pin", SO_PIN], env=self.env)
        self.keys = {}
        for name, options, key_id, label, subject in KEYS:
            self.keys[name] = self._add_key(name, options, key_id, label, subject)
        # A certificate with no private key beside it: never offered for signing.
        orphan = self._path("orphan")
        run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
             orphan + ".key", "-subj", "/CN=Orphan", "-days", "30", "-out", orphan + ".crt"])
        self._write(["--load-certificate", orphan + ".crt", "--label", "Orphan", "--id", "09"])

    def _path(self, name):
        return os.path.join(self.folder, name)

    def _write(self, options):
        env = dict(self.env, GNUTLS_PIN=USER_PIN)
        run(["p11tool", "--login", "--write"] + options + [TOKEN_URL], env=env)

    def _add_key(self, name, options, key_id, label, subject):
        base = self._path(name)
        run(["openssl", "genpkey"] + options + ["-out", base + ".key"])
        run(["openssl", "req", "-x509", "-utf8", "-key", base + ".key", "-subj", subject,
             "-days", "365", "-out", base + ".crt"])
        run(["openssl", "x509", "-in", base + ".crt", "-pubkey", "-noout", "-out",
             base + ".pub"])
        # Smart cards show their private key objects without a login; the test
        # token does the same, so certificates can be paired with their keys.
        self._write(["--load-privkey", base + ".key", "--no-mark-private", "--label", label,
                     "--id", key_id])
        self._write(["--load-certificate", base + ".crt", "--label", label, "--id", key_id])
        der = run(["openssl", "x509", "-in", base + ".crt", "-outform", "DER"]).stdout
        serial = run(["openssl", "x509", "-in", base + ".crt", "-noout", "-serial"]).stdout
        return {"label": label, "id": key_id, "certificate": base + ".crt",
                "public": base + ".pub", "der": der,
                "serial": serial.decode().strip().split("=", 1)[1]}
