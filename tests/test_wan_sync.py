"""Internet backups end to end: a running daemon with the console stand-in and real, sandboxed
Syncthings (all outside traffic off, peers on loopback only). The daemon's own Syncthing serves
REST on the fixed 127.0.0.1:13182, held under the lock its users share; a second one plays the
backup server, set up the way the server side would set it up."""

import pathlib
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "testing" / "console"))

from console import ConsoleStandIn  # noqa: E402
from fixtures import syncthing as st  # noqa: E402
from fixtures.daemon import Daemon, make_token, write_signed_in_client_yaml  # noqa: E402

from conftest import wait_until  # noqa: E402


@pytest.fixture
def console():
    with ConsoleStandIn("127.0.0.1", 0) as c:
        c.update_state({"users": [{"id": "u-demo", "orgs": {"org-acme": "admin", "org-other": "member"}}]})
        yield c


@pytest.fixture
def local_syncthing(tmp_path):
    with st.SyncthingSandbox(tmp_path / "st-local", gui_address=st.FIXED_REST_ADDRESS) as s:
        yield s


@pytest.fixture
def daemon(tmp_path, console, local_syncthing):
    app = tmp_path / "app"
    app.mkdir()
    write_signed_in_client_yaml(app, console, "s3cret")
    # The daemon finds its Syncthing's key where provisioning keeps it; without the service
    # wrapper, provisioning itself only warns.
    (app / "syncthing-api.key").write_text(local_syncthing.api_key + "\n")
    with Daemon(app) as d:
        token = make_token("s3cret", {"sub": "u-demo"})
        d.call = lambda method, path, body=None: d.json(method, path, body=body, token=token)
        yield d


def create(daemon, source, server="dev-alpha", org="org-acme"):
    status, body = daemon.call("POST", "/api/wan/backups", {"server_device_id": server, "org_id": org,
                                                            "source_path": str(source), "volume_path": "/volume1/backups"})
    assert status == 200, body
    return body


def folder(syncthing, folder_id):
    status, body = syncthing.rest("GET", "/rest/config/folders/" + folder_id)
    return body if status == 200 else None


def test_backups_created_through_the_api_are_configured_and_removed(tmp_path, daemon, console, local_syncthing):
    sources = [tmp_path / name for name in ("Documents", "Photos", "Work")]
    for s in sources:
        s.mkdir()
    backups = [create(daemon, sources[0]), create(daemon, sources[1]),
               create(daemon, sources[2], server="dev-gamma", org="org-other")]
    # One registration per organisation, carrying the Syncthing device ID.
    registered = console.requests("POST", "/api/client/machines/register")
    assert sorted(r["json"]["org_id"] for r in registered) == ["org-acme", "org-other"]
    assert all(r["json"]["syncthing_device_id"] == local_syncthing.device_id for r in registered)

    # The console paired each backup at once; the wake-up after creation configured them.
    for b, source in zip(backups, sources):
        f = wait_until(lambda: folder(local_syncthing, b["syncthing_folder_id"]))
        assert f, daemon.log()
        assert (f["path"], f["type"], f["paused"]) == (str(source), "sendonly", False)
        assert {d["deviceID"] for d in f["devices"]} == {local_syncthing.device_id, b["peer_device_id"]}
        assert daemon.wait_for_log(f"info: wan sync: backup {b['id']} configured ({source} -> ")
    machines = console.state()["machines"]
    assert {m["syncthing_device_id"] for m in machines} == {local_syncthing.device_id}

    # Deleting one removes its folder at once and leaves the others.
    assert daemon.call("DELETE", "/api/wan/backups/" + backups[0]["id"]) == (200, {"status": "ok"})
    assert wait_until(lambda: folder(local_syncthing, backups[0]["syncthing_folder_id"]) is None), daemon.log()
    assert daemon.wait_for_log(f"info: wan sync: backup {backups[0]['id']} removed, tearing down folder")
    assert all(folder(local_syncthing, b["syncthing_folder_id"]) for b in backups[1:])
    assert sources[0].is_dir()
    assert local_syncthing.outside_sockets() == []


def test_a_file_written_locally_arrives_on_the_backup_server(tmp_path, daemon, console, local_syncthing):
    with st.SyncthingSandbox(tmp_path / "st-server") as server:
        # The console knows the server's Syncthing identity and pairs new backups with it.
        console.update_state({"servers": [{"device_id": "dev-alpha", "syncthing_device_id": server.device_id}]})
        source = tmp_path / "Documents"
        (source / "sub").mkdir(parents=True)
        (source / "report.txt").write_text("quarterly figures\n")
        backup = create(daemon, source)
        assert backup["peer_device_id"] == server.device_id
        folder_id = backup["syncthing_folder_id"]
        assert wait_until(lambda: folder(local_syncthing, folder_id)), daemon.log()

        # The server side: the client's device at its loopback listen address, and the folder
        # shared back to it, receive-only.
        listen = local_syncthing.rest("GET", "/rest/config/options")[1]["listenAddresses"]
        assert all(a.startswith("tcp://127.0.0.1:") for a in listen)
        client_id = local_syncthing.device_id
        assert server.rest("PUT", "/rest/config/devices/" + client_id,
                           {"deviceID": client_id, "name": "client", "addresses": listen})[0] == 200
        received = tmp_path / "server-data" / "Documents"
        assert server.rest("PUT", "/rest/config/folders/" + folder_id,
                           {"id": folder_id, "label": "backup", "path": str(received), "type": "receiveonly",
                            "devices": [{"deviceID": client_id}, {"deviceID": server.device_id}]})[0] == 200

        arrived = received / "report.txt"
        assert wait_until(lambda: arrived.is_file() and arrived.read_text() == "quarterly figures\n", timeout=120), \
            daemon.log()
        # And a file written afterwards follows.
        (source / "sub" / "later.bin").write_bytes(b"\x00\x01" * 5000)
        later = received / "sub" / "later.bin"
        assert wait_until(lambda: later.is_file() and later.read_bytes() == b"\x00\x01" * 5000, timeout=120)
        assert local_syncthing.outside_sockets() == []
        assert server.outside_sockets() == []
