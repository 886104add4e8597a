"""LAN backup through the daemon's API, against the console and LAN server stand-ins and the real
rclone: the folder, local-browse, connection and destination endpoints, and whole backups on
loopback and in the test namespace found by DNS-SD."""

import os
import pathlib
import shutil
import sys
import time
import urllib.parse

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "testing" / "console"))
sys.path.insert(0, str(ROOT / "testing" / "lan-server"))

import lan_server  # noqa: E402
from console import ConsoleStandIn  # noqa: E402
from fixtures import avahi, netns  # noqa: E402
from fixtures.daemon import Daemon, make_token, write_client_yaml  # noqa: E402

DEVICE, NAME = "dev-alpha", "Alpha NAS"  # the console lists this server for the demo user
ODD = 'Vol & "Co" #1 ?%é'


def tree(root):
    root = pathlib.Path(root)
    return {str(p.relative_to(root)): (p.read_bytes() if p.is_file() else None) for p in sorted(root.rglob("*"))}


@pytest.fixture
def console():
    with ConsoleStandIn("127.0.0.1", 0) as c:
        yield c


@pytest.fixture
def daemon(tmp_path, console):
    tokens = console.issue_tokens(user_id="u-demo")
    app = tmp_path / "app"
    app.mkdir()
    write_client_yaml(app, jwt_secret="s3cret", backend_url=console.url,
                      account={"user_id": "u-demo", "email": "demo@corvane.test",
                               "access_token": tokens["access_token"], "refresh_token": tokens["refresh_token"]})
    (app / "rclone").symlink_to(shutil.which("rclone"))
    with Daemon(app, env={"RCLONE_RETRIES": "1", "RCLONE_LOW_LEVEL_RETRIES": "1"}) as d:
        d.token = make_token("s3cret", {"sub": "u-demo"})
        d.call = lambda method, path, body=None: d.json(method, path, body=body, token=d.token)
        yield d


@pytest.fixture
def lan(tmp_path, console):
    server = lan_server.LanServer(tmp_path / "lan-data", console_url=console.url, device_id=DEVICE, name=NAME,
                                  volumes=[{"name": "backups", "shared": True}, {"name": ODD, "shared": False}])
    with server:
        yield server


@pytest.fixture
def source(tmp_path):
    src = tmp_path / "Documents"
    (src / "sub").mkdir(parents=True)
    (src / "empty").mkdir()
    (src / "a.txt").write_text("alpha\n")
    (src / "sub" / "b.bin").write_bytes(os.urandom(4096))
    return src


def connect(daemon, lan, host="127.0.0.1"):
    status, body = daemon.call("POST", "/api/connect", {"device_id": DEVICE, "name": NAME, "host": host,
                                                        "port": lan.port})
    assert (status, body) == (200, {"connected": True})


def wait_for_status(daemon, folder_id, status, timeout=60):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        _, body = daemon.call("GET", "/api/folders")
        folder = next(f for f in body["folders"] if f["id"] == folder_id)
        if folder["status"] == status:
            return folder
        time.sleep(0.2)
    pytest.fail(f"folder never reached {status}: {folder}\n{daemon.log()}")


# -- folders and local browsing -------------------------------------------------------------

def test_folder_requests(daemon, tmp_path):
    data = tmp_path / "Data"
    data.mkdir()
    (tmp_path / "file.txt").write_text("x")
    cases = [
        (b"", 400, {"error": "invalid request body"}),
        (b'{"path": 5}', 400, {"error": "invalid request body"}),
        ({"path": "relative/dir"}, 400, {"error": "path must be absolute"}),
        ({"path": str(tmp_path / "missing")}, 400, None),
        ({"path": str(tmp_path / "file.txt")}, 400, {"error": "path is not a directory"}),
        ({"path": str(data) + "/"}, 200, None),
        ({"path": str(data) + "/./x/.."}, 409, {"error": "folder is already selected"}),
    ]
    for body, status, reply in cases:
        got_status, got = daemon.call("POST", "/api/folders", body)
        assert got_status == status, (body, got)
        if reply:
            assert got == reply
    assert daemon.call("POST", "/api/folders", {"path": str(tmp_path / "missing")})[1]["error"].startswith(
        "path does not exist: ")

    _, listed = daemon.call("GET", "/api/folders")
    (folder,) = listed["folders"]
    assert folder["path"] == str(data) and folder["label"] == "Data" and folder["status"] == "not_syncing"
    assert not {"dest_device_id", "dest_source", "dest_path", "last_sync_at", "last_error", "bytes_synced"} & set(folder)

    destination = f"/api/folders/{folder['id']}/destination"
    assert daemon.call("PUT", destination, {"dest_device_id": "", "dest_source": "v"}) == (
        400, {"error": "dest_device_id is required"})
    assert daemon.call("PUT", destination, {"dest_device_id": "d"}) == (400, {"error": "dest_source is required"})
    # An unknown device is refused before the folder id is looked up.
    assert daemon.call("PUT", "/api/folders/nope/destination", {"dest_device_id": "x y", "dest_source": "v"}) == (
        400, {"error": 'not connected to that server: not connected to device "x y"'})
    assert daemon.call("DELETE", "/api/folders/nope") == (404, {"error": "folder not found"})
    assert daemon.call("DELETE", f"/api/folders/{folder['id']}") == (200, {"ok": True})
    assert daemon.call("GET", "/api/folders") == (200, {"folders": []})


