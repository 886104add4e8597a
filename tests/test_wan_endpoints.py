"""The WAN backup endpoints of a running daemon against the console stand-in: the organisation's
servers, their volumes and folders, and this computer's backups listed, created and deleted,
with every refusal of bad input and every way the console can fail. The daemon's Syncthing key
file holds no key here, so its WAN loop never talks to a Syncthing."""

import json
import pathlib
import sys
from urllib.parse import quote

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "testing" / "console"))

from console import ConsoleStandIn  # noqa: E402
from fixtures.daemon import Daemon, make_token, write_signed_in_client_yaml  # noqa: E402

REQUIRED = "server_device_id, org_id, source_path and volume_path are required"
NO_FOLDER = "that folder does not exist on this computer"
BACKUP_KEYS = ["id", "is_enabled", "source_path", "role", "peer_device_id", "syncthing_folder_id",
               "server_device_id", "server_name"]
# A device ID with characters that must be escaped in a path and in a query.
ODD_DEVICE = "dev odd&x=1#?%"


@pytest.fixture
def console():
    with ConsoleStandIn("127.0.0.1", 0) as c:
        c.update_state({
            "servers": [{"device_id": ODD_DEVICE, "name": "Odd", "status": "online", "org_id": "org-acme"}],
            "sources": {ODD_DEVICE: [{"name": "v & 1", "path": "/v1", "shared": True}]},
            "files": [{"device_id": ODD_DEVICE, "source": "v & 1", "path": "/", "entries": None}],
        })
        yield c


@pytest.fixture
def daemon(tmp_path, console):
    app = tmp_path / "app"
    app.mkdir()
    write_signed_in_client_yaml(app, console, "s3cret")
    (app / "syncthing-api.key").write_text("not a key\n")
    with Daemon(app) as d:
        token = make_token("s3cret", {"sub": "u-demo"})
        d.call = lambda method, path, body=None: d.json(method, path, body=body, token=token)
        d.raw = lambda method, path, body: d.request(method, path, body=body, token=token,
                                                     headers={"Content-Type": "application/json"})
        yield d


@pytest.fixture
def source(tmp_path):
    src = tmp_path / "Documents"
    src.mkdir()
    return src


def console_fault(console, path, kind, method="*"):
    """Makes the console's next answer on `path` fail the named way."""
    rules = {
        "5xx with detail": dict(status=503, body={"detail": "maintenance"}),
        "5xx HTML page": dict(status=500, body="<html><body>Internal Server Error</body></html>"),
        "empty 200": dict(status=200, body=""),
        "HTML 200": dict(status=200, body="<html>sign in</html>"),
        "dropped": dict(drop=True, times=2),  # a GET on a reused connection is sent once more
    }
    console.fail(method=method, path=path, **rules[kind])


# The message, or how it begins when it goes on with the cause.
FAULTS = {
    "5xx with detail": "maintenance",
    "5xx HTML page": "Corvane returned HTTP 500",
    "empty 200": "invalid response from Corvane: ...",
    "HTML 200": "invalid response from Corvane: ...",
    "dropped": "could not reach Corvane: ...",
}


def message_is(message, expected):
    if expected.endswith("..."):
        return message.startswith(expected[:-3]) and len(message) > len(expected) - 3
    return message == expected


def asked(console):
    """What the console was asked, leaving out the token checks that the WAN loop makes on its own
    (every 15 seconds here, since it has no Syncthing)."""
    return [r["method"] + " " + r["path"] for r in console.requests() if r["path"] != "/api/users/me"]

READS = {
    "servers": ("/api/wan/servers", "/api/client/servers"),
    "volumes": ("/api/wan/volumes?device_id=dev-alpha", "/api/devices/dev-alpha/sources"),
    "browse": ("/api/wan/browse?device_id=dev-alpha&source=backups", "/api/files"),
}


@pytest.mark.parametrize("fault", FAULTS)
@pytest.mark.parametrize("read", READS)
def test_console_failures_are_answered_502_with_the_console_clients_message(daemon, console, read, fault):
    route, console_path = READS[read]
    console_fault(console, console_path, fault)
    status, body = daemon.call("GET", route)
    assert status == 502
    assert message_is(body["error"], FAULTS[fault]), body


