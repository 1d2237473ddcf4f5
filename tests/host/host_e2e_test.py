"""The built service from a temporary install folder: start-up lines and exit
statuses, the six TLS listeners, TLS versions and the IPv4 peer check."""
import os
import socket
import ssl
import subprocess
import unittest

from quillmark_e2e import PORTS, ServiceTest, has_ipv6_loopback


class StartupFailures(ServiceTest):
    def test_missing_certificate_exits_2(self):
        service = self.service(certificate=False).start(wait_ready=False)
        self.assertEqual(service.wait_exit(), 2)
        lines = service.plain_lines()
        self.assertTrue(any(l.endswith("[Error] Send message final result: Fail") for l in lines), lines)
        self.assertTrue(any(l.endswith("Exception: getCert: Failed") for l in lines), lines)
        releasing = [l for l in lines if "Releasing port: " in l]
        self.assertEqual([l.rsplit(" ", 1)[1] for l in releasing], [str(p) for p in PORTS])
        self.assertTrue(lines[-1].endswith("VALTHERONQuillmark terminated."))

    def test_missing_key_exits_1(self):
        service = self.service(key=False).start(wait_ready=False)
        self.assertEqual(service.wait_exit(), 1)
        self.assertEqual(service.count("Exception: getKey: Failed"), 1)
        self.assertEqual(service.count("QuillmarkFinal] Release adapters success"), 1)

    def test_key_file_setting_and_unreadable_key(self):
        service = self.service(key=True)
        os.rename(os.path.join(service.folder, "key.pem"), os.path.join(service.folder, "other.pem"))
        service.env["QUILLMARK_KEY_FILE"] = os.path.join(service.folder, "other.pem")
        service.start()
        self.assertEqual(service.count("launch state: Success"), 6 if has_ipv6_loopback() else 3)
        key_text = open(os.path.join(service.folder, "other.pem")).read()
        body = key_text.split("-----")[2].strip().splitlines()[0]
        self.assertFalse(any(body in l for l in service.plain_lines()), "key printed")

        broken = self.service()
        os.unlink(os.path.join(broken.folder, "key.pem"))
        os.mkdir(os.path.join(broken.folder, "key.pem"))  # not a readable file
        broken.start(wait_ready=False)
        self.assertEqual(broken.wait_exit(), 1)

    def test_bad_certificates_start_no_listener(self):
        for content in ("", "this is not a certificate\n"):
            with self.subTest(content=content):
                service = self.service()
                with open(service.certificate, "w") as f:
                    f.write(content)
                service.start(wait_ready=False)
                self.assertEqual(service.wait_exit(), 1)
                lines = service.plain_lines()
                self.assertEqual(sum("launch state: Fail" in l for l in lines), 6)
                self.assertIn("Exception: VALTHERONQuillmark initialization: Failed", "\n".join(lines))
                service.stop()

    def test_all_ports_taken_exits_1(self):
        blockers = []
        try:
            for port in PORTS:
                for family, address in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
                    if family == socket.AF_INET6 and not has_ipv6_loopback():
                        continue
                    s = socket.socket(family, socket.SOCK_STREAM)
                    # Connections of earlier tests may linger in TIME_WAIT.
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                    s.bind((address, port))
                    s.listen()
                    blockers.append(s)
            service = self.service().start(wait_ready=False)
            self.assertEqual(service.wait_exit(), 1)
            lines = service.plain_lines()
            self.assertEqual(sum("launch state: Fail" in l for l in lines), 6)
            self.assertEqual([l.rsplit(" ", 1)[1] for l in lines if "Releasing port: " in l],
                             [str(p) for p in PORTS])
        finally:
            for s in blockers:
                s.close()


class RunningService(ServiceTest):
    def setUp(self):
        super().setUp()
        self.running = self.service()
        with open(self.running.certificate) as f:
            pem = f.read()
        with open(self.running.certificate, "w", newline="") as f:
            f.write(pem.replace("\n", "\r\n"))  # carriage returns are dropped on reading
        self.running.start()

    def test_startup_lines(self):
        lines = self.running.plain_lines()
        text = "\n".join(lines)
        self.assertIn("Support port: 54722 54822 54922", text)
        self.assertIn("Quillmark Version: 1.3.23.1214", text)
        for port in PORTS:
            self.assertIn("VALTHERONQuillmark at 127.0.0.1:%d launch state: Success" % port, text)
            state = "Success" if has_ipv6_loopback() else "Fail"
            self.assertIn("VALTHERONQuillmark at [::1]:%d launch state: %s" % (port, state), text)
        self.assertIn("VALTHERONQuillmark initialization: Success", text)
        self.assertNotIn("\r", text)

    def test_tls_versions(self):
        for port in PORTS:
            for version in (ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3):
                with self.subTest(port=port, version=version):
                    context = self.running.tls_context()
                    context.minimum_version = context.maximum_version = version
                    with socket.create_connection(("127.0.0.1", port)) as raw:
                        with context.wrap_socket(raw, server_hostname="localhost") as tls:
                            self.assertEqual(tls.version(), version.name.replace("_", "."))
        if has_ipv6_loopback():
            context = self.running.tls_context()
            with socket.create_connection(("::1", PORTS[1])) as raw:
                with context.wrap_socket(raw, server_hostname="localhost") as tls:
                    self.assertIsNotNone(tls.version())
        old = subprocess.run(
            ["openssl", "s_client", "-connect", "127.0.0.1:%d" % PORTS[0], "-tls1_1",
             "-cipher", "DEFAULT@SECLEVEL=0"],
            input=b"", stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=30)
        self.assertNotEqual(old.returncode, 0, old.stdout.decode(errors="replace"))

    def test_other_loopback_peer_refused(self):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            s.bind(("127.0.0.2", 0))
            s.settimeout(10)
            s.connect(("127.0.0.1", PORTS[0]))
            try:
                self.assertEqual(s.recv(1), b"")
            except ConnectionResetError:
                pass
        self.running.wait_for("Illegal connection ip: 127.0.0.2")


if __name__ == "__main__":
    unittest.main()