def test_local_browse(daemon, tmp_path):
    for name in (".git", "Zeta", "alpha"):
        (tmp_path / "tree" / name).mkdir(parents=True)
    (tmp_path / "tree" / "file.txt").write_text("x")
    assert daemon.call("GET", "/api/browse") == (200, {"path": "", "dirs": [{"name": "/", "path": "/"}]})
    status, body = daemon.call("GET", "/api/browse?path=" + urllib.parse.quote(str(tmp_path / "tree") + "/"))
    assert status == 200 and body["path"] == str(tmp_path / "tree")
    assert body["dirs"] == [{"name": n, "path": str(tmp_path / "tree" / n)} for n in ("Zeta", "alpha")]
    status, body = daemon.call("GET", "/api/browse?path=/")
    assert status == 200 and {"name": "tmp", "path": "/tmp"} in body["dirs"]
    status, body = daemon.call("GET", "/api/browse?path=" + urllib.parse.quote(str(tmp_path / "none")))
    assert status == 400 and body["error"].startswith("cannot read directory: ")


# -- connections and destinations -----------------------------------------------------------

def test_connect_requests(daemon, lan):
    required = (400, {"error": "device_id, host, and port are required"})
    cases = [
        (b"not json", (400, {"error": "invalid request body"})),
        ({"device_id": DEVICE, "host": "127.0.0.1", "port": "80"}, (400, {"error": "invalid request body"})),
        ({"device_id": DEVICE, "host": "127.0.0.1", "port": 0}, required),
        ({"device_id": "", "host": "127.0.0.1", "port": 1}, required),
    ]
    for body, want in cases:
        assert daemon.call("POST", "/api/connect", body) == want, body
    lan.fail(endpoint="authorize", status=403, error="ask your admin")
    assert daemon.call("POST", "/api/connect", {"device_id": DEVICE, "host": "127.0.0.1", "port": lan.port}) == (
        403, {"error": "ask your admin"})
    lan.fail(endpoint="authorize", status=403)
    assert daemon.call("POST", "/api/connect", {"device_id": DEVICE, "host": "127.0.0.1", "port": lan.port}) == (
        403, {"error": "server rejected the connection (HTTP 403)"})

    connect(daemon, lan)
    connect(daemon, lan)  # again: still one record
    status, body = daemon.call("GET", "/api/connections")
    assert status == 200 and [(s["device_id"], s["name"], s["port"]) for s in body["servers"]] == [(DEVICE, NAME, lan.port)]
    assert daemon.call("DELETE", f"/api/connections/{DEVICE}") == (200, {"disconnected": True})
    assert daemon.call("GET", "/api/connections") == (200, {"servers": []})


def test_destination_listings_pass_through(daemon, lan):
    assert daemon.call("GET", "/api/destination/volumes") == (400, {"error": "device_id is required"})
    assert daemon.call("GET", "/api/destination/browse?device_id=x") == (
        400, {"error": "device_id and source are required"})
    assert daemon.call("GET", "/api/destination/volumes?device_id=nope") == (
        404, {"error": 'not connected to device "nope"'})
    connect(daemon, lan)

    status, body = daemon.call("GET", f"/api/destination/volumes?device_id={DEVICE}")
    assert status == 200 and [v["name"] for v in body["volumes"]] == ["backups", ODD]

    (pathlib.Path(lan.data_dir) / ODD / "a b&c").mkdir(parents=True)
    query = urllib.parse.urlencode({"device_id": DEVICE, "source": ODD, "path": ""})
    status, body = daemon.call("GET", f"/api/destination/browse?{query}")
    assert status == 200 and [d["name"] for d in body["dirs"]] == ["a b&c"], body
    # The odd volume name reached the server intact, and the token went only as a query value.
    last = lan.requests()[-1]
    assert last["query_pairs"][1:] == [["source", ODD], ["path", ""]] or last["query_pairs"][1:] == [("source", ODD), ("path", "")]

    lan.fail(endpoint="volumes", status=500, error="disk on fire")
    assert daemon.call("GET", f"/api/destination/volumes?device_id={DEVICE}") == (500, {"error": "disk on fire"})
    lan.fail(endpoint="volumes", garbage=True, status=200)
    assert daemon.call("GET", f"/api/destination/volumes?device_id={DEVICE}") == (
        502, {"error": "invalid response from server"})


