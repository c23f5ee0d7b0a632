"""What the server shows on its status socket, and that nobody who connects to it costs anything."""

import json
import re
import socket
import stat
import subprocess
import time
from collections import defaultdict

import psutil
import pytest
import report
from cryptography.hazmat.primitives.serialization import load_pem_public_key
from make import report as document
from support import END_OF_STATUS, ROOT, UGS, Peer, sealed_report, seal, wait_until

SECRET = "rtsp://user:secret@host/1"
OTHER_KEY = load_pem_public_key((ROOT / "docs/vectors/test-public.pem").read_bytes())


@pytest.fixture
def path(tmp_path):
    return tmp_path / "status"


@pytest.fixture
def serve(start, path):
    return lambda **options: start(env={"UGS_STATUS": str(path)}, **options)


def connect(path):
    connection = socket.socket(socket.AF_UNIX)
    connection.settimeout(60)
    connection.connect(str(path))
    return connection


def snapshot(path):
    """The lines by type, not older than this call."""
    deadline = time.monotonic() + 0.5  # a snapshot is shown for so long
    while True:
        began = time.monotonic()
        with connect(path) as connection, connection.makefile("r", encoding="utf-8") as file:
            lines = [json.loads(line) for line in file]
        assert lines[-1] == {"type": "end"}
        if began > deadline:
            break
        time.sleep(0.1)
    found = defaultdict(list)
    for line in lines:
        found[line["type"]].append(line)
    return found


def with_cameras(text, *urls):
    """The document with these cameras."""
    root = json.loads(text)
    next(member for member in (root, *root.values()) if "CamRtspUrls" in member)["CamRtspUrls"] = urls
    return seal(json.dumps(root))


def told(path, listing):
    """What `ugs` tells of it."""
    command = [UGS, listing, "--socket", path, "--json"]
    return json.loads(subprocess.run(command, stdout=subprocess.PIPE, check=True).stdout)[listing]


def test_instances_and_refusals_are_shown_and_the_totals_are_those_of_the_log(serve, peer, path):
    server = serve()
    assert stat.S_IMODE(path.stat().st_mode) == 0o660
    peer.meet()
    hostile = 'quote " line\nescape \x1b[31m <script> ' + "x" * 1_000_000
    for payload in (
        with_cameras(document("gate-1", MaxCameras=4, Plates=2), SECRET),
        with_cameras(document("gate-1", MaxCameras=1), "b", SECRET),
        with_cameras(document("yard-2", MaxCameras=-1), "b"),
        with_cameras(document(hostile, DockerID=hostile, MaxCameras=3), "c" + hostile),
    ):
        assert peer.ask(payload) == b"0"
    refused = json.loads(document("gate-9"))
    next(member for member in (refused, *refused.values()) if "InUse" in member)["InUse"].pop("ABD")
    for payload in (b"garbage", b"garbage", seal(json.dumps(refused))):
        assert peer.ask(payload) == b"2"
    began = int(time.time())
    others = [Peer(peer.context).connect(source=address) for address in ("127.0.0.7", "127.0.0.8")]
    for other, payload in zip(others, (report.seal(b"{hello}", OTHER_KEY), b"garbage")):
        assert other.ask(payload) == b"2"
    peer.send(b"")  # is no request, and gets no answer
    wait_until(lambda: "0x0084" in server.console())
    shown = snapshot(path)
    (totals,), (state,) = shown["totals"], shown["server"]
    figures, counts = server.figures(), totals["counts"]
    assert totals["instances"] == 4 and figures["MaxCameras"] == counts["MaxCameras"] == 7
    assert figures["numPlates"] == counts["Plates"] and figures["numFaceTier2"] == counts["FaceTier2"]
    assert (state["reports"], state["refused"], state["serving"], state["connections"]) == (4, 6, True, 3)
    assert SECRET.encode() not in repr(shown).encode() and "rtsp://***@host/1" in repr(shown)
    flags = sorted((line["identity"][:6], tuple(line["flags"])) for line in shown["instance"])
    assert flags == [
        ("gate-1", ("new", "same_identity")),
        ("gate-1", ("new", "same_identity", "same_camera")),
        ("quote ", ("new",)),
        ("yard-2", ("new", "same_camera", "huge_count")),
    ]
    assert all(line["address"] == "127.0.0.1" and len(line["identity"]) < 600 for line in shown["instance"])
    refusals = {(line["address"], line["code"]): line for line in shown["refusal"]}
    assert {key: (line["count"], line["identity"]) for key, line in refusals.items()} == {
        ("127.0.0.1", "0x316"): (2, ""),
        ("127.0.0.1", "0xE220"): (1, "gate-9"),
        ("127.0.0.1", "0x0084"): (1, ""),
        ("127.0.0.7", "0x00AE06"): (1, ""),
        ("127.0.0.8", "0x316"): (1, ""),
    }
    wrong_key = refusals["127.0.0.7", "0x00AE06"]
    assert began <= wrong_key["first"] == wrong_key["last"] <= time.time()
    assert state["errors"] == {"0x0084": 1, "0x316": 3, "0xE220": 1, "0x00AE06": 1}
    for listing in ("instances", "refusals"):
        names = shown[listing[:-1]][0].keys() - {"type", "period", "camera_seconds"}
        by_key = [
            {row.get("key", row.get("code")): {name: row.get(name) for name in names} for row in rows}
            for rows in (told(path, listing), shown[listing[:-1]])
        ]
        assert by_key[0] == by_key[1]
    assert state["last_report"] == max(line["last"] for line in shown["instance"])
    hour = shown["hour"][0]
    assert hour["features"]["MaxCameras"][0] == 8
    server.end()
    assert not path.exists()