def test_a_console_that_does_not_answer_in_time_gives_502(daemon, console):
    console.fail(path="/api/client/servers", delay=25)
    status, body = daemon.call("GET", "/api/wan/servers")
    assert status == 502
    assert message_is(body["error"], "could not reach Corvane: ..."), body


def test_servers_are_the_consoles_list(daemon, console):
    status, body = daemon.call("GET", "/api/wan/servers")
    assert status == 200
    assert [s["device_id"] for s in body["servers"]] == ["dev-alpha", "dev-beta", ODD_DEVICE]
    alpha = body["servers"][0]
    assert alpha == {"device_id": "dev-alpha", "name": "Alpha NAS", "status": "online", "role": "admin",
                     "folder_path": "/volume1/backups",
                     "org": {"id": "org-acme", "name": "Acme Backups", "slug": "acme", "role": "admin"}}
    console.replace_state({"servers": []})
    assert daemon.call("GET", "/api/wan/servers") == (200, {"servers": []})


def test_volumes_are_the_devices_sources(daemon, console):
    status, _, raw = daemon.request("GET", "/api/wan/volumes?device_id=dev-alpha", token=make_token("s3cret", {"sub": "u-demo"}))
    assert status == 200
    volumes = json.loads(raw)["volumes"]
    assert volumes == [{"name": "backups", "shared": True, "path": "/volume1/backups"},
                       {"name": "archive", "shared": False, "path": "/volume2/archive"}]
    assert [list(v) for v in volumes] == [["name", "shared", "path"]] * 2

    # The ID goes to the console escaped as one path segment.
    assert daemon.call("GET", "/api/wan/volumes?device_id=" + quote(ODD_DEVICE, safe="")) == \
        (200, {"volumes": [{"name": "v & 1", "shared": True, "path": "/v1"}]})
    assert console.requests("GET")[-1]["path"] == "/api/devices/dev%20odd%26x%3D1%23%3F%25/sources"

    console.update_state({"sources": {"dev-beta": []}})
    assert daemon.call("GET", "/api/wan/volumes?device_id=dev-beta") == (200, {"volumes": []})
    assert daemon.call("GET", "/api/wan/volumes?device_id=dev-nowhere") == (502, {"error": "device not found"})


BROWSE = [
    # query, what the console is asked for as path, answer
    ("path=", "/", {"path": "", "dirs": [{"name": "clients", "path": "clients"},
                                         {"name": "Projects", "path": "Projects"}]}),
    ("", "/", {"path": "", "dirs": [{"name": "clients", "path": "clients"},
                                    {"name": "Projects", "path": "Projects"}]}),
    ("path=clients", "clients", {"path": "clients", "dirs": [{"name": "pc1", "path": "clients/pc1"}]}),
    ("path=%2Fclients%2F", "/clients/", {"path": "/clients/", "dirs": [{"name": "pc1", "path": "/clients/pc1"}]}),
    ("path=%2Fclients%2Fpc1", "/clients/pc1", {"path": "/clients/pc1", "dirs": []}),
]


@pytest.mark.parametrize("query,asked,answer", BROWSE)
def test_browse_lists_the_folders_below_a_path(daemon, console, query, asked, answer):
    console.clear_requests()
    assert daemon.call("GET", "/api/wan/browse?device_id=dev-alpha&source=backups&" + query) == (200, answer)
    [sent] = console.requests("GET", "/api/files")
    assert sent["args"] == {"device_id": "dev-alpha", "source": "backups", "path": asked}


def test_browse_escapes_its_query_and_takes_a_null_listing_as_empty(daemon, console):
    console.clear_requests()
    status, body = daemon.call("GET", "/api/wan/browse?device_id=%s&source=%s&path=%%2F" % (quote(ODD_DEVICE, safe=""), quote("v & 1", safe="")))
    assert (status, body) == (200, {"path": "/", "dirs": []})
    [sent] = console.requests("GET", "/api/files")
    assert sent["args"] == {"device_id": ODD_DEVICE, "source": "v & 1", "path": "/"}
    assert list(sent["args"]) == ["device_id", "source", "path"]