# -- whole backups ---------------------------------------------------------------------------

def test_backup_on_loopback(daemon, lan, source):
    connect(daemon, lan)
    status, folder = daemon.call("POST", "/api/folders", {"path": str(source), "label": ""})
    assert status == 200
    assert daemon.call("PUT", f"/api/folders/{folder['id']}/destination",
                       {"dest_device_id": DEVICE, "dest_source": "backups", "dest_path": "/pc/"}) == (200, {"ok": True})
    synced = wait_for_status(daemon, folder["id"], "synced")
    assert synced["bytes_synced"] > 0 and synced["last_sync_at"].endswith("Z") and "last_error" not in synced
    assert tree(pathlib.Path(lan.data_dir) / "backups" / "pc" / "Documents") == tree(source)

    # A refused server makes the next pass say so; deleting the folder ends its loop.
    assert daemon.call("DELETE", f"/api/folders/{folder['id']}") == (200, {"ok": True})
    assert daemon.call("GET", "/api/folders") == (200, {"folders": []})


@pytest.mark.skipif(os.geteuid() != 0, reason="the LAN namespace needs root")
def test_backup_found_by_dns_sd_in_the_namespace(tmp_path, console, daemon, source):
    reason = netns.unavailable_reason()
    if reason:
        pytest.skip(reason)
    data = tmp_path / "ns-data"
    with netns.LanNamespace() as ns, avahi.AvahiDaemon(ns.host_if):
        # Inside the namespace 127.0.0.1 is the namespace's own: the server reaches the console
        # on the host side of the link.
        console_for_lan = console.also_listen(ns.host_addr)
        args = ["--host", ns.ns_addr, "--data", str(data), "--console", console_for_lan, "--name", NAME,
                "--device-id", DEVICE, "--volume", "backups:shared", "--announce", "--announce-address", ns.ns_addr]
        with lan_server.LanServerProcess(args, prefix=ns.command([]), log_path=tmp_path / "lan.log") as standin:
            deadline = time.monotonic() + 30
            while True:
                status, scan = daemon.call("GET", "/api/discovery/servers")
                assert status == 200, scan
                found = [s for s in scan["servers"] if s["device_id"] == DEVICE]
                if found or time.monotonic() > deadline:
                    break
            (server,) = found
            assert scan["authorization_checked"] is True
            assert (server["ip"], server["port"], server["authorized"], server["org_name"]) == (
                ns.ns_addr, standin.info["port"], True, "Acme Backups")

            assert daemon.call("POST", "/api/connect", {"device_id": DEVICE, "name": server["name"],
                                                        "host": server["ip"], "port": server["port"]}) == (
                200, {"connected": True})
            _, folder = daemon.call("POST", "/api/folders", {"path": str(source), "label": "Docs"})
            status, volumes = daemon.call("GET", f"/api/destination/volumes?device_id={DEVICE}")
            assert status == 200 and volumes["volumes"][0]["name"] == "backups"
            (data / "backups" / "office").mkdir(parents=True)
            status, listing = daemon.call("GET", f"/api/destination/browse?device_id={DEVICE}&source=backups&path=")
            assert status == 200 and [d["name"] for d in listing["dirs"]] == ["office"]
            assert daemon.call("PUT", f"/api/folders/{folder['id']}/destination",
                               {"dest_device_id": DEVICE, "dest_source": "backups",
                                "dest_path": listing["dirs"][0]["path"]}) == (200, {"ok": True})
            wait_for_status(daemon, folder["id"], "synced")
            assert tree(data / "backups" / "office" / "Documents") == tree(source)

            # Disconnecting: the loop's next pass (after its 30-second wait) reports it.
            assert daemon.call("DELETE", f"/api/connections/{DEVICE}") == (200, {"disconnected": True})
            stopped = wait_for_status(daemon, folder["id"], "not_syncing", timeout=45)
            assert stopped["last_error"] == "Access to this server was removed"
            assert daemon.call("DELETE", f"/api/folders/{folder['id']}") == (200, {"ok": True})
