"""The tool `ugs`: key pairs, and reports to a running server."""

import base64
import hashlib
import json
import os
import signal
import stat
import subprocess
import tempfile
import unittest

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa

from support import END_OF_STATUS, KEYS, UGS, ServerTest, document, seal

PEM, DER = serialization.Encoding.PEM, serialization.Encoding.DER
SPKI = serialization.PublicFormat.SubjectPublicKeyInfo
PKCS1, PKCS8 = serialization.PrivateFormat.TraditionalOpenSSL, serialization.PrivateFormat.PKCS8
PLAIN = serialization.NoEncryption()


def run(*arguments, **options):
    return subprocess.run([UGS, *arguments], capture_output=True, text=True, check=False, **options)


def read(*path):
    with open(os.path.join(*path), "rb") as file:
        return file.read()


def unscramble(text):
    return bytes(byte ^ b"k4vqzle"[i % 7] for i, byte in enumerate(base64.b64decode(text, validate=True)))


class Keygen(unittest.TestCase):
    def setUp(self):
        directory = tempfile.TemporaryDirectory()
        self.addCleanup(directory.cleanup)
        self.directory = directory.name
        self.out = os.path.join(self.directory, "keys")

    def check_pair(self, result, private=None):
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        pem = unscramble(read(self.out, "private.scrambled"))
        self.assertTrue(pem.startswith(b"-----BEGIN RSA PRIVATE KEY-----\n"))
        stored = serialization.load_pem_private_key(pem, None)
        public = serialization.load_pem_public_key(read(self.out, "public.pem"))
        self.assertEqual(stored.public_key().public_numbers(), public.public_numbers())
        if private:
            self.assertEqual(stored.private_numbers(), private.private_numbers())
        fingerprint = hashlib.sha256(public.public_bytes(DER, SPKI)).hexdigest()
        self.assertIn(fingerprint, result.stdout)
        self.assertEqual(run("fingerprint", "--key", os.path.join(self.out, "public.pem")).stdout, fingerprint + "\n")

    def test_a_new_pair_has_its_exact_sizes_and_mode(self):
        self.check_pair(run("keygen", "--out", self.out, umask=0))
        scrambled = read(self.out, "private.scrambled")
        self.assertEqual((len(scrambled), len(unscramble(scrambled))), (2232, 1674))
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(self.out, "private.scrambled")).st_mode), 0o600)

    def test_nothing_is_ever_overwritten(self):
        for name in ("private.scrambled", "public.pem"):
            with self.subTest(name=name):
                os.makedirs(self.out, exist_ok=True)
                path = os.path.join(self.out, name)
                with open(path, "w", encoding="ascii") as file:
                    file.write("mine")
                result = run("keygen", "--out", self.out)
                self.assertEqual(result.returncode, 2)
                self.assertIn(name, result.stderr)
                self.assertEqual(os.listdir(self.out), [name])
                self.assertEqual(read(path), b"mine")
                os.remove(path)

    def test_an_existing_key_is_taken_in_any_form_and_size(self):
        for size, form in ((2048, PKCS1), (2048, PKCS8), (1024, PKCS8), (3072, PKCS1)):
            with self.subTest(size=size, form=form):
                private = rsa.generate_private_key(65537, size)
                source = os.path.join(self.directory, "source.pem")
                with open(source, "wb") as file:
                    file.write(private.private_bytes(PEM, form, PLAIN))
                self.check_pair(run("keygen", "--out", self.out, "--from", source), private)
                subprocess.run(["rm", "-r", self.out], check=True)

    def test_a_key_that_cannot_serve_is_named_with_its_reason(self):
        private = rsa.generate_private_key(65537, 2048)
        password = serialization.BestAvailableEncryption(b"secret")
        for content, reason in (
                (private.private_bytes(PEM, PKCS1, password), "is encrypted"),
                (private.private_bytes(PEM, PKCS8, password), "is encrypted"),
                (ec.generate_private_key(ec.SECP256R1()).private_bytes(PEM, PKCS8, PLAIN), "RSA private key"),
                (private.public_key().public_bytes(PEM, SPKI), "RSA private key"),
                (b"nothing", "RSA private key"),
                (None, "cannot read")):
            with self.subTest(reason=reason):
                source = os.path.join(self.directory, "source.pem")
                if content is None:
                    os.remove(source)
                else:
                    with open(source, "wb") as file:
                        file.write(content)
                result = run("keygen", "--out", self.out, "--from", source, stdin=subprocess.DEVNULL)
                self.assertEqual(result.returncode, 2)
                self.assertIn(reason, result.stderr)
                self.assertIn("source.pem", result.stderr)
                self.assertFalse(os.path.exists(self.out))