def test_it_changes_nothing_else_that_the_server_does(start, peer, path, tmp_path):
    def run(**options):
        """What a server did, and how many threads and descriptors it had."""
        server = start(clock="", **options)
        process = psutil.Process(server.pid)
        peer.meet()
        for payload in (sealed_report("a", MaxCameras=2), b"garbage", sealed_report("b", Plates=1)):
            peer.send(payload)
        replies = peer.take(3)
        wait_until(lambda: server.console().count(END_OF_STATUS) == 3)
        used = process.num_threads(), process.num_fds()
        unix = [connection.laddr for connection in process.connections("unix")]
        server.end()
        files = sorted(str(file.relative_to(server.directory)) for file in server.directory.rglob("*"))
        said = [re.sub(r"\b\d{10}\b|\[\w{3} .{20}\]", "", text) for text in (server.console(), server.log())]
        return (replies, said, files), used, unix

    without, (threads, descriptors), unix = run(env={"UGS_STATUS": ""})
    shown, used, shown_at = run(env={"UGS_STATUS": str(path)})
    for before, after in zip(without, shown):
        assert before == after
    assert (unix, shown_at) == ([], [str(path)])
    assert used == (threads + 1, descriptors + 2)  # a socket, and what ends the thread
    assert without[2] == ["console", "errors", "logs", "logs/KorvaneUGS.log.txt", "shift"]


def test_who_does_not_come_back_after_a_rebuild_is_lost_by_name(serve, peer, path):
    server = serve(clock="")
    server.shift_clock(1700)
    peer.meet()
    for name in ("stays", "goes"):
        assert peer.ask(sealed_report(name, MaxCameras=2)) == b"0"
    server.rebuild()  # 101 s later
    peer.meet()
    assert peer.ask(sealed_report("stays", MaxCameras=2)) == b"0"
    shown = snapshot(path)
    assert {line["identity"]: line["state"] for line in shown["instance"]} == {"stays": "alive", "goes": "not_back"}
    assert shown["totals"][0]["instances"] == 1 and shown["totals"][0]["counts"]["MaxCameras"] == 2
    server.shift_clock(1840)
    (loss,) = wait_until(lambda: snapshot(path)["loss"])
    assert (loss["identity"], loss["reason"], loss["returned"]) == ("goes", "not_back", 0)
    # The clock was set on by more than that; such a step is time that nobody saw.
    seen = sum(hour["seen"] for hour in shown["hour"])
    assert 0 <= loss["camera_seconds"] <= loss["cameras_count"] * (seen + 60) < loss["lost"] - loss["first"]
    assert "Deleting" not in server.console()
    assert peer.ask(sealed_report("goes", MaxCameras=2)) == b"0"
    before = snapshot(path)
    assert before["loss"][0]["returned"] > 0
    server.shift_clock(2100)
    server.wait_for("Deleting korvane ", 2)
    shown = snapshot(path)
    newest, (state,) = shown["loss"][0], shown["server"]
    assert newest["reason"] == "silent" and newest["lost"] - newest["last"] > 120
    (goes,) = (line for line in before["instance"] if line["identity"] == newest["identity"])
    assert {name: newest[name] for name in ("container", "address", "last")} == {
        name: goes[name] for name in ("container", "address", "last")
    }
    assert (state["rebuilds"], state["never_back"], state["expired"]) == (1, 1, 2)


def test_readers_cost_nothing(serve, peer, path):
    server = serve()
    peer.meet()
    long = [f"rtsp://10.0.0.9/{number:0400}" for number in range(256)]
    for number in range(10):  # so that a snapshot fills the buffer of a reader that never reads
        assert peer.ask(with_cameras(document(f"gate-{number}"), *long)) == b"0"
    process = psutil.Process(server.pid)
    threads, descriptors = process.num_threads(), process.num_fds()
    silent = [connect(path) for _ in range(100)]
    for _ in range(100):
        connect(path).close()
    snapshot(path)  # comes after all of those
    wait_until(lambda: silent.append(connect(path)) or process.num_fds() >= descriptors + 16)
    for number in range(50):
        assert peer.ask(sealed_report(MaxCameras=number)) == b"0"
        # One more while it drops the oldest, and one while it counts its descriptors.
        assert process.num_threads() == threads and process.num_fds() <= descriptors + 18
    wait_until(lambda: process.num_fds() == descriptors)  # those who never read are dropped
    for connection in silent:
        connection.close()


def test_only_a_socket_that_nobody_serves_is_replaced(serve, peer, path, tmp_path):
    server = serve()
    server.kill()
    server.wait()
    server.returncode = 0  # it was asked to
    assert path.is_socket()
    serve()
    assert snapshot(path)["server"][0]["schema"] == 1
    path.unlink()
    path.write_text("mine")
    second = serve(directory=tmp_path / "second")
    assert second.console().count("[warning] The status cannot be shown: ") == 1
    assert path.read_text() == "mine"