BAD_QUERIES = [
    ("/api/wan/volumes", "device_id is required"),
    ("/api/wan/volumes?device_id=", "device_id is required"),
    ("/api/wan/volumes?device_id=" + "d" * 129, "device_id is required"),
    ("/api/wan/volumes?device_id=a%2Fb", "device_id is required"),
    ("/api/wan/volumes?device_id=a%00b", "device_id is required"),
    ("/api/wan/browse?source=backups", "device_id and source are required"),
    ("/api/wan/browse?device_id=dev-alpha", "device_id and source are required"),
    ("/api/wan/browse?device_id=dev-alpha&source=", "device_id and source are required"),
    ("/api/wan/browse?device_id=dev-alpha&source=backups&path=%2Fclients%2F..%2F..", "device_id and source are required"),
    ("/api/wan/browse?device_id=dev-alpha&source=backups&path=a%00b", "device_id and source are required"),
    ("/api/wan/browse?device_id=dev-alpha&source=b%0Ac", "device_id and source are required"),
]


@pytest.mark.parametrize("route,message", BAD_QUERIES)
def test_bad_queries_are_refused_before_the_console_is_asked(daemon, console, route, message):
    console.clear_requests()
    assert daemon.call("GET", route) == (400, {"error": message})
    assert asked(console) == []


def create_body(source, **changes):
    body = {"server_device_id": "dev-alpha", "org_id": "org-acme", "source_path": str(source),
            "volume_path": "/volume1/backups", "rel_path": "clients/pc1"}
    body.update(changes)
    return {k: v for k, v in body.items() if v is not None}


def test_creating_registers_once_then_creates_the_backup_in_the_console(daemon, console, source):
    status, _, raw = daemon.request("POST", "/api/wan/backups", body=create_body(source, source_path=str(source) + "/"),
                                              token=make_token("s3cret", {"sub": "u-demo"}))
    assert status == 200, raw
    created = json.loads(raw)
    assert list(created) == BACKUP_KEYS
    assert created["source_path"] == str(source) + "/"
    assert created["is_enabled"] is True and created["server_name"] == "Alpha NAS"

    [machine] = console.state()["machines"]
    assert machine["org_id"] == "org-acme" and machine["platform"] == "linux" and machine["fingerprint"]
    [sent] = console.requests("POST", "/api/client/backups")
    assert sent["json"] == {"server_device_id": "dev-alpha", "machine_id": machine["machine_id"],
                            "source_path": str(source) + "/",
                            "destination_path": "/volume1/backups/clients/pc1/Documents", "is_enabled": True}
    assert list(sent["json"]) == ["server_device_id", "machine_id", "source_path", "destination_path", "is_enabled"]

    # Already registered in the organisation: no second registration; a Windows volume path.
    assert daemon.call("POST", "/api/wan/backups",
                       create_body(source, volume_path="D:\\Backups\\", rel_path="pc1"))[0] == 200
    assert len(console.requests("POST", "/api/client/machines/register")) == 1
    assert console.requests("POST", "/api/client/backups")[-1]["json"]["destination_path"] == "D:\\Backups\\pc1\\Documents"
    # The root folder has no name of its own to add.
    assert daemon.call("POST", "/api/wan/backups", create_body(source, source_path="/"))[0] == 200
    assert console.requests("POST", "/api/client/backups")[-1]["json"]["destination_path"] == "/volume1/backups/clients/pc1"

    status, body = daemon.call("GET", "/api/wan/backups")
    assert status == 200
    assert sorted(b["id"] for b in body["backups"]) == sorted(b["id"] for b in console.state()["backups"])
    assert all(list(b) == BACKUP_KEYS for b in body["backups"])

    # Deleted in the console; gone from the list.
    assert daemon.call("DELETE", "/api/wan/backups/" + created["id"]) == (200, {"status": "ok"})
    assert created["id"] not in {b["id"] for b in console.state()["backups"]}
    assert created["id"] not in {b["id"] for b in daemon.call("GET", "/api/wan/backups")[1]["backups"]}


def test_without_a_registration_the_list_is_empty(daemon, console):
    assert daemon.call("GET", "/api/wan/backups") == (200, {"backups": []})
    assert console.requests("GET", "/api/client/backups") == []


