"""quillmark-setup on a temporary HOME and install folder: the files and
their modes, trust in every NSS database, a second install that changes
nothing, the service started from the install folder and verified against
the local CA alone, the doctor on a healthy install and on planted faults,
renew, uninstall, the user unit under a real systemd user manager, and the
system-wide trust inside a mount namespace."""
import hashlib
import json
import os
import re
import shutil
import signal
import socket
import ssl
import stat
import subprocess
import tempfile
import time
import unittest

from quillmark_e2e import BUILD_DIR, COPY_FOLDER, PORTS, ServiceTest, has_ipv6_loopback

SETUP = os.path.join(BUILD_DIR, "quillmark-setup")
SERVICE = "VALTHERONQuillmark"
CARD_ADAPTER = "VALTHERON/VALTHERONCardSignAdapter.dylib"
CHIP_ADAPTER = "VALTHERON/VALTHERONChipPayAdapter.dylib"
NO_MANAGER = "No systemd user manager is running"
# DER openings of an EC P-256 private key (SEC1 and PKCS#8): no file may hold one.
KEY_DER = (bytes.fromhex("30770201010420"),
           bytes.fromhex("308187020100301306072a8648ce3d0201"))


def tool(name):
    return shutil.which(name) is not None


class Sandbox:
    """A temporary HOME and install folder, and an environment in which
    systemctl --user reaches no user manager but the test's own."""

    def __init__(self, prefix_name="install dir"):
        self.root = tempfile.mkdtemp(prefix="quillmark-setup-")
        self.home = os.path.join(self.root, "home")
        self.prefix = os.path.join(self.root, prefix_name)
        self.runtime = os.path.join(self.root, "runtime")
        os.mkdir(self.home)
        os.mkdir(self.runtime, 0o700)
        self.env = dict(os.environ, HOME=self.home, XDG_RUNTIME_DIR=self.runtime)
        for name in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "DBUS_SESSION_BUS_ADDRESS", "QUILLMARK_KEY_FILE"):
            self.env.pop(name, None)
        self.wrapper = []
        self.service = None

    def path(self, *parts):
        return os.path.join(self.prefix, *parts)

    def setup(self, *arguments, prefix=True, timeout=600, program=SETUP):
        command = self.wrapper + [program] + list(arguments) + (["--prefix", self.prefix] if prefix else [])
        return subprocess.run(command, env=self.env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              text=True, timeout=timeout)

    def run(self, *command):
        return subprocess.run(self.wrapper + list(command), env=self.env, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True, timeout=120)

    def make_db(self, folder, nickname=None):
        os.makedirs(folder, exist_ok=True)
        subprocess.run(["certutil", "-N", "--empty-password", "-d", "sql:" + folder], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if nickname:
            other = os.path.join(self.root, "other.pem")
            subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                            "ec_paramgen_curve:P-256", "-nodes", "-keyout", "/dev/null", "-out", other,
                            "-subj", "/CN=" + nickname, "-days", "30"], check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            subprocess.run(["certutil", "-A", "-d", "sql:" + folder, "-n", nickname, "-t", "CT,C,C",
                            "-i", other], check=True)

    @staticmethod
    def db_listing(folder):
        listing = subprocess.run(["certutil", "-L", "-d", "sql:" + folder], stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT, text=True).stdout
        keys = subprocess.run(["certutil", "-K", "-d", "sql:" + folder], stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True).stdout
        return listing, keys

    def ca_name(self):
        with open(self.path("install-manifest.json")) as f:
            return json.load(f)["caName"]

    def snapshot(self):
        """Every file, folder and link under the sandbox: mode, content, time."""
        found = {}
        for top, folders, files in os.walk(self.root):
            for name in folders + files:
                full = os.path.join(top, name)
                info = os.lstat(full)
                digest = ""
                if stat.S_ISREG(info.st_mode):
                    with open(full, "rb") as f:
                        digest = hashlib.sha256(f.read()).hexdigest()
                elif stat.S_ISLNK(info.st_mode):
                    digest = os.readlink(full)
                found[os.path.relpath(full, self.root)] = (info.st_mode, info.st_mtime_ns, digest)
        return found

    def start_service(self):
        self.log = open(os.path.join(self.root, "service.log"), "w+")
        self.service = subprocess.Popen([self.path(SERVICE)], env=self.env, stdout=self.log,
                                        stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        deadline = time.time() + 30
        while time.time() < deadline:
            with open(self.log.name) as f:
                if "initialization: " in f.read():
                    return
            if self.service.poll() is not None:
                break
            time.sleep(0.1)
        raise AssertionError("service did not start:\n" + open(self.log.name).read())

    def stop_service(self):
        if self.service is not None and self.service.poll() is None:
            self.service.send_signal(signal.SIGTERM)
            status = self.service.wait(timeout=30)
            self.log.close()
            self.service = None
            return status
        return None

    def close(self):
        if self.service is not None and self.service.poll() is None:
            self.service.kill()
            self.service.wait()
        shutil.rmtree(self.root, ignore_errors=True)
        shutil.rmtree(COPY_FOLDER, ignore_errors=True)


def doctor_lines(output):
    """The check lines of a doctor report: (status, name, rest)."""
    lines = []
    for line in output.splitlines():
        match = re.match(r"^(ok|skip|FAIL)\s+(\S.*?)\s{2,}(.*)$", line)
        if match:
            lines.append(match.groups())
    return lines


class SetupCase(ServiceTest):
    """Skips when something is missing; sandboxes; the doctor's verdict."""

    def setUp(self):
        super().setUp()
        if not os.path.exists(SETUP):
            self.skipTest("not built: " + SETUP)
        if not tool("certutil"):
            self.skipTest("certutil (libnss3-tools) is not installed")

    def sandbox(self, **kwargs):
        box = Sandbox(**kwargs)
        self.addCleanup(box.close)
        return box

    def assertDoctor(self, box, failing):
        """Runs doctor; failing maps (check name, subject fragment) to a fix
        fragment, and exactly those checks must fail. Returns the report."""
        result = box.setup("doctor")
        lines = doctor_lines(result.stdout)
        self.assertGreater(len(lines), 15, result.stdout)
        failed = [l for l in lines if l[0] == "FAIL"]
        for (name, subject), fix in failing.items():
            hits = [l for l in failed if l[1] == name and subject in l[2]]
            self.assertTrue(hits, "no failed %s %s in:\n%s" % (name, subject, result.stdout))
            for hit in hits:
                self.assertIn(" -- fix: ", hit[2])
                self.assertIn(fix, hit[2].split(" -- fix: ", 1)[1])
        unexpected = [l for l in failed
                      if not any(l[1] == n and s in l[2] for (n, s) in failing)]
        self.assertEqual(unexpected, [], result.stdout)
        self.assertEqual(result.returncode, 1 if failing else 0, result.stdout)
        return result.stdout


class InstallTest(SetupCase):
    def test_install_trust_doctor_faults_and_uninstall(self):
        box = self.sandbox()
        chromium = os.path.join(box.home, ".pki", "nssdb")
        firefox = os.path.join(box.home, ".mozilla", "firefox", "a1b2c3.default-esr")
        firefox_xdg = os.path.join(box.home, ".config", "mozilla", "firefox", "x9y8.default-release")
        box.make_db(chromium, nickname="Someone Else's CA")
        box.make_db(firefox)
        box.make_db(firefox_xdg)
        databases = [chromium, firefox, firefox_xdg]
        before = {db: box.db_listing(db) for db in databases}

        first = box.setup("install")
        self.assertEqual(first.returncode, 0, first.stdout)
        self.assertIn(NO_MANAGER, first.stdout)
        unit = os.path.join(box.home, ".config", "systemd", "user", "quillmark.service")
        modes = {box.prefix: 0o755, box.path(SERVICE): 0o755, box.path("quillmark-setup"): 0o755,
                 box.path("VALTHERON"): 0o755, box.path(CARD_ADAPTER): 0o755, box.path(CHIP_ADAPTER): 0o755,
                 box.path("data.dat"): 0o644, box.path("local-ca.pem"): 0o644,
                 box.path("key.pem"): 0o600, box.path("install-manifest.json"): 0o644, unit: 0o644}
        for path, mode in modes.items():
            with self.subTest(path=path):
                info = os.lstat(path)
                self.assertEqual(stat.S_IMODE(info.st_mode), mode)
                self.assertEqual(info.st_uid, os.geteuid())
        self.assertEqual(sorted(os.listdir(box.prefix)),
                         sorted([SERVICE, "quillmark-setup", "VALTHERON", "data.dat", "local-ca.pem",
                                 "key.pem", "install-manifest.json"]))
        # A Chromium database existed, so none was created.
        self.assertFalse(os.path.exists(os.path.join(box.home, ".local", "share", "pki")))

        # The installed pair, read by OpenSSL and certtool.
        ca_text = subprocess.run(["certtool", "-i", "--infile", box.path("local-ca.pem")],
                                 stdout=subprocess.PIPE, text=True).stdout
        for expected in ("Name Constraints (critical):", "DNSname: localhost", "IPAddress: 127.0.0.1/32",
                         "IPAddress: ::1/128", "Certificate Authority (CA): TRUE"):
            self.assertIn(expected, ca_text)
        leaf_text = subprocess.run(["openssl", "x509", "-in", box.path("data.dat"), "-noout", "-text"],
                                   stdout=subprocess.PIPE, text=True).stdout
        self.assertIn("CA:FALSE", leaf_text)
        self.assertIn("DNS:localhost, IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1", leaf_text)
        verify = subprocess.run(["openssl", "verify", "-CAfile", box.path("local-ca.pem"), "-purpose",
                                 "sslserver", box.path("data.dat")], stdout=subprocess.PIPE, text=True)
        self.assertEqual(verify.returncode, 0, verify.stdout)

        ca_name = box.ca_name()
        for db in databases:
            with self.subTest(trusted_in=db):
                listing, _ = box.db_listing(db)
                self.assertRegex(listing, re.escape(ca_name) + r"\s+C,,\s*\n")

        # The CA's key is nowhere: the only private key is the listener's.
        holders = []
        for top, _, files in os.walk(box.root):
            for name in files:
                with open(os.path.join(top, name), "rb") as f:
                    data = f.read()
                if b"PRIVATE KEY" in data or any(der in data for der in KEY_DER):
                    holders.append(os.path.relpath(os.path.join(top, name), box.root))
        self.assertEqual(holders, [os.path.relpath(box.path("key.pem"), box.root)])
        with open(box.path("key.pem"), "rb") as f:
            self.assertEqual(f.read().count(b"-----BEGIN PRIVATE KEY-----"), 1)
        for db in databases:
            self.assertIn("no keys found", box.db_listing(db)[1])

        if tool("systemd-analyze"):
            verify = subprocess.run(["systemd-analyze", "--user", "verify", unit], env=box.env,
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            self.assertEqual(verify.returncode, 0, verify.stdout)
            self.assertNotRegex(verify.stdout, r"quillmark\.service|Unknown|ignoring|Failed", verify.stdout)

        snapshot = box.snapshot()
        second = box.setup("install")
        self.assertEqual(second.returncode, 0, second.stdout)
        self.assertIn("Nothing changed", second.stdout)
        self.assertEqual(box.snapshot(), snapshot)

        box.start_service()
        ca = box.path("local-ca.pem")
        hosts = [("127.0.0.1", "127.0.0.1"), ("127.0.0.1", "localhost")]
        if has_ipv6_loopback():
            hosts.append(("::1", "::1"))
        for address, name in hosts:
            with self.subTest(handshake=address, name=name):
                context = ssl.create_default_context(cafile=ca)  # the local CA alone
                with socket.create_connection((address, PORTS[0]), timeout=10) as raw:
                    with context.wrap_socket(raw, server_hostname=name) as tls:
                        self.assertIn(tls.version(), ("TLSv1.2", "TLSv1.3"))
                        self.assertEqual(tls.getpeercert()["subject"][-1][0][1], "localhost")

        healthy = self.assertDoctor(box, {})
        self.assertEqual(sum(1 for l in doctor_lines(healthy) if l[1] == "listener" and l[0] == "ok"),
                         6 if has_ipv6_loopback() else 3)
        report = json.loads(box.setup("doctor", "--json").stdout)
        self.assertEqual(report["needsFixing"], 0)
        self.assertEqual({c["status"] for c in report["checks"]}, {"ok", "skip"})

        with self.subTest(fault="trust entry removed"):
            subprocess.run(["certutil", "-D", "-d", "sql:" + firefox, "-n", ca_name], check=True)
            self.assertDoctor(box, {("trust", firefox): "install"})
            self.assertEqual(box.setup("install").returncode, 0)
            self.assertDoctor(box, {})

        with self.subTest(fault="group-writable INI folder"):
            ini = os.path.join(COPY_FOLDER, SERVICE + ".ini")
            with open(ini, "w") as f:
                f.write("[VALTHERONQuillmark]\n")
            os.chmod(ini, 0o600)
            os.chmod(COPY_FOLDER, 0o770)
            self.assertDoctor(box, {("INI file", ini): "chmod go-w " + COPY_FOLDER,
                                    ("copy folder", COPY_FOLDER): "chmod go-w " + COPY_FOLDER})
            os.chmod(COPY_FOLDER, 0o700)
            os.unlink(ini)

        with self.subTest(fault="group-writable approved-sites file"):
            self.assertEqual(box.setup("sites", "allow", "https://shop.example", prefix=False).returncode, 0)
            sites = os.path.join(box.home, ".config", "quillmark", "sites")
            listed = [l for l in doctor_lines(box.setup("doctor").stdout) if l[1] == "approved sites"]
            self.assertIn(("ok", "approved sites"), [l[:2] for l in listed])
            self.assertTrue(any(sites in l[2] and "https://shop.example (" in l[2] for l in listed), listed)
            os.chmod(sites, 0o660)
            self.assertDoctor(box, {("approved sites", sites): "chmod go-w " + sites})
            os.chmod(sites, 0o600)

        with self.subTest(fault="service stopped"):
            self.assertEqual(box.stop_service(), 0)
            stopped = {("listener", "127.0.0.1:%d" % p): "start the service: " for p in PORTS}
            if has_ipv6_loopback():
                stopped.update({("listener", "[::1]:%d" % p): "start the service: " for p in PORTS})
            self.assertDoctor(box, stopped)

        with self.subTest(fault="port held by another program"):
            with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as holder:
                holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                holder.bind(("127.0.0.1", PORTS[1]))
                holder.listen()
                box.start_service()
                report = self.assertDoctor(box, {("listener", "127.0.0.1:%d" % PORTS[1]):
                                                 "stop process %d" % os.getpid()})
                self.assertIn("held by process %d" % os.getpid(), report)
            self.assertEqual(box.stop_service(), 0)

        removed = box.setup("uninstall")
        self.assertEqual(removed.returncode, 0, removed.stdout)
        self.assertFalse(os.path.exists(box.prefix))
        self.assertFalse(os.path.exists(unit))
        self.assertEqual({db: box.db_listing(db) for db in databases}, before)
        again = box.setup("uninstall")
        self.assertEqual(again.returncode, 0, again.stdout)
        self.assertIn("Nothing is installed", again.stdout)

    def test_fresh_home_renew_and_uninstall_leave_it_as_before(self):
        box = self.sandbox(prefix_name="prefix")
        before = box.snapshot()
        installed = box.setup("install")
        self.assertEqual(installed.returncode, 0, installed.stdout)
        # quillmark-setup is linked where a user's own programs go, and a
        # PATH without that folder is reported.
        link = os.path.join(box.home, ".local", "bin", "quillmark-setup")
        self.assertEqual(os.readlink(link), box.path("quillmark-setup"))
        self.assertIn("is not on your PATH", installed.stdout)
        listed = box.run(link, "sites", "list")
        self.assertEqual(listed.returncode, 0, listed.stdout)
        created = os.path.join(box.home, ".local", "share", "pki", "nssdb")
        first_ca = box.ca_name()
        self.assertRegex(box.db_listing(created)[0], re.escape(first_ca) + r"\s+C,,")
        with open(box.path("data.dat")) as f:
            first_certificate = f.read()

        renewed = box.setup("renew")
        self.assertEqual(renewed.returncode, 0, renewed.stdout)
        second_ca = box.ca_name()
        self.assertNotEqual(second_ca, first_ca)
        listing = box.db_listing(created)[0]
        self.assertIn(second_ca, listing)
        self.assertNotIn(first_ca, listing)
        with open(box.path("data.dat")) as f:
            self.assertNotEqual(f.read(), first_certificate)
        self.assertEqual(stat.S_IMODE(os.stat(box.path("key.pem")).st_mode), 0o600)
        verify = subprocess.run(["openssl", "verify", "-CAfile", box.path("local-ca.pem"),
                                 box.path("data.dat")], stdout=subprocess.PIPE, text=True)
        self.assertEqual(verify.returncode, 0, verify.stdout)

        self.assertEqual(box.setup("uninstall").returncode, 0)
        after = box.snapshot()
        self.assertEqual(sorted(after), sorted(before))
        self.assertFalse(os.path.exists(os.path.join(box.home, ".local")))

    def test_bad_input_is_refused_and_changes_nothing(self):
        box = self.sandbox()
        for arguments, status, message in (
                (["unpack"], 2, "usage:"),
                (["install", "--json"], 2, "usage:"),
                (["doctor", "--system"], 2, "usage:"),
                (["install", "--prefix"], 2, "usage:")):
            with self.subTest(arguments=arguments):
                result = box.setup(*arguments, prefix=False)
                self.assertEqual(result.returncode, status, result.stdout)
                self.assertIn(message, result.stdout)
        self.assertEqual(os.listdir(box.home), [])

        open_folder = os.path.join(box.root, "shared")
        os.mkdir(open_folder)
        os.chmod(open_folder, 0o777)
        box.prefix = open_folder
        result = box.setup("install")
        self.assertEqual(result.returncode, 1, result.stdout)
        self.assertIn("is writable by group or others", result.stdout)
        self.assertEqual(os.listdir(open_folder), [])

        box.prefix = os.path.join(box.root, "broken")
        os.mkdir(box.prefix)
        with open(box.path("install-manifest.json"), "w") as f:
            f.write("{not json")
        for command in ("install", "uninstall"):
            with self.subTest(record=command):
                result = box.setup(command)
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertIn("cannot be read", result.stdout)
        self.assertEqual(os.listdir(box.prefix), ["install-manifest.json"])


class ForgedRecordTest(SetupCase):
    """uninstall reads the install record as the user's file: only what
    install itself makes for this user and folder is removed, and nothing
    through a symbolic link."""

    def test_forged_entries_and_links_remove_nothing_else(self):
        box = self.sandbox(prefix_name="prefix")
        self.assertEqual(box.setup("install").returncode, 0)
        victims = [os.path.join(box.root, name) for name in ("victim", "unit-victim")]
        for victim in victims:
            with open(victim, "w") as f:
                f.write("keep me\n")
        elsewhere = os.path.join(box.root, "elsewhere")
        os.mkdir(elsewhere)
        other_db = os.path.join(box.root, "other-nssdb")
        box.make_db(other_db)
        # The adapters' folder replaced by a link to a folder holding files of the same names.
        shutil.rmtree(box.path("VALTHERON"))
        for name in (CARD_ADAPTER, CHIP_ADAPTER):
            with open(os.path.join(elsewhere, os.path.basename(name)), "w") as f:
                f.write("not ours\n")
        os.symlink(elsewhere, box.path("VALTHERON"))
        record_file = box.path("install-manifest.json")
        with open(record_file) as f:
            record = json.load(f)
        record["files"] += ["../victim", victims[0], "VALTHERON/../../victim", "./key.pem"]
        record["unitFile"] = victims[1]
        record["prefixFolders"].append(elsewhere)
        record["databases"].append({"path": other_db, "sql": True, "owner": "Chromium", "created": True,
                                    "createdFolders": [other_db]})
        with open(record_file, "w") as f:
            json.dump(record, f)

        removed = box.setup("uninstall")
        self.assertEqual(removed.returncode, 0, removed.stdout)
        for entry in ("../victim", victims[0], victims[1], other_db):
            self.assertIn("ignored in the install record: " + entry, removed.stdout)
        for victim in victims:
            with open(victim) as f:
                self.assertEqual(f.read(), "keep me\n")
        self.assertEqual(sorted(os.listdir(elsewhere)), sorted(os.path.basename(n) for n in (CARD_ADAPTER, CHIP_ADAPTER)))
        self.assertTrue(os.path.exists(os.path.join(other_db, "cert9.db")))
        self.assertEqual(os.listdir(box.prefix), ["VALTHERON"])  # the link, left alone
        self.assertTrue(os.path.islink(box.path("VALTHERON")))


class InstalledCopyTest(SetupCase):
    def test_installed_copy_works_on_its_folder_without_prefix(self):
        box = self.sandbox(prefix_name="my install")
        chromium = os.path.join(box.home, ".pki", "nssdb")
        box.make_db(chromium)
        installed = box.setup("install")
        self.assertEqual(installed.returncode, 0, installed.stdout)
        hint = installed.stdout.strip().splitlines()[-1]
        self.assertTrue(hint.startswith("Check the install with: "), installed.stdout)
        copy = box.path("quillmark-setup")

        # The printed hint, run as a shell would run it, checks this install.
        doctor = subprocess.run(hint.split(": ", 1)[1], shell=True, env=box.env, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True)
        self.assertIn(" in " + box.prefix + "\n", doctor.stdout)
        failed = {(l[1], l[2].split(":")[0]) for l in doctor_lines(doctor.stdout) if l[0] == "FAIL"}
        # Not running is all that is wrong: no listener answers and no manager starts the unit.
        self.assertEqual({name for name, _ in failed}, {"listener"}, doctor.stdout)

        box.start_service()
        renewed = box.setup("renew", prefix=False, program=copy)
        self.assertEqual(renewed.returncode, 0, renewed.stdout)
        self.assertIn("in " + box.prefix, renewed.stdout)
        box.stop_service()

        removed = box.setup("uninstall", prefix=False, program=copy)
        self.assertEqual(removed.returncode, 0, removed.stdout)
        self.assertFalse(os.path.exists(box.prefix), removed.stdout)
        self.assertFalse(os.path.exists(os.path.join(box.home, ".config", "systemd")))
        self.assertNotIn("local CA", box.db_listing(chromium)[0])


class DoctorAdviceTest(SetupCase):
    def doctor_check(self, box, name):
        lines = [l for l in doctor_lines(box.setup("doctor").stdout) if l[1] == name]
        return lines

    def test_stale_ca_of_an_earlier_install_found_and_its_removal_works(self):
        box = self.sandbox()
        chromium = os.path.join(box.home, ".pki", "nssdb")
        # What an earlier install left: its CA, under the same kind of name.
        box.make_db(chromium, nickname="VALTHERONQuillmark local CA 0BADC0DE")
        self.assertEqual(box.setup("install").returncode, 0)
        stale = self.doctor_check(box, "stale CA")
        self.assertEqual(len(stale), 1, stale)
        self.assertEqual(stale[0][0], "FAIL")
        self.assertIn("0BADC0DE", stale[0][2])
        fix = stale[0][2].split(" -- fix: remove it: ", 1)[1]
        subprocess.run(fix, shell=True, env=box.env, check=True)
        self.assertEqual(self.doctor_check(box, "stale CA"), [])
        # The current CA stayed.
        self.assertIn(box.ca_name(), box.db_listing(chromium)[0])

    def test_dialogs_verdict_follows_pinentry_flavour_and_session(self):
        box = self.sandbox()
        programs = os.path.join(box.root, "programs")
        os.mkdir(programs)
        for flavour in ("curses", "gtk-2", "gnome3"):
            path = os.path.join(programs, "pinentry-" + flavour)
            with open(path, "w") as f:
                f.write("#!/bin/sh\n")
            os.chmod(path, 0o755)
        link = os.path.join(programs, "pinentry")
        base = dict(box.env, PATH=programs + ":" + box.env["PATH"])
        for name in ("DISPLAY", "WAYLAND_DISPLAY", "PINENTRY_PROGRAM"):
            base.pop(name, None)
        cases = (
            # (flavour the link points at, extra environment, status, words in the line)
            ("curses", {"DISPLAY": ":9"}, "FAIL", "needs a terminal"),
            ("curses", {}, "skip", "needs a terminal"),
            ("gtk-2", {}, "skip", "import-environment"),
            ("gtk-2", {"WAYLAND_DISPLAY": "wayland-0"}, "ok", "dialogs appear"),
            ("gnome3", {"DBUS_SESSION_BUS_ADDRESS": "unix:path=/nonexistent"}, "ok", "session bus"),
            ("gnome3", {}, "skip", "needs the session bus"),
            ("gtk-2", {"PINENTRY_PROGRAM": "/nonexistent/pinentry"}, "FAIL", "no executable"),
        )
        for flavour, extra, status, words in cases:
            with self.subTest(flavour=flavour, environment=extra):
                if os.path.lexists(link):
                    os.remove(link)
                os.symlink("pinentry-" + flavour, link)
                box.env = dict(base, **extra)
                [line] = self.doctor_check(box, "dialogs")
                self.assertEqual(line[0], status, line)
                self.assertIn(words, line[2])
                if "PINENTRY_PROGRAM" not in extra:
                    self.assertIn(os.path.join(programs, "pinentry-" + flavour), line[2])


class EnsureTest(SetupCase):
    """ensure on a HOME with the browsers' databases where snap and Flatpak
    builds and profiles.ini put them."""

    def test_every_browser_database_trusted_once_and_the_second_run_does_nothing(self):
        box = self.sandbox()
        home = box.home
        outside = os.path.join(box.root, "elsewhere", "work profile")
        databases = {
            os.path.join(home, "snap/chromium/current/.pki/nssdb"): "Chromium (snap)",
            os.path.join(home, ".var/app/org.chromium.Chromium/.pki/nssdb"): "Chromium (Flatpak)",
            os.path.join(home, "snap/firefox/common/.mozilla/firefox/ab.default"): "Firefox (snap) profile",
            os.path.join(home, ".var/app/org.mozilla.firefox/.mozilla/firefox/cd.default"):
                "Firefox (Flatpak) profile",
            # Named by profiles.ini only: one relative beyond the root, one absolute.
            os.path.join(home, ".mozilla/profiles/rel"): "Firefox profile",
            outside: "Firefox profile",
        }
        for folder in databases:
            box.make_db(folder)
        root = os.path.join(home, ".mozilla", "firefox")
        os.makedirs(root)
        with open(os.path.join(root, "profiles.ini"), "w") as f:
            f.write("[General]\nStartWithLastProfile=1\n\n[Profile0]\nName=rel\nIsRelative=1\n"
                    "Path=../profiles/rel\n\n[Profile1]\nName=work\nIsRelative=0\nPath=%s\n"
                    "\n[Install4F96D1932A9F858E]\nDefault=../profiles/rel\n" % outside)

        first = box.setup("ensure")
        self.assertEqual(first.returncode, 0, first.stdout)
        ca = box.ca_name()
        for folder, owner in databases.items():
            with self.subTest(database=folder):
                self.assertIn("trusted the local CA in %s (%s)" % (folder, owner), first.stdout)
                self.assertRegex(box.db_listing(folder)[0], re.escape(ca) + r"\s+C,,")
        # No unit, no programs: ensure makes the user's part only.
        self.assertEqual(sorted(os.listdir(box.prefix)),
                         ["data.dat", "ensure-stamp", "install-manifest.json", "key.pem", "local-ca.pem"])

        before = box.snapshot()
        again = box.setup("ensure")
        self.assertEqual(again.returncode, 0, again.stdout)
        self.assertIn("everything in place", again.stdout)
        self.assertEqual(box.snapshot(), before)

        # A browser's new profile is noticed at the next start; the doctor sees it
        # trusted, beside the databases above and Chromium's default made by the first run.
        late = os.path.join(home, ".var/app/org.mozilla.firefox/.mozilla/firefox/ef.new")
        box.make_db(late)
        third = box.setup("ensure")
        self.assertIn("trusted the local CA in %s" % late, third.stdout)
        doctor = box.setup("doctor")
        trusted = [l for l in doctor_lines(doctor.stdout) if l[1] == "trust" and l[0] == "ok"]
        self.assertEqual(len(trusted), len(databases) + 2, doctor.stdout)

        # A certificate inside the renewal window is replaced, and the old CA leaves every database.
        os.remove(box.path("data.dat"))
        fourth = box.setup("ensure")
        self.assertEqual(fourth.returncode, 0, fourth.stdout)
        self.assertIn("made a new local CA", fourth.stdout)
        self.assertNotEqual(box.ca_name(), ca)
        for folder in list(databases) + [late]:
            listing = box.db_listing(folder)[0]
            self.assertNotIn(ca, listing)
            self.assertIn(box.ca_name(), listing)

        removed = box.setup("uninstall")
        self.assertEqual(removed.returncode, 0, removed.stdout)
        self.assertFalse(os.path.exists(box.prefix))
        for folder in list(databases) + [late]:
            self.assertNotIn("local CA", box.db_listing(folder)[0])


class SitesTest(SetupCase):
    def test_allow_list_revoke_round_trip(self):
        box = self.sandbox()
        sites = os.path.join(box.home, ".config", "quillmark", "sites")

        def sites_command(*arguments):
            return box.setup("sites", *arguments, prefix=False)

        def each_succeeds(action, cases):
            for origin, words in cases:
                with self.subTest(action=action, origin=origin):
                    result = sites_command(action, origin)
                    self.assertEqual(result.returncode, 0, result.stdout)
                    self.assertIn(words, result.stdout)

        empty = sites_command("list")
        self.assertEqual(empty.returncode, 0, empty.stdout)
        self.assertIn("Sites you allowed to use your card (%s):\n  none" % sites, empty.stdout)
        self.assertFalse(os.path.exists(sites), "listing writes nothing")

        each_succeeds("allow", (("HTTPS://Shop.Example:443", "Allowed https://shop.example: "),
                                ("https://shop.example", "https://shop.example was allowed already"),
                                ("http://localhost:8080", "Allowed http://localhost:8080: ")))
        self.assertEqual(stat.S_IMODE(os.stat(sites).st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.dirname(sites)).st_mode), 0o700)
        today = time.strftime("%Y-%m-%d")
        with open(sites) as f:
            self.assertEqual([l for l in f.read().splitlines() if not l.startswith("#")],
                             ["https://shop.example " + today, "http://localhost:8080 " + today])
        listed = sites_command("list").stdout
        self.assertRegex(listed, r"\n  https://shop\.example +allowed %s\n" % today)

        for arguments, words in ((["allow", "https://shop.example/pay"], "is not a web origin"),
                                 (["allow", "shop.example"], "is not a web origin"),
                                 (["allow"], "usage:"), (["forget", "https://shop.example"], "usage:"),
                                 ([], "usage:")):
            with self.subTest(refused=arguments):
                result = sites_command(*arguments)
                self.assertEqual(result.returncode, 2, result.stdout)
                self.assertIn(words, result.stdout)

        revoked = sites_command("revoke", "https://SHOP.example")
        self.assertIn("Revoked https://shop.example", revoked.stdout)
        self.assertIn("was not among", sites_command("revoke", "https://shop.example").stdout)
        self.assertNotIn("shop", open(sites).read())

        # A block takes the place of an approval; revoke lifts it.
        each_succeeds("block", (("http://localhost:8080", "Blocked http://localhost:8080: "),
                                ("https://pushy.example", "Blocked https://pushy.example: "),
                                ("https://PUSHY.example", "https://pushy.example was blocked already")))
        with open(sites) as f:
            self.assertEqual([l for l in f.read().splitlines() if not l.startswith("#")],
                             ["block http://localhost:8080 " + today,
                              "block https://pushy.example " + today])
        self.assertRegex(sites_command("list").stdout,
                         r"\n  https://pushy\.example +blocked %s\n" % today)
        self.assertIn("Unblocked https://pushy.example",
                      sites_command("revoke", "https://pushy.example").stdout)
        self.assertIn("Allowed http://localhost:8080",
                      sites_command("allow", "http://localhost:8080").stdout)
        self.assertNotIn("block", open(sites).read().split("\n", 1)[1])

        # A file others may write is neither read nor extended.
        os.chmod(sites, 0o622)
        before = open(sites).read()
        unsafe = sites_command("list")
        self.assertEqual(unsafe.returncode, 1, unsafe.stdout)
        self.assertIn("ignored: %s is writable by group or others" % sites, unsafe.stdout)
        refused = sites_command("allow", "https://evil.example")
        self.assertEqual(refused.returncode, 1, refused.stdout)
        self.assertEqual(open(sites).read(), before)

        # XDG_CONFIG_HOME moves the file.
        box.env["XDG_CONFIG_HOME"] = os.path.join(box.root, "xdg")
        self.assertEqual(sites_command("allow", "https://shop.example").returncode, 0)
        self.assertTrue(os.path.exists(os.path.join(box.root, "xdg", "quillmark", "sites")))


    def test_odd_bytes_in_the_sites_file_and_the_doctor_report(self):
        # A prefix that is not UTF-8 ends up in the doctor's JSON.
        box = self.sandbox(prefix_name="odd \udcff dir")
        sites = os.path.join(box.home, ".config", "quillmark", "sites")
        os.makedirs(os.path.dirname(sites), mode=0o700)
        content = (b"https://shop.example 2026-12-16\nhttps://nul.example\x00tail\n"
                   b"https://ctl.example\x1b[2J\nhttps://caf\xc3\xa9.example\nhttps://bad\xff.example\n")
        with open(sites, "wb") as f:
            f.write(content)
        os.chmod(sites, 0o600)

        def run(*arguments):
            return subprocess.run([SETUP] + list(arguments), env=box.env, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, timeout=600)

        listed = run("sites", "list")
        self.assertEqual(listed.returncode, 0, listed.stdout)
        self.assertIn(b"https://shop.example", listed.stdout)
        for line in (2, 3, 4, 5):
            self.assertIn(b"(line %d holds no origin and is ignored)" % line, listed.stdout)
        self.assertNotIn(b"nul.example", listed.stdout)
        self.assertIn(b"was not among", run("sites", "revoke", "https://nul.example").stdout)
        today = time.strftime("%Y-%m-%d").encode()
        self.assertEqual(run("sites", "allow", "https://new.example").returncode, 0)
        with open(sites, "rb") as f:
            self.assertEqual(f.read(), content + b"https://new.example " + today + b"\n")

        text = run("doctor", "--prefix", box.prefix).stdout
        self.assertRegex(text, rb"\n\d+ checks: \d+ ok, \d+ skipped, \d+ needs? fixing\n$")
        self.assertIn(b"line 5 holds no origin, ignored", text)
        report = json.loads(run("doctor", "--json", "--prefix", box.prefix).stdout.decode("utf-8"))
        self.assertEqual(report["prefix"], box.prefix.replace("\udcff", "\ufffd"))
        self.assertGreater(report["needsFixing"], 0)


class BrowserTrustTest(SetupCase):
    """Headless Chromium with the sandbox's HOME: the listeners' certificate
    is accepted once install has trusted the CA in Chromium's database, and
    refused without it. The service closes a GET without an answer, so an
    accepted certificate shows as an empty response."""

    CHROMIUM = ["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                "--no-first-run", "--disable-background-networking", "--disable-component-update",
                "--disable-sync", "--dump-dom"]

    def load(self, box, home, url):
        profile = tempfile.mkdtemp(prefix="chromium-", dir=box.root)
        result = subprocess.run(self.CHROMIUM + ["--user-data-dir=" + profile, url],
                                env=dict(box.env, HOME=home), stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True, timeout=120)
        return result.stdout

    def test_chromium_accepts_the_listener_only_with_the_ca_trusted(self):
        if not tool("chromium"):
            self.skipTest("chromium is not installed")
        box = self.sandbox()
        self.assertEqual(box.setup("install").returncode, 0)
        box.start_service()
        urls = ["https://localhost:%d/" % PORTS[0], "https://127.0.0.1:%d/" % PORTS[1]]
        if has_ipv6_loopback():
            urls.append("https://[::1]:%d/" % PORTS[2])
        stranger = os.path.join(box.root, "stranger")
        os.mkdir(stranger)
        for url in urls:
            with self.subTest(url=url):
                trusted = self.load(box, box.home, url)
                self.assertIn("ERR_EMPTY_RESPONSE", trusted)
                self.assertNotIn("handshake failed", trusted)
                refused = self.load(box, stranger, url)
                self.assertRegex(refused, r"net_error -202|ERR_CERT_AUTHORITY_INVALID")
        self.assertEqual(box.stop_service(), 0)


class UserManagerTest(SetupCase):
    """The unit under a real systemd user manager, started in a mount
    namespace where it believes the system was booted with systemd."""

    def setUp(self):
        super().setUp()
        if os.geteuid() != 0 or not all(map(tool, ("unshare", "nsenter", "systemctl"))) or \
                not os.path.exists("/lib/systemd/systemd"):
            self.skipTest("needs root, unshare, nsenter and systemd to run a user manager")

    def start_manager(self, box):
        # The manager hands its environment to the unit. In a sanitizer build
        # the leak check at exit would stop the service's threads with ptrace,
        # which the unit's system-call filter refuses (as it should): the
        # unit's service runs without it; every other test keeps it.
        environment = dict(box.env)
        if "ASAN_OPTIONS" in environment:
            environment["ASAN_OPTIONS"] += ":detect_leaks=0"
        log = open(os.path.join(box.root, "manager.log"), "w")
        manager = subprocess.Popen(
            ["unshare", "--mount", "--propagation", "private", "sh", "-c",
             "mount -t tmpfs tmpfs /run/systemd && mkdir -p /run/systemd/system && "
             "exec /lib/systemd/systemd --user"],
            env=environment, stdout=log, stderr=subprocess.STDOUT)
        box.wrapper = ["nsenter", "-t", str(manager.pid), "-m", "--"]
        self.addCleanup(lambda: (manager.kill(), manager.wait(), log.close()))
        deadline = time.time() + 30
        while time.time() < deadline:
            if box.run("systemctl", "--user", "is-system-running").stdout.strip() in ("running", "degraded"):
                return manager
            if manager.poll() is not None:
                break
            time.sleep(0.2)
        self.skipTest("no user manager could be started here")

    def unit_story(self, box):
        """What the manager says about the unit, for a failure message."""
        status = box.run("systemctl", "--user", "status", "--no-pager", "quillmark.service").stdout
        with open(os.path.join(box.root, "manager.log")) as f:
            return status + f.read()[-4000:]

    def unit_property(self, box, name):
        return box.run("systemctl", "--user", "show", "-p", name, "--value", "quillmark.service").stdout.strip()

    def test_unit_enabled_started_hardened_restarted_and_stopped(self):
        # A prefix with the characters a unit file treats specially.
        box = self.sandbox(prefix_name="dir with space, 100% and $HOME")
        self.start_manager(box)
        installed = box.setup("install")
        self.assertEqual(installed.returncode, 0, installed.stdout)
        self.assertIn("enabled quillmark.service", installed.stdout)
        self.assertIn("started quillmark.service", installed.stdout)
        self.assertNotIn(NO_MANAGER, installed.stdout)
        self.assertEqual(self.unit_property(box, "ExecStart").split(" ; ")[0].split("path=")[1],
                         box.path(SERVICE))
        wants = os.path.join(box.home, ".config", "systemd", "user", "default.target.wants", "quillmark.service")
        self.assertTrue(os.path.islink(wants))

        self.assertEqual(self.unit_property(box, "NRestarts"), "0", self.unit_story(box))
        pid = int(self.unit_property(box, "MainPID"))
        with open("/proc/%d/status" % pid) as f:
            status = dict(line.split(":\t", 1) for line in f.read().splitlines() if ":\t" in line)
        self.assertEqual(status["NoNewPrivs"].strip(), "1")
        self.assertEqual(status["Seccomp"].strip(), "2")  # the system call filter is on
        self.assertEqual(status["Umask"].strip(), "0077")
        report = self.assertDoctor(box, {})
        self.assertIn("unit running", report)

        # systemd stops the unit with SIGTERM: the service's own shutdown, exit 0.
        self.assertEqual(box.run("systemctl", "--user", "stop", "quillmark.service").returncode, 0)
        self.assertEqual((self.unit_property(box, "ExecMainStatus"), self.unit_property(box, "Result")),
                         ("0", "success"), self.unit_story(box))
        stopped = {("listener", ":%d" % p): "systemctl --user start" for p in PORTS}
        stopped[("unit running", "quillmark.service")] = "systemctl --user start"
        self.assertDoctor(box, stopped)

        # A crash brings it back.
        self.assertEqual(box.run("systemctl", "--user", "start", "quillmark.service").returncode, 0)
        os.kill(int(self.unit_property(box, "MainPID")), signal.SIGKILL)
        deadline = time.time() + 30
        while self.unit_property(box, "NRestarts") != "1" and time.time() < deadline:
            time.sleep(0.2)
        self.assertEqual(self.unit_property(box, "NRestarts"), "1")

        removed = box.setup("uninstall")
        self.assertEqual(removed.returncode, 0, removed.stdout)
        self.assertEqual(box.run("systemctl", "--user", "is-active", "quillmark.service").stdout.strip(),
                         "inactive")
        self.assertFalse(os.path.lexists(wants))
        self.assertFalse(os.path.exists(os.path.join(box.home, ".config")))


class SystemTrustTest(SetupCase):
    """install --system as root, with /etc and the local CA folder under
    overlays in a mount namespace of each command, so the machine itself
    never changes."""

    def setUp(self):
        super().setUp()
        if os.geteuid() != 0 or not tool("unshare") or not tool("update-ca-certificates"):
            self.skipTest("needs root, unshare and update-ca-certificates")

    def overlay(self, box):
        layers = {}
        for target in ("/etc", "/usr/local/share/ca-certificates", "/var/lib"):
            if not os.path.isdir(target):
                self.skipTest(target + " is missing")
            name = target.strip("/").replace("/", "-")
            upper = os.path.join(box.root, "overlay", name, "upper")
            work = os.path.join(box.root, "overlay", name, "work")
            os.makedirs(upper)
            os.makedirs(work)
            layers[target] = upper
        mounts = " && ".join(
            "mount -t overlay overlay -o lowerdir=%s,upperdir=%s,workdir=%s %s" % (
                target, upper, os.path.join(os.path.dirname(upper), "work"), target)
            for target, upper in layers.items())
        # The hooks of update-ca-certificates (a Java keystore) take half a
        # minute a run and are none of ours: they go, inside the overlay only.
        box.wrapper = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                       mounts + ' && rm -f /etc/ca-certificates/update.d/* && exec "$@"', "overlays"]
        probe = box.run("true")
        if probe.returncode != 0:
            self.skipTest("no overlay mounts here: " + probe.stdout)
        return layers

    def test_system_store_and_firefox_policy_added_and_removed(self):
        for existing in (None, '{\n  "policies": {"DisableTelemetry": true,\n'
                               '    "Certificates": {"ImportEnterpriseRoots": true}}\n}\n'):
            with self.subTest(existing_policy=existing is not None):
                box = self.sandbox()
                layers = self.overlay(box)
                policy = os.path.join(layers["/etc"], "firefox", "policies", "policies.json")
                if existing is not None:
                    os.makedirs(os.path.dirname(policy))
                    with open(policy, "w") as f:
                        f.write(existing)

                result = box.setup("install", "--system")
                self.assertEqual(result.returncode, 0, result.stdout)
                user = box.run("id", "-un").stdout.strip()
                anchor = "/usr/local/share/ca-certificates/quillmark-%s.crt" % user
                with open(box.path("local-ca.pem")) as f:
                    ca_pem = f.read()
                with open(os.path.join(layers["/usr/local/share/ca-certificates"], os.path.basename(anchor))) as f:
                    self.assertEqual(f.read(), ca_pem)
                with open(os.path.join(layers["/etc"], "ssl", "certs", "ca-certificates.crt")) as f:
                    self.assertIn(ca_pem.splitlines()[1], f.read())
                with open(policy) as f:
                    merged = json.load(f)
                self.assertEqual(merged["policies"]["Certificates"]["Install"], [anchor])
                if existing is not None:
                    self.assertTrue(merged["policies"]["DisableTelemetry"])
                    self.assertTrue(merged["policies"]["Certificates"]["ImportEnterpriseRoots"])
                self.assertEqual(box.setup("install", "--system").stdout.count("Nothing changed"), 1)
                box.start_service()
                report = self.assertDoctor(box, {})
                self.assertIn("system store", report)
                self.assertIn("Firefox policy", report)
                self.assertEqual(box.stop_service(), 0)

                # What was done to the system is root's record; the user's says only that.
                system_record = os.path.join(layers["/var/lib"], "quillmark", "system-%s.json" % user)
                self.assertEqual(stat.S_IMODE(os.stat(system_record).st_mode), 0o644)
                with open(box.path("install-manifest.json")) as f:
                    self.assertEqual(json.load(f)["system"], {"added": True})

                self.assertEqual(box.setup("uninstall").returncode, 0)
                self.assertFalse(os.path.exists(system_record))
                if existing is None:
                    self.assertFalse(os.path.exists(os.path.join(layers["/etc"], "firefox")))
                else:
                    # Our entry and the list made for it are gone; the rest is as it was.
                    with open(policy) as f:
                        self.assertEqual(json.load(f), json.loads(existing))
                self.assertFalse(os.path.exists(
                    os.path.join(layers["/usr/local/share/ca-certificates"], os.path.basename(anchor))))
                with open(os.path.join(layers["/etc"], "ssl", "certs", "ca-certificates.crt")) as f:
                    self.assertNotIn(ca_pem.splitlines()[1], f.read())

    def test_unusable_policy_is_left_alone(self):
        deep = "[" * 200000 + "]" * 200000
        for name, text, link, message in (
                ("not JSON", "{ not json", False, "is not valid JSON"),
                ("nested too deep", '{"policies": {"x": %s}}' % deep, False, "is nested deeper than"),
                ("a symbolic link", '{"policies": {}}', True, "is a symbolic link")):
            with self.subTest(policy=name):
                box = self.sandbox()
                layers = self.overlay(box)
                policy = os.path.join(layers["/etc"], "firefox", "policies", "policies.json")
                os.makedirs(os.path.dirname(policy))
                written = policy + ".real" if link else policy
                with open(written, "w") as f:
                    f.write(text)
                if link:
                    os.symlink("/etc/firefox/policies/policies.json.real", policy)
                result = box.setup("install", "--system")
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertIn(message, result.stdout)
                self.assertEqual(os.path.islink(policy), link)
                with open(written) as f:
                    self.assertEqual(f.read(), text)
                # The step stopped before the system store was touched.
                self.assertEqual(os.listdir(layers["/usr/local/share/ca-certificates"]), [])
                self.assertEqual(box.setup("uninstall").returncode, 0)

    def test_forged_record_touches_no_system_file(self):
        """A record claiming a system install, with paths out of the prefix,
        another anchor and a policy text of its own (which the old reader
        took for an empty policy: a lone surrogate escape)."""
        box = self.sandbox()
        layers = self.overlay(box)
        user = box.run("id", "-un").stdout.strip()
        anchor = "/usr/local/share/ca-certificates/quillmark-%s.crt" % user
        policy = os.path.join(layers["/etc"], "firefox", "policies", "policies.json")
        os.makedirs(os.path.dirname(policy))
        admin = {"policies": {"DisableTelemetry": True, "Certificates": {"Install": [anchor]}}}
        with open(policy, "w") as f:
            json.dump(admin, f)
        other_anchor = os.path.join(layers["/etc"], "other-anchor.crt")
        victim = os.path.join(box.root, "victim")
        for path in (other_anchor, victim):
            with open(path, "w") as f:
                f.write("keep me\n")
            os.chmod(path, 0o600)
        attacker = '{"policies": {"Proxy": {"Mode": "manual", "Locked": true, "HTTPProxy": "evil.example:3128"}},' \
                   ' "x": "\\ud800"}'
        record = {"format": 1, "prefixFolders": [], "files": ["../victim", victim, "VALTHERON/../../victim"],
                  "caName": "VALTHERONQuillmark local CA 00000000", "databases": [], "unitFile": victim,
                  "unitFolders": [],
                  "system": {"added": True, "anchor": "/etc/other-anchor.crt",
                             "firefoxPolicy": {"added": True, "hadFile": True, "originalText": attacker,
                                               "createdFolders": []}}}
        os.mkdir(box.prefix, 0o755)
        with open(box.path("install-manifest.json"), "w") as f:
            json.dump(record, f)

        def untouched():
            for path in (other_anchor, victim):
                with open(path) as f:
                    self.assertEqual(f.read(), "keep me\n", path)
            with open(policy) as f:
                current = json.load(f)
            self.assertNotIn("Proxy", current["policies"])
            self.assertTrue(current["policies"]["DisableTelemetry"])

        # Another user's folder: refused before anything is read from it.
        for path in (box.prefix, box.path("install-manifest.json")):
            os.chown(path, 65534, 65534)
        for command in ("uninstall", "renew"):
            with self.subTest(foreign_prefix=command):
                result = box.setup(command)
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertIn("is owned by another user", result.stdout)
                untouched()
                with open(policy) as f:
                    self.assertEqual(json.load(f), admin)

        # root's own folder holding the same record: only root's own anchor
        # and our entry in the policy go.
        with self.subTest(own_prefix=True):
            for path in (box.prefix, box.path("install-manifest.json")):
                os.chown(path, 0, 0)
            result = box.setup("uninstall")
            self.assertEqual(result.returncode, 0, result.stdout)
            self.assertIn("ignored in the install record: ../victim", result.stdout)
            untouched()
            with open(policy) as f:
                self.assertNotIn(anchor, json.load(f)["policies"]["Certificates"]["Install"])

        # The same record in the folder of user 65534, uninstalled by that user.
        if not tool("setpriv"):
            return
        with self.subTest(other_user=True):
            own = os.path.join(box.root, "nobody")
            os.chmod(box.root, 0o711)
            os.makedirs(os.path.join(own, "home"))
            box.prefix = os.path.join(own, "prefix")
            os.mkdir(box.prefix, 0o755)
            own_victim = os.path.join(own, "victim")
            with open(own_victim, "w") as f:
                f.write("keep me\n")
            record["files"] = ["../victim", own_victim]
            record["system"]["added"] = False
            with open(box.path("install-manifest.json"), "w") as f:
                json.dump(record, f)
            for top, folders, files in os.walk(own):
                for name in [top] + [os.path.join(top, n) for n in folders + files]:
                    os.chown(name, 65534, 65534)
            box.env["HOME"] = os.path.join(own, "home")
            box.wrapper = ["setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups"]
            result = box.setup("uninstall")
            self.assertEqual(result.returncode, 0, result.stdout)
            self.assertIn("ignored in the install record: ../victim", result.stdout)
            with open(own_victim) as f:
                self.assertEqual(f.read(), "keep me\n")


if __name__ == "__main__":
    unittest.main()
