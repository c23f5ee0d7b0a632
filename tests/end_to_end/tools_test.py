"""The tool `ugs`: key pairs, and reports to a running server."""

import base64
import contextlib
import hashlib
import json
import os
import signal
import socket
import stat
import subprocess
import threading
import time

import make
import pytest
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa
from support import KEY_FILE, PORT, TIMEOUT, UGS

PEM, DER = serialization.Encoding.PEM, serialization.Encoding.DER
SPKI = serialization.PublicFormat.SubjectPublicKeyInfo
PKCS1, PKCS8 = serialization.PrivateFormat.TraditionalOpenSSL, serialization.PrivateFormat.PKCS8
PLAIN, SECRET = serialization.NoEncryption(), serialization.BestAvailableEncryption(b"secret")
ONE = ("--id", "i", "--camera", "c")


def faster(rate):
    """The environment of a program whose clocks run faster."""
    return {**os.environ, "LD_PRELOAD": "/usr/$LIB/faketime/libfaketimeMT.so.1", "FAKETIME": f"+0 x{rate}"}


def run(*arguments, **options):
    return subprocess.run([UGS, *arguments], capture_output=True, text=True, check=False, **options)


def ask(task, *arguments, **options):
    return run(task, "--key", KEY_FILE, *arguments, **options)


def unscramble(text):
    return bytes(byte ^ b"k4vqzle"[i % 7] for i, byte in enumerate(base64.b64decode(text, validate=True)))


def check_pair(out, result, private=None):
    assert (result.returncode, result.stderr) == (0, "")
    pem = unscramble((out / "private.scrambled").read_bytes())
    assert pem.startswith(b"-----BEGIN RSA PRIVATE KEY-----\n")
    stored = serialization.load_pem_private_key(pem, None)
    public = serialization.load_pem_public_key((out / "public.pem").read_bytes())
    assert stored.public_key().public_numbers() == public.public_numbers()
    assert private is None or stored.private_numbers() == private.private_numbers()
    fingerprint = hashlib.sha256(public.public_bytes(DER, SPKI)).hexdigest()
    assert fingerprint in result.stdout
    assert run("fingerprint", "--key", out / "public.pem").stdout == fingerprint + "\n"