def bad_bodies(source, tmp_file):
    return [
        # raw body, message
        (b"", "invalid request body"),
        (b"not json", "invalid request body"),
        (b"[]", "invalid request body"),
        (b'"text"', "invalid request body"),
        (json.dumps(create_body(source, server_device_id=5)).encode(), "invalid request body"),
        (json.dumps(create_body(source, rel_path=["a"])).encode(), "invalid request body"),
        (json.dumps(create_body(source, server_device_id="d" * 129)).encode(), "invalid request body"),
        (json.dumps(create_body(source, org_id="org/acme")).encode(), "invalid request body"),
        (json.dumps(create_body(source, volume_path="/volume1/../etc")).encode(), "invalid request body"),
        (json.dumps(create_body(source, rel_path="a/../../b")).encode(), "invalid request body"),
        (json.dumps(create_body(source, rel_path="a\\..\\b")).encode(), "invalid request body"),
        (json.dumps(create_body(source, rel_path="a\u0000b")).encode(), "invalid request body"),
        (json.dumps(create_body(source, rel_path="a\\b")).encode(), "invalid request body"),
        (json.dumps(create_body(source, rel_path="x" * 5000)).encode(), "invalid request body"),
        (b"null", REQUIRED),
        (b"{}", REQUIRED),
        (json.dumps(create_body(source, server_device_id="")).encode(), REQUIRED),
        (json.dumps(create_body(source, org_id=None)).encode(), REQUIRED),
        (json.dumps(create_body(source, volume_path="")).encode(), REQUIRED),
        (json.dumps(create_body(source, source_path="")).encode(), REQUIRED),
        (json.dumps(create_body(source, source_path=str(source) + "-missing")).encode(), NO_FOLDER),
        (json.dumps(create_body(source, source_path=str(tmp_file))).encode(), NO_FOLDER),
        (json.dumps(create_body(source, source_path="Documents")).encode(), NO_FOLDER),
        (json.dumps(create_body(source, source_path=str(source) + "/sub/..")).encode(), NO_FOLDER),
        (json.dumps(create_body(source, source_path=str(source) + "\u0000/x")).encode(), NO_FOLDER),
        (json.dumps(create_body(source, source_path=str(source) + "\\")).encode(), NO_FOLDER),
    ]


def test_bad_bodies_are_refused_in_order_before_the_console_is_asked(daemon, console, source, tmp_path):
    (source / "sub").mkdir()
    tmp_file = tmp_path / "file.txt"
    tmp_file.write_text("x")
    for raw, message in bad_bodies(source, tmp_file):
        console.clear_requests()
        status, _, answer = daemon.raw("POST", "/api/wan/backups", raw)
        assert (status, json.loads(answer)) == (400, {"error": message}), raw
        assert asked(console) == [], raw


def test_console_refusals_while_creating(daemon, console, source):
    # Not a member of the organisation: the registration's error.
    assert daemon.call("POST", "/api/wan/backups", create_body(source, org_id="org-other")) == \
        (502, {"error": "organisation not found"})
    assert console.state()["machines"] == []
    # A server the console does not show: the creation's error, and the machine ID is kept.
    assert daemon.call("POST", "/api/wan/backups", create_body(source, server_device_id="dev-gamma")) == \
        (502, {"error": "server not found"})
    assert console.state()["backups"] == []
    console.fail(method="POST", path="/api/client/backups", status=500, body="<html>oops</html>")
    assert daemon.call("POST", "/api/wan/backups", create_body(source)) == \
        (502, {"error": "Corvane returned HTTP 500"})
    assert [r["json"]["org_id"] for r in console.requests("POST", "/api/client/machines/register")] == \
        ["org-other", "org-acme"]


def test_deleting(daemon, console):
    assert daemon.call("DELETE", "/api/wan/backups/bk-none") == (502, {"error": "backup not found"})
    console.clear_requests()
    assert daemon.call("DELETE", "/api/wan/backups/a%20b%3Fc")[0] == 502
    assert console.requests("DELETE")[0]["path"] == "/api/client/backups/a%20b%3Fc"
    console.clear_requests()
    assert daemon.call("DELETE", "/api/wan/backups/" + "x" * 129) == (400, {"error": "backup id is required"})
    assert asked(console) == []


def test_an_ended_session_is_answered_401(daemon, console, source):
    console.revoke(user_id="u-demo")
    status, body = daemon.call("POST", "/api/wan/backups", create_body(source))
    assert (status, body) == (401, {"error": "no Corvane account is connected: session has ended"})
    assert asked(console) == ["POST /api/client/auth/refresh"]