class Report(ServerTest):
    KEY = ("--key", os.path.join(KEYS, "public.pem"))
    ONE = ("--id", "i", "--camera", "c")

    def test_answers_become_exit_codes(self):
        server = self.start().started()
        self.peer().meet()

        def expect(code, output, *arguments, **options):
            with self.subTest(arguments=arguments):
                result = run(*arguments, **options)
                self.assertEqual((result.returncode, result.stdout[:1], result.stderr), (code, output, ""))

        expect(0, "1", "ping", *self.KEY)
        expect(0, "0", "report", *self.KEY, "--server", "127.0.0.1:9304", "--id", "i", "--docker", "d", "--camera",
               "c", "--camera", "e", "--use", "MaxCameras=4", "--use", "FaceTier2=2")
        server.wait_for("numFaceTier2  : in use: 2\n")
        for layout in ("legacy", "v4", "v5", "v6"):
            expect(0, "0", "report", *self.KEY, *self.ONE, "--layout", layout)
        expect(0, "0", "report", *self.KEY, "--json", "-", input=document().decode())
        expect(1, "2", "report", *self.KEY, "--json", "-", input='{"v6":{}}')
        self.assertIn("0x476", run("report", "-v", *self.KEY, "--json", "-", input="{}").stderr)
        server.type(b"q")
        self.assert_ends_well(server)

    def test_reporting_goes_on_until_it_is_interrupted(self):
        server = self.start().started()
        command = [UGS, "report", *self.KEY, *self.ONE, "--every", "0.2"]
        with subprocess.Popen(command, stdout=subprocess.PIPE, text=True) as reporter:
            reporter.stdout.readline()
            self.assertEqual([reporter.stdout.readline() for _ in range(3)], ["0 (counted)\n"] * 3)
            reporter.send_signal(signal.SIGINT)
            self.assertEqual(reporter.wait(), 0)
        server.type(b"q")
        self.assert_ends_well(server)

    def test_wrong_usage_is_explained(self):
        for arguments, reason in (
                ((), "subcommand"), (("report", *self.KEY), "--id"), (("report", *self.KEY, "--id", "i"), "--camera"),
                (("report", *self.KEY, *self.ONE, "--use", "Cameras=1"), "Cameras"),
                (("report", *self.KEY, *self.ONE, "--use", "MaxCameras"), "MaxCameras"),
                (("report", *self.KEY, *self.ONE, "--use", "MaxCameras=-1"), "MaxCameras=-1"),
                (("report", *self.KEY, *self.ONE, "--layout", "v4", "--use", "FaceTier1=1"), "v4"),
                (("report", *self.KEY, *self.ONE, "--layout", "v7"), "v7"),
                (("report", *self.KEY, "--json", "/nowhere"), "/nowhere"), (("ping", "--key", "/nowhere"), "/nowhere"),
                (("ping", "--key", UGS), "public key"), (("ping", *self.KEY, "--server", "host:port"), "host:port"),
                (("ping", *self.KEY, "--timeout", "0"), "timeout"), (("fleet", *self.KEY), "--rate")):
            with self.subTest(arguments=arguments):
                result = run(*arguments)
                self.assertEqual((result.returncode, result.stdout), (2, ""))
                self.assertIn(reason, result.stderr)

    def test_silence_names_host_and_port(self):
        result = run("ping", *self.KEY, "--server", "127.0.0.1:9304", "--timeout", "0.3")
        self.assertEqual((result.returncode, result.stdout), (3, ""))
        self.assertIn("host 127.0.0.1, port 9304", result.stderr)


class Fleet(ServerTest):
    """The simulator, and through it the server's sums."""

    def fleet(self, server, *arguments):
        return run("fleet", *Report.KEY, "--log", os.path.join(server.directory, "logs/KorvaneUGS.log.txt"), *arguments)

    def test_the_servers_sums_are_the_fleets(self):
        server = self.start().started()
        csv = os.path.join(server.directory, "reports.csv")
        result = self.fleet(server, "--instances", "30", "--rate", "60", "--duration", "2", "--connections", "7", "--json",
                            "--csv", csv)
        outcome = json.loads(result.stdout)
        self.assertEqual(result.returncode, 0, outcome)
        self.assertEqual((outcome["reports"], outcome["answered"], outcome["unanswered"], outcome["deletions"]),
                         (120, {"0": 120}, 0, 0))
        rows = read(csv).decode().splitlines()
        self.assertEqual((len(rows), rows[0]), (121, "report,instance,due_s,latency_ms,code"))
        server.type(b"q")
        self.assert_ends_well(server)

    def test_instances_that_expire_after_the_run_are_none_of_its_matter(self):
        server = self.start(clock=True).started()
        log = os.path.join(server.directory, "logs/KorvaneUGS.log.txt")
        with subprocess.Popen([UGS, "fleet", *Report.KEY, "--instances", "2", "--period", "1", "--duration", "1", "--log", log],
                              stdout=subprocess.PIPE, text=True) as fleet:
            server.wait_for("DETECT NEW REQUEST", times=2)
            server.wait_for(END_OF_STATUS, times=3)
            server.shift_clock(200)  # before the log is flushed, so that the fleet finds it with the deletions
            server.wait_for("Deleting korvane", times=2)
            self.assertIn("sums agree; 0 deletion lines", fleet.communicate()[0])
        self.assertEqual(fleet.returncode, 0)
        server.type(b"q")
        self.assert_ends_well(server)

    def test_a_difference_or_a_refusal_is_a_failure(self):
        server = self.start().started()
        few = ("--instances", "2", "--period", "1", "--duration", "1")
        self.assertEqual(self.fleet(server, *few).returncode, 0)
        self.assertEqual(self.peer().ask(seal(document("foreign", MaxCameras=1000))), b"0")
        result = self.fleet(server, *few, "--layout", "v4")
        self.assertEqual(result.returncode, 1)
        self.assertIn("SUMS DIFFER", result.stdout)
        self.assertRegex(result.stdout, r"MaxCameras: server 1\d\d\d, fleet \d+\n")
        server.type(b"q")
        self.assert_ends_well(server)


if __name__ == "__main__":
    unittest.main(verbosity=2)
