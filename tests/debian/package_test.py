"""The Debian package as a user gets it: its files, its dependencies and
lintian's verdict; then installed with dpkg into a throw-away root (an
overlay over / in a private mount and network namespace, so the host is not
touched), where a systemd user manager starts the service at "login": its
first start makes the user's CA and certificate, the service answers over
TLS verified by that CA alone and the doctor is clean; then the user's
uninstall, the package's removal and purge leave nothing behind."""
import os
import shutil
import subprocess
import tempfile
import time
import unittest

SOURCE_DIR = os.environ.get("QUILLMARK_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD_DIR = os.environ.get("QUILLMARK_BUILD_DIR", os.path.join(SOURCE_DIR, "build", "dev"))
OUT = os.path.join(BUILD_DIR, "deb")
STATE = "/tmp/home/.local/share/quillmark"

SHIPPED = {
    "usr/bin/quillmark-setup",
    "usr/lib/quillmark/VALTHERONQuillmark",
    "usr/lib/quillmark/VALTHERON/VALTHERONCardSignAdapter.dylib",
    "usr/lib/quillmark/VALTHERON/VALTHERONChipPayAdapter.dylib",
    "usr/lib/systemd/user/quillmark.service",
    "usr/share/doc/quillmark/changelog.gz",
    "usr/share/doc/quillmark/copyright",
    "usr/share/man/man1/quillmark-setup.1.gz",
}

# Sets up the throw-away root and then stays in it, so that nsenter can run
# commands there: an overlay whose upper layer is a tmpfs, with /proc, /dev,
# /sys and empty /run and /tmp, loopback up in its own network namespace.
KEEPER = r"""
set -e
T=$1
mount -t tmpfs tmpfs "$T"
mkdir -p "$T/upper" "$T/work" "$T/root"
mount -t overlay overlay -o "lowerdir=/,upperdir=$T/upper,workdir=$T/work" "$T/root"
mount -t proc proc "$T/root/proc"
mount --rbind /dev "$T/root/dev"
mount --rbind /sys "$T/root/sys"
mount -t tmpfs tmpfs "$T/root/run"
mkdir -p "$T/root/run/systemd/system" "$T/root/run/user/0"
chmod 700 "$T/root/run/user/0"
mount -t tmpfs tmpfs "$T/root/tmp"
mkdir -m 700 "$T/root/tmp/home"
cp "$2" "$T/root/tmp/quillmark.deb"
ip link set lo up
echo ready
exec chroot "$T/root" sleep infinity
"""

# A TLS connection to the first listener that trusts nothing but the user's CA.
TLS_CHECK = r"""
import socket, ssl, sys
context = ssl.create_default_context(cafile=sys.argv[1])
with socket.create_connection(("127.0.0.1", 54722), timeout=10) as raw:
    with context.wrap_socket(raw, server_hostname="127.0.0.1") as tls:
        print(tls.version(), tls.getpeercert()["issuer"])
"""


def tool(name):
    return shutil.which(name) is not None


def build_package():
    result = subprocess.run([os.path.join(SOURCE_DIR, "scripts", "build-deb.sh"), OUT],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if result.returncode != 0:
        raise AssertionError("scripts/build-deb.sh failed:\n" + result.stdout[-6000:])
    return result.stdout.strip().splitlines()[-1]


class PackageTest(unittest.TestCase):
    deb = None

    @classmethod
    def setUpClass(cls):
        if not all(map(tool, ("dpkg-buildpackage", "dh", "lintian", "fakeroot"))):
            raise unittest.SkipTest("needs dpkg-dev, debhelper, fakeroot and lintian")
        cls.deb = build_package()

    def test_files_dependencies_and_lintian(self):
        listing = subprocess.run(["dpkg-deb", "-c", self.deb], stdout=subprocess.PIPE, text=True,
                                 check=True).stdout
        entries = {}
        for line in listing.splitlines():
            fields = line.split()
            entries[fields[5].lstrip("./")] = fields[0]
        files = {path for path, mode in entries.items() if not mode.startswith("d")}
        self.assertEqual(files, SHIPPED)
        self.assertEqual(entries["usr/lib/quillmark/VALTHERONQuillmark"], "-rwxr-xr-x")

        depends = subprocess.run(["dpkg-deb", "-f", self.deb, "Depends"], stdout=subprocess.PIPE, text=True,
                                 check=True).stdout
        for needed in ("libgnutls30", "libmicrohttpd12", "libp11-kit0", "p11-kit", "libnss3-tools",
                       "pinentry-gnome3 | pinentry-gtk2 | pinentry-qt"):
            self.assertIn(needed, depends)

        lint = subprocess.run(["lintian", "--fail-on", "error,warning", self.deb], stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True)
        self.assertEqual(lint.returncode, 0, lint.stdout)
        self.assertFalse([l for l in lint.stdout.splitlines() if l[:2] in ("E:", "W:")], lint.stdout)

    def test_shipped_unit_is_hardened_as_the_one_install_writes(self):
        home = tempfile.mkdtemp(prefix="quillmark-package-")
        self.addCleanup(shutil.rmtree, home, ignore_errors=True)
        env = dict(os.environ, HOME=home, XDG_RUNTIME_DIR=home)
        env.pop("XDG_CONFIG_HOME", None)
        subprocess.run([os.path.join(BUILD_DIR, "quillmark-setup"), "install", "--prefix",
                        os.path.join(home, "prefix")], env=env, stdout=subprocess.DEVNULL, check=True)

        def settings(path):
            with open(path) as f:
                lines = [l.strip() for l in f if "=" in l and not l.startswith("#")]
            return {l for l in lines if not l.startswith(("ExecStart", "Environment", "Description"))}

        shipped = os.path.join(SOURCE_DIR, "debian", "quillmark.user.service")
        self.assertEqual(settings(shipped),
                         settings(os.path.join(home, ".config", "systemd", "user", "quillmark.service")))

    def test_installed_first_start_sets_up_and_removal_leaves_nothing(self):
        if os.geteuid() != 0 or not all(map(tool, ("unshare", "nsenter", "chroot"))) or \
                not os.path.exists("/lib/systemd/systemd"):
            self.skipTest("needs root, unshare, nsenter and systemd")
        scratch = tempfile.mkdtemp(prefix="quillmark-root-")
        self.addCleanup(shutil.rmtree, scratch, ignore_errors=True)
        keeper = subprocess.Popen(["unshare", "--mount", "--net", "--propagation", "private", "sh", "-c",
                                   KEEPER, "keeper", scratch, self.deb],
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.addCleanup(lambda: (keeper.kill(), keeper.wait(), keeper.stdout.close()))
        line = keeper.stdout.readline()
        if line.strip() != "ready":
            self.skipTest("no throw-away root here (overlay over / refused): " + line + keeper.stdout.read())
        enter = ["nsenter", "-t", str(keeper.pid), "-m", "-n", "-r", "-w", "--",
                 "env", "-i", "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/tmp/home",
                 "XDG_RUNTIME_DIR=/run/user/0", "LANG=C.UTF-8"]

        def inside(*command, check=True):
            result = subprocess.run(enter + list(command), stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                    text=True, timeout=600)
            if check:
                self.assertEqual(result.returncode, 0, " ".join(command) + ":\n" + result.stdout)
            return result.stdout

        # man-db's trigger is the slowest part of an install and checks nothing of
        # ours; without this file it does nothing.
        inside("rm", "-f", "/var/lib/man-db/auto-update")
        inside("dpkg", "-i", "/tmp/quillmark.deb")
        self.assertTrue(os.path.islink("/proc/%d/root/etc/systemd/user/default.target.wants/quillmark.service"
                                       % keeper.pid))

        # "Login": a user manager starts default.target, which the package's unit is wanted by.
        manager = subprocess.Popen(enter + ["/lib/systemd/systemd", "--user"], stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (manager.kill(), manager.wait()))
        deadline = time.time() + 60
        while time.time() < deadline and not self.listening(inside):
            time.sleep(0.5)
        story = inside("systemctl", "--user", "status", "--no-pager", "quillmark.service", check=False)
        self.assertTrue(self.listening(inside), story)
        self.assertIn("ExecStartPre=/usr/bin/quillmark-setup ensure (code=exited, status=0/SUCCESS)", story)

        made = inside("ls", STATE).split()
        self.assertEqual(sorted(made), ["data.dat", "ensure-stamp", "install-manifest.json", "key.pem",
                                        "local-ca.pem"])
        self.assertIn("TLS", inside("python3", "-c", TLS_CHECK, STATE + "/local-ca.pem"))
        doctor = inside("quillmark-setup", "doctor")
        self.assertNotIn("FAIL", doctor)
        self.assertIn("/usr/lib/systemd/user/quillmark.service: starts /usr/lib/quillmark/VALTHERONQuillmark",
                      doctor)
        self.assertIn("everything in place", inside("quillmark-setup", "ensure"))

        removed = inside("quillmark-setup", "uninstall")
        self.assertIn("stopped quillmark.service", removed)
        self.assertEqual(inside("find", "/tmp/home").split(), ["/tmp/home"])
        inside("dpkg", "--remove", "quillmark")
        inside("dpkg", "--purge", "quillmark")
        self.assertEqual(inside("dpkg-query", "-W", "quillmark", check=False).count("quillmark\t"), 0)

        # Nothing of the package is left in the upper layer: only folders copied
        # up on the way, dpkg's own records and the man-db switch removed above.
        left = []
        listing = subprocess.run(["nsenter", "-t", str(keeper.pid), "-m", "--", "find", scratch + "/upper",
                                  "-not", "-type", "d"], stdout=subprocess.PIPE, text=True).stdout
        for path in listing.splitlines():
            relative = path[len(scratch + "/upper"):]
            if not relative.startswith(("/var/lib/dpkg/", "/var/log/", "/var/cache/debconf/", "/var/lib/man-db/")):
                left.append(relative)
        self.maxDiff = None
        self.assertEqual(left, [])

    @staticmethod
    def listening(inside):
        return ":54722" in inside("ss", "-ltnH", check=False)


if __name__ == "__main__":
    unittest.main()