def damaged(private):
    """Its modulus still fits the public half, its exponents do not."""
    der, numbers = private.private_bytes(DER, PKCS1, PLAIN), private.private_numbers()
    for secret in (numbers.d, numbers.dmp1, numbers.dmq1):
        good = secret.to_bytes((secret.bit_length() + 7) // 8, "big")
        der = der.replace(good, bytes([*good[:-1], good[-1] ^ 2]))
    body = base64.encodebytes(der).decode()
    return f"-----BEGIN RSA PRIVATE KEY-----\n{body}-----END RSA PRIVATE KEY-----\n".encode()


@pytest.mark.parametrize("umask", [0, 0o077])
def test_a_new_pair_has_its_exact_sizes_and_modes(tmp_path, umask):
    out = tmp_path / "keys"
    check_pair(out, run("keygen", "--out", out, umask=umask))
    scrambled, public = out / "private.scrambled", out / "public.pem"
    assert (scrambled.stat().st_size, len(unscramble(scrambled.read_bytes()))) == (2232, 1674)
    assert [stat.S_IMODE(file.stat().st_mode) for file in (scrambled, public)] == [0o600, 0o644]
    assert (out / ".gitignore").read_text() == "/private.scrambled\n"


@pytest.mark.parametrize("name", ["private.scrambled", "public.pem"])
def test_nothing_is_ever_overwritten(tmp_path, name):
    (tmp_path / name).write_text("mine")
    result = run("keygen", "--out", tmp_path)
    assert result.returncode == 2 and name in result.stderr
    assert [(file.name, file.read_text()) for file in tmp_path.iterdir()] == [(name, "mine")]


def test_half_a_pair_is_not_left_behind(tmp_path):
    (tmp_path / "public.pem").symlink_to("nowhere/public.pem")
    assert run("keygen", "--out", tmp_path).returncode == 2
    assert [file.name for file in tmp_path.iterdir()] == ["public.pem"]


@pytest.mark.parametrize("size, form", [(2048, PKCS1), (2048, PKCS8), (1024, PKCS8), (3072, PKCS1)])
def test_an_existing_key_is_taken_in_any_form_and_size(tmp_path, size, form):
    private, source = rsa.generate_private_key(65537, size), tmp_path / "source.pem"
    source.write_bytes(private.private_bytes(PEM, form, PLAIN))
    check_pair(tmp_path / "keys", run("keygen", "--out", tmp_path / "keys", "--from", source), private)


def test_a_key_that_cannot_serve_is_named_with_its_reason(tmp_path):
    private, elliptic = rsa.generate_private_key(65537, 2048), ec.generate_private_key(ec.SECP256R1())
    source = tmp_path / "source.pem"
    for content, reason in (
        (None, "cannot read"),
        (private.private_bytes(PEM, PKCS1, SECRET), "is encrypted"),
        (private.private_bytes(PEM, PKCS8, SECRET), "is encrypted"),
        (elliptic.private_bytes(PEM, PKCS8, PLAIN), "RSA private key"),
        (private.public_key().public_bytes(PEM, SPKI), "RSA private key"),
        (b"nothing", "RSA private key"),
        (damaged(private), "its two halves do not fit"),
    ):
        if content:
            source.write_bytes(content)
        result = run("keygen", "--out", tmp_path / "keys", "--from", source, stdin=subprocess.DEVNULL)
        assert result.returncode == 2 and reason in result.stderr and "source.pem" in result.stderr
        assert not (tmp_path / "keys").exists()


def test_answers_become_exit_codes(start, peer):
    server = start()
    peer.meet()

    def outcome(*arguments, **options):
        result = ask(*arguments, **options)
        assert result.stderr == ""
        return result.returncode, result.stdout

    assert outcome("ping") == (0, "1 (hello)\n")
    uses = ("--camera", "e", "--use", "MaxCameras=4", "--use", "FaceTier2=2")
    assert outcome("report", "--server", "127.0.0.1:9304", *ONE, "--docker", "d", *uses) == (0, "0 (counted)\n")
    server.wait_for("numFaceTier2  : in use: 2\n")
    assert [pair for pair in server.figures().items() if pair[1]] == [("MaxCameras", 4), ("numFaceTier2", 2)]
    for layout in ("legacy", "v4", "v5", "v6"):
        assert outcome("report", *ONE, "--layout", layout) == (0, "0 (counted)\n")
    assert outcome("report", "--json", "-", input=make.report("i")) == (0, "0 (counted)\n")
    environment = {**os.environ, "UGS_KEY": str(KEY_FILE), "UGS_SERVER": "127.0.0.1"}
    assert run("ping", env=environment).stdout == "1 (hello)\n"
    assert f"UGS version {run('--version').stdout.split()[-1]}" in server.console()
    refused = (1, "2 (refused; the server's log says why)\n")
    assert outcome("report", "--json", "-", input='{"v6":{}}') == refused
    assert "0x476" in ask("report", "-v", "--json", "-", input="{}").stderr


@pytest.mark.parametrize("number", [signal.SIGINT, signal.SIGTERM])
def test_reporting_goes_on_until_it_is_interrupted(start, number):
    start()
    command = [UGS, "report", "--key", KEY_FILE, *ONE, "--every", "1"]
    with subprocess.Popen(command, stdout=subprocess.PIPE, text=True, env=faster(20)) as reporter:
        reporter.stdout.readline()
        assert [reporter.stdout.readline() for _ in range(3)] == ["0 (counted)\n"] * 3
        reporter.send_signal(number)
        assert reporter.wait() == 0


@pytest.mark.parametrize(
    "reason, arguments",
    [
        ("--camera", ["report", "--id", "i"]),
        ("from 1 to 118 s", ["report", *ONE, "--every", "0.9"]),
        ("from 1 to 118 s", ["report", *ONE, "--every", "118.1"]),
        ("--use excludes", ["report", "--json", "-", "--use", "PX=1"]),
        ("nan", ["ping", "--timeout", "nan"]),
        ("/nowhere", ["report", *ONE, "--every", "1", "--key", "/nowhere"]),
        ("decimal", ["fleet", "--period", "1", "--instances", "010"]),
        ("cannot write", ["fleet", "--period", "1", "--csv", "/nowhere/csv"]),
        ("Cameras", ["report", *ONE, "--use", "Cameras=1"]),
        ("MaxCameras", ["report", *ONE, "--use", "MaxCameras"]),
        *(
            (f"MaxCameras={count}", ["report", *ONE, "--use", f"MaxCameras={count}"])
            for count in ("-1", "0x10", "+3", " 3")
        ),
        ("v4", ["report", *ONE, "--layout", "v4", "--use", "FaceTier1=1"]),
        ("/nowhere", ["report", "--json", "/nowhere"]),
        ("/nowhere", ["ping", "--key", "/nowhere"]),
        ("public key", ["ping", "--key", str(UGS)]),
        ("host:port", ["ping", "--server", "host:port"]),
        ("--rate", ["fleet"]),
        ("did you mean ping", ["pong"]),
        ("instances                   list the instances", []),
        ("no camera URL", ["report", "--id", "i", "--camera", "--use", "MaxCameras=1"]),
        ("twice", ["report", *ONE, "--use", "PX=1", "--use", "PX=2"]),
        ("did you mean PX?", ["report", *ONE, "--use", "Px=1"]),
    ],
)
def test_wrong_usage_is_explained(reason, arguments):
    result = run(*arguments, *(["--key", KEY_FILE] if arguments and "--key" not in arguments else []))
    assert (result.returncode, result.stdout) == (2, "") and reason in result.stderr


@pytest.mark.parametrize("question", [["ping"], ["report", *ONE], ["report", *ONE, "--every", "118"]])
@pytest.mark.parametrize(
    "server, reason",
    [("127.0.0.1", "127.0.0.1:9304: Connection refused"), ("no-such.invalid", "host no-such.invalid")],
)
def test_silence_has_its_reason_long_before_the_time_out(question, server, reason):
    result = ask(*question, "--timeout", "86400", env={**os.environ, "UGS_SERVER": server}, timeout=TIMEOUT)
    assert (result.returncode, result.stdout) == (3, "") and reason in result.stderr


def test_wait_outlasts_a_refusal_a_silence_and_a_late_start(start):
    with socket.socket() as silent:
        silent.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        silent.bind(("127.0.0.1", PORT))
        command = [UGS, "ping", "--key", KEY_FILE, "--timeout", "0.5", "--wait", str(TIMEOUT)]
        ping = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        silent.listen()
        for _ in range(3):  # a probe, and connections on which nobody answers
            silent.accept()[0].close()
    start()
    assert (ping.communicate(), ping.returncode) == (("1 (hello)\n", ""), 0)


def test_key_prints_the_name_that_the_log_gives_an_instance():
    assert run("key", "--id", "lobby-1", "--camera", "rtsp://10.0.0.7/1").stdout == "da5e93494cca79e\n"


def test_a_directory_of_instances_is_reported_and_followed(start, tmp_path):
    server, directory = start(), tmp_path / "instances"
    directory.mkdir()

    def describe(file, identity, cameras):
        usage = {"KorvaneID": identity, "CamRtspUrls": ["c"], "InUse": {"MaxCameras": cameras}}
        (directory / file).write_text(json.dumps({"v6": usage}))

    describe("a.json", "a", 1)
    describe("b.json", "b", 2)
    (directory / "broken.json").write_text("{")
    command = [UGS, "report", "--key", KEY_FILE, "--directory", directory, "--every", "1"]
    agent = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    server.wait_for_cameras(3)
    describe("c.json", "c", 10)
    server.wait_for_cameras(13)
    describe("a.json", "a", 4)
    server.wait_for_cameras(16)
    describe("b.json", "another", 20)
    server.wait_for_cameras(34)
    (directory / "c.json").rename(directory / "moved.json")
    (directory / "a.json").unlink()
    server.wait_for_cameras(30)
    describe("moved.json", "another", 20)  # two files must not report the same instance by turns
    (directory / "last.json").write_text("{")
    complaints = [agent.stderr.readline() for _ in range(3)]
    assert [line.split(":")[1].strip() for line in complaints] == ["broken.json", "moved.json", "last.json"]
    agent.send_signal(signal.SIGTERM)
    assert (agent.wait(), agent.stderr.read()) == (0, "")
    assert {"a.json: 0 (counted)\n", "a.json: signed off\n"} <= set(agent.stdout)


class SwallowingProxy(threading.Thread):
    """Passes on what one client after the other sends to the server, but for every third request of each."""

    def __init__(self):
        super().__init__(daemon=True)
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.address = "127.0.0.1:%d" % self.listener.getsockname()[1]
        self.start()

    def run(self):
        while True:
            client, server = self.listener.accept()[0], socket.create_connection(("127.0.0.1", PORT))
            threading.Thread(target=self.forward, args=(server, client), daemon=True).start()
            requests = 0

            def passes(data):
                nonlocal requests
                requests += len(data) > 1000
                return len(data) < 1000 or requests % 3

            self.forward(client, server, passes)
            with contextlib.suppress(OSError):
                server.shutdown(socket.SHUT_RDWR)

    def forward(self, source, target, passes=lambda data: True):
        with contextlib.suppress(OSError):  # either may be gone first
            while data := source.recv(65536):
                if passes(data):
                    target.sendall(data)


@pytest.mark.parametrize("period", [10, 30, 75])
def test_one_lost_report_never_costs_the_instance(start, period):
    start()
    rate = 20
    command = [UGS, "report", "--server", SwallowingProxy().address, "--key", KEY_FILE, *ONE]
    command += ["--every", str(period), "--timeout", "30"]
    agent = subprocess.Popen(command, stdout=subprocess.PIPE, env=faster(rate))
    times = (time.monotonic() * rate for line in agent.stdout if b"(counted)" in line)
    last, gaps = next(times), []
    while len(gaps) < 3 and min(gaps, default=118) >= 118:  # a busy machine may make one of them longer
        gap = (now := next(times)) - last
        last = now
        if gap > period + 20:  # the time-out in between
            gaps.append(gap)
    agent.send_signal(signal.SIGTERM)
    assert min(gaps) < 118
