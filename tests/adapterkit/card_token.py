"""A SoftHSM2 token made for a test: its own token folder and configuration
(SOFTHSM2_CONF), an RSA-2048 and an EC P-256 key with self-signed user
certificates, a CA certificate with its key, a certificate whose object
is marked as a CA's, and a certificate without a key. The keys are imported the usual way (softhsm2-util --import), so they
are private objects that only a login shows; the RSA key comes with its
public key object, the EC key without. Built with the real tools (openssl,
softhsm2-util, p11tool); p11-kit's registry lists the SoftHSM2 module, so the
adapter finds the token like any other."""
import os
import subprocess

USER_PIN = "48151623"
SO_PIN = "97531864"
TOKEN_LABEL = "Quillmark Test Token"

RSA_OPTIONS = ["-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"]
EC_OPTIONS = ["-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"]
# A user's certificate; `openssl req -x509` alone makes a CA certificate.
USER_EXTENSIONS = ["-addext", "basicConstraints=critical,CA:FALSE",
                   "-addext", "keyUsage=critical,digitalSignature,nonRepudiation"]

# name, key generation options, CKA_ID (hex), object label, certificate subject
KEYS = (
    ("rsa", RSA_OPTIONS, "01", "Signing RSA",
     "/CN=Quote \" Back\\\\slash \u00dcml\u00e4ut/O=Quillmark Test"),
    ("ec", EC_OPTIONS, "02", "Signing EC", "/CN=EC Signer/O=Quillmark Test"),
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
    def __init__(self, folder, label=TOKEN_LABEL, keys=KEYS):
        self.folder = folder
        self.label = label
        self.url = "pkcs11:token=" + label.replace(" ", "%20")
        self.config = write_config(folder)
        self.env = dict(os.environ, SOFTHSM2_CONF=self.config)
        run(["softhsm2-util", "--init-token", "--free", "--label", label,
             "--pin", USER_PIN, "--so-pin", SO_PIN], env=self.env)
        self.keys = {}
        for name, options, key_id, key_label, subject in keys:
            self.keys[name] = self._add_key(name, options, key_id, key_label, subject)
        if keys is not KEYS:
            return
        # A certificate with no key anywhere: a token that requires a login
        # may hide its key, so it is listed, and signing finds no key.
        orphan = self._path("orphan")
        run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
             orphan + ".key", "-subj", "/CN=Orphan", "-days", "30", "-out", orphan + ".crt"]
            + USER_EXTENSIONS)
        self._write(["--load-certificate", orphan + ".crt", "--label", "Orphan", "--id", "09"])
        # A CA certificate with its key: never a user's certificate.
        ca = self._path("ca")
        run(["openssl", "genpkey"] + EC_OPTIONS + ["-out", ca + ".key"])
        run(["openssl", "req", "-x509", "-key", ca + ".key", "-subj", "/CN=Test CA",
             "-days", "30", "-out", ca + ".crt"])
        self._import(ca + ".key", "Test CA", "0a", public=True)
        self._write(["--load-certificate", ca + ".crt", "--label", "Test CA", "--id", "0a"])
        # A certificate that only its object marks as an authority's
        # (CKA_CERTIFICATE_CATEGORY), not its basic constraints.
        marked = self._path("marked")
        run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
             "-nodes", "-keyout", marked + ".key", "-subj", "/CN=Marked CA", "-days", "30",
             "-out", marked + ".crt"] + USER_EXTENSIONS)
        self._write(["--load-certificate", marked + ".crt", "--mark-ca", "--label", "Marked CA",
                     "--id", "0b"])

    def _path(self, name):
        return os.path.join(self.folder, name)

    def _write(self, options):
        env = dict(self.env, GNUTLS_PIN=USER_PIN)
        run(["p11tool", "--login", "--write"] + options + [self.url], env=env)

    def _import(self, key_file, label, key_id, public):
        """A private key as users import one: a private object."""
        run(["softhsm2-util", "--import", key_file, "--token", self.label, "--label", label,
             "--id", key_id, "--pin", USER_PIN] + ([] if public else ["--no-public-key"]),
            env=self.env)

    def add_key(self, name, options, key_id, label, subject, always_authenticate=False):
        """One more key with its certificate; always_authenticate marks the
        key as one that needs the PIN before every signature
        (CKA_ALWAYS_AUTHENTICATE), as qualified signature keys do."""
        self.keys[name] = self._add_key(name, options, key_id, label, subject,
                                        always_authenticate)

    def _add_key(self, name, options, key_id, label, subject, always_authenticate=False):
        base = self._path(name)
        run(["openssl", "genpkey"] + options + ["-out", base + ".key"])
        run(["openssl", "req", "-x509", "-utf8", "-key", base + ".key", "-subj", subject,
             "-days", "365", "-out", base + ".crt"] + USER_EXTENSIONS)
        run(["openssl", "x509", "-in", base + ".crt", "-pubkey", "-noout", "-out",
             base + ".pub"])
        if always_authenticate:
            self._write(["--load-privkey", base + ".key", "--mark-always-authenticate",
                         "--label", label, "--id", key_id])
        else:
            # The RSA key comes with its public key object, the EC key alone.
            self._import(base + ".key", label, key_id, public=name == "rsa")
        self._write(["--load-certificate", base + ".crt", "--label", label, "--id", key_id])
        der = run(["openssl", "x509", "-in", base + ".crt", "-outform", "DER"]).stdout
        serial = run(["openssl", "x509", "-in", base + ".crt", "-noout", "-serial"]).stdout
        return {"label": label, "id": key_id, "certificate": base + ".crt",
                "public": base + ".pub", "der": der,
                "serial": serial.decode().strip().split("=", 1)[1]}
