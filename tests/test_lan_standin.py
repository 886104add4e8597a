"""Self-tests of the LAN backup server stand-in and of the peer fixtures
(avahi-daemon, the test namespace) that the daemon's integration tests build on.
Real rclone on both ends of SFTP; real avahi-daemon; traffic only on loopback
or inside the namespace made here."""

import http.server
import json
import os
import socket
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "testing"))
sys.path.insert(0, str(REPO / "testing" / "lan-server"))

import lan_server  # noqa: E402
from fixtures import avahi, netns  # noqa: E402

TOKENS = {"tok-ann": "ann", "tok-bob": "bob"}
USERS = {"tok-ann": {"id": "ann", "email": "ann@example.test"},
         "tok-bob": {"id": "bob", "email": "bob@example.test"}}
CREDENTIAL_KEYS = {"port", "username", "password", "expires_at"}
_opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def call(method, url, body=None, timeout=30):
    """(status, parsed JSON or None, raw text) of one request."""
    data = body if isinstance(body, (bytes, type(None))) else json.dumps(body).encode()
    req = urllib.request.Request(url, data=data, method=method,
                                 headers={"Content-Type": "application/json"} if data else {})
    try:
        with _opener.open(req, timeout=timeout) as resp:
            status, raw = resp.status, resp.read().decode()
    except urllib.error.HTTPError as err:
        status, raw = err.code, err.read().decode()
    try:
        return status, json.loads(raw), raw
    except ValueError:
        return status, None, raw


def request_error(url):
    """The error a GET to url ends with (no answer within a second counts)."""
    try:
        call("GET", url, timeout=1)
    except urllib.error.URLError as err:
        return err.reason
    except OSError as err:
        return err
    return None


def authorize(server_url, token="tok-ann", source="Backups"):
    body = {"access_token": token}
    if source is not None:
        body["source"] = source
    status, cred, raw = call("POST", server_url + "/api/sync/authorize", body)
    assert status == 200, raw
    return cred


def rclone_env(tmp_path, password):
    """Environment for a client rclone: no inherited settings, the password
    obscured (through stdin, never on a command line) in RCLONE_SFTP_PASS."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("RCLONE_")}
    env["RCLONE_CONFIG"] = str(tmp_path / "client-rclone.conf")
    env["RCLONE_SFTP_PASS"] = subprocess.run(
        ["rclone", "obscure", "-"], input=password + "\n", capture_output=True, text=True,
        check=True, env=env).stdout.strip()
    return env


def rclone_copy(tmp_path, src, host, cred, remote_path, password=None):
    def quote(value):
        return '"' + str(value).replace('"', '""') + '"'
    dest = f":sftp,host={quote(host)},port={quote(cred['port'])},user={quote(cred['username'])}:{remote_path}"
    return subprocess.run(
        ["rclone", "copy", str(src), dest, "--create-empty-src-dirs", "--use-json-log",
         "--retries", "1", "--low-level-retries", "1"],
        env=rclone_env(tmp_path, cred["password"] if password is None else password),
        capture_output=True, text=True, timeout=120)


def tree(root):
    """Relative path -> file bytes, or None for a folder."""
    root = Path(root)
    return {str(p.relative_to(root)): (p.read_bytes() if p.is_file() else None)
            for p in sorted(root.rglob("*"))}


@pytest.fixture
def source_tree(tmp_path):
    src = tmp_path / "src"
    (src / "sub").mkdir(parents=True)
    (src / "empty").mkdir()
    (src / "a.txt").write_text("alpha\n")
    (src / "sub" / "b.bin").write_bytes(bytes(range(256)) * 8)
    return src


@pytest.fixture
def fake_console():
    """Accepts exactly the Bearer header of the known tokens."""
    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def do_GET(self):
            auth = self.headers.get("Authorization", "")
            user = USERS.get(auth[len("Bearer "):]) if auth.startswith("Bearer ") else None
            status, body = (200, user) if self.path == "/api/users/me" and user else (401, {"detail": "no"})
            raw = json.dumps(body).encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(raw)))
            self.end_headers()
            self.wfile.write(raw)

    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    thread = threading.Thread(target=httpd.serve_forever, daemon=True)
    thread.start()
    yield f"http://127.0.0.1:{httpd.server_address[1]}"
    httpd.shutdown()
    httpd.server_close()


@pytest.fixture
def make_server(tmp_path):
    started = []

    def make(**kwargs):
        kwargs.setdefault("denied", ["bob"])
        if "console_url" not in kwargs:
            kwargs.setdefault("tokens", TOKENS)
        server = lan_server.LanServer(tmp_path / "data", **kwargs).start()
        started.append(server)
        return server

    yield make
    for server in started:
        server.stop()


# -- SFTP with issued credentials ------------------------------------------------

@pytest.mark.parametrize("source, forced, remote_path, lands_in", [
    ("Backups", None, "Docs/inbox", "Backups/Docs/inbox"),
    ("Backups", ('ann, "the" admin:1', 'p a:s,s"w"d, x'), "Docs", "Backups/Docs"),
    ("Backups", None, "/Docs/abs", "Backups/Docs/abs"),
    # The connect-time form names no volume and starts above the volumes.
    (None, None, "Shared/team", "Shared/team"),
], ids=["volume", "odd-characters", "absolute-path", "no-source"])
def test_issued_credential_copies_a_tree(make_server, tmp_path, source_tree, source, forced, remote_path, lands_in):
    server = make_server()
    if forced:
        server.force_credentials(username=forced[0], password=forced[1])
    cred = authorize(server.url, source=source)
    assert set(cred) == CREDENTIAL_KEYS
    if forced:
        assert (cred["username"], cred["password"]) == forced

    done = rclone_copy(tmp_path, source_tree, "127.0.0.1", cred, remote_path)

    assert done.returncode == 0, done.stderr
    assert tree(tmp_path / "data" / lands_in) == tree(source_tree)


def test_sftp_accepts_only_its_own_credential(make_server, tmp_path, source_tree):
    server = make_server()
    first, second = authorize(server.url), authorize(server.url)
    assert first["port"] != second["port"]

    with_other_password = rclone_copy(tmp_path, source_tree, "127.0.0.1", first, "x",
                                      password=second["password"])

    assert with_other_password.returncode != 0
    assert not (tmp_path / "data" / "Backups" / "x").exists()


def test_expired_credential_outlives_only_its_open_connection(make_server):
    server = make_server()
    busy, idle = authorize(server.url), authorize(server.url)
    copy_in_progress = socket.create_connection(("127.0.0.1", busy["port"]))
    try:
        server.expire_credentials()
        assert [i["port"] for i in server.state()["sftp"]] == [busy["port"]]
        assert isinstance(request_error(f"http://127.0.0.1:{idle['port']}/"), ConnectionRefusedError)
    finally:
        copy_in_progress.close()

    # The server side sees the close a moment later.
    deadline = time.monotonic() + 10
    while server.state()["sftp"] and time.monotonic() < deadline:
        server.expire_credentials()
        time.sleep(0.05)
    assert server.state()["sftp"] == []


# -- sync API ------------------------------------------------------------------------

BROWSE = "/api/sync/browse?access_token=tok-ann&source="
API_CASES = [
    # (case, method, path, body, status, expected JSON or None to skip)
    ("authorize-denied-user", "POST", "/api/sync/authorize", {"access_token": "tok-bob", "source": "Backups"},
     403, {"error": lan_server.NOT_PERMITTED}),
    ("authorize-unknown-token", "POST", "/api/sync/authorize", {"access_token": "tok-eve"}, 401, None),
    ("authorize-no-token", "POST", "/api/sync/authorize", {"source": "Backups"}, 401, None),
    ("authorize-not-json", "POST", "/api/sync/authorize", b"access_token=tok-ann", 400, None),
    ("authorize-unknown-volume", "POST", "/api/sync/authorize", {"access_token": "tok-ann", "source": "Nope"}, 404, None),
    ("authorize-wrong-method", "GET", "/api/sync/authorize", None, 405, None),
    ("volumes", "GET", "/api/sync/volumes?access_token=tok-ann", None,
     200, {"volumes": [{"name": "Backups", "shared": False}, {"name": "Shared", "shared": True}]}),
    ("volumes-denied-user", "GET", "/api/sync/volumes?access_token=tok-bob", None, 403, None),
    ("volumes-unknown-token", "GET", "/api/sync/volumes?access_token=tok-eve", None, 401, None),
    ("browse-top", "GET", BROWSE + "Backups&path=", None,
     200, {"path": "", "dirs": [{"name": "Docs", "path": "Docs"}, {"name": "Photos", "path": "Photos"}]}),
    ("browse-nested", "GET", BROWSE + "Backups&path=Docs", None,
     200, {"path": "Docs", "dirs": [{"name": "2024", "path": "Docs/2024"}]}),
    ("browse-slashes-cleaned", "GET", BROWSE + "Backups&path=%2FDocs%2F%2F", None,
     200, {"path": "Docs", "dirs": [{"name": "2024", "path": "Docs/2024"}]}),
    ("browse-cannot-climb-out", "GET", BROWSE + "Backups&path=..%2F..%2F..", None,
     200, {"path": "", "dirs": [{"name": "Docs", "path": "Docs"}, {"name": "Photos", "path": "Photos"}]}),
    ("browse-missing-folder", "GET", BROWSE + "Backups&path=Nope", None, 404, None),
    ("browse-unknown-volume", "GET", BROWSE + "Nope&path=", None, 404, None),
    ("browse-denied-user", "GET", "/api/sync/browse?access_token=tok-bob&source=Backups&path=", None, 403, None),
    ("unknown-path", "GET", "/api/sync/other", None, 404, None),
]


@pytest.mark.parametrize("auth", ["tokens", "console"])
def test_sync_api_answers(make_server, fake_console, tmp_path, auth):
    server = make_server(**({"console_url": fake_console} if auth == "console" else {}))
    for folder in ("Docs/2024", "Photos"):
        (tmp_path / "data" / "Backups" / folder).mkdir(parents=True)
    (tmp_path / "data" / "Backups" / "file.txt").write_text("not a folder")

    for case, method, path, body, status, expected in API_CASES:
        got_status, got, raw = call(method, server.url + path, body)
        assert got_status == status, (case, raw)
        assert got is not None, (case, raw)
        if expected is not None:
            assert got == expected, case
        if status >= 400:
            assert got.get("error"), case


def test_console_outage_is_not_taken_for_a_refusal(make_server):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        dead = f"http://127.0.0.1:{s.getsockname()[1]}"
    server = make_server(console_url=dead)

    status, body, _ = call("POST", server.url + "/api/sync/authorize", {"access_token": "tok-ann"})

    assert status == 502 and body["error"]


# -- control API ----------------------------------------------------------------------

FAULT_CASES = [
    # (fail arguments, status, expected JSON (None: the body is not JSON), answers forced)
    ({"status": 500, "error": "disk full"}, 500, {"error": "disk full"}, 1),
    ({"status": 500}, 500, {}, 1),
    ({"status": 200, "garbage": True}, 200, None, 1),
    ({"status": 403, "endpoint": "authorize"}, 403, {}, 1),
    ({"status": 401, "error": "token expired", "sticky": True}, 401, {"error": "token expired"}, 3),
]


@pytest.mark.parametrize("fault, status, expected, forced", FAULT_CASES)
def test_forced_answers(make_server, fault, status, expected, forced):
    server = make_server()
    control = lan_server.RemoteLanServer(server.control_url)
    control.fail(**fault)
    url = server.url + "/api/sync/authorize"

    answers = [call("POST", url, {"access_token": "tok-ann", "source": "Backups"}) for _ in range(3)]

    for got_status, got, raw in answers[:forced]:
        assert got_status == status
        assert got == expected, raw
    for got_status, got, raw in answers[forced:]:
        assert got_status == 200 and set(got) == CREDENTIAL_KEYS, raw


def test_fault_for_one_endpoint_leaves_the_others(make_server):
    server = make_server()
    server.fail(endpoint="browse", status=500, error="boom", sticky=True)

    assert call("GET", server.url + "/api/sync/volumes?access_token=tok-ann")[0] == 200
    assert call("GET", server.url + BROWSE + "Backups&path=")[:2] == (500, {"error": "boom"})


@pytest.mark.parametrize("mode, failure", [("refuse", ConnectionRefusedError), ("silent", TimeoutError)])
def test_unreachable_and_back(make_server, mode, failure):
    server = make_server()
    control = lan_server.RemoteLanServer(server.control_url)
    volumes = server.url + "/api/sync/volumes?access_token=tok-ann"

    control.go_unreachable(mode=mode)
    assert isinstance(request_error(volumes), failure)
    assert control.state()["reachable"] is False

    control.come_back()
    assert call("GET", volumes)[0] == 200


def test_move_port_and_volumes(make_server):
    server = make_server()
    control = lan_server.RemoteLanServer(server.control_url)
    old = server.url

    moved = control.move_port()
    control.set_volumes(volumes=["Archive", {"name": "Team", "shared": True}])

    assert isinstance(request_error(old + "/api/sync/volumes?access_token=tok-ann"), ConnectionRefusedError)
    status, body, _ = call("GET", moved["url"] + "/api/sync/volumes?access_token=tok-ann")
    assert status == 200
    assert body == {"volumes": [{"name": "Archive", "shared": False}, {"name": "Team", "shared": True}]}
    assert authorize(moved["url"], source="Team")["port"]


def test_request_log_and_reset(make_server):
    server = make_server()
    control = lan_server.RemoteLanServer(server.control_url)
    control.set_denied(users=["ann"])
    call("POST", server.url + "/api/sync/authorize", {"access_token": "tok-ann", "source": "Backups"})
    call("GET", server.url + "/api/sync/browse?access_token=t%2Bk&source=My%20Vol&path=a%2Fb")

    posted, browsed = control.requests()

    assert (posted["method"], posted["path"]) == ("POST", "/api/sync/authorize")
    assert posted["headers"]["Content-Type"] == "application/json"
    assert posted["json"] == {"access_token": "tok-ann", "source": "Backups"}
    assert browsed["query"] == "access_token=t%2Bk&source=My%20Vol&path=a%2Fb"
    assert browsed["query_pairs"] == [["access_token", "t+k"], ["source", "My Vol"], ["path", "a/b"]]

    control.reset()
    assert control.requests() == []
    assert authorize(server.url)["port"]


def test_control_refuses_bad_calls(make_server):
    server = make_server()
    base = server.control_url + "/_test/"

    for method, name, body, status in [
        ("POST", "explode", {}, 404),
        ("GET", "reset", None, 405),
        ("POST", "fail", {"endpoint": "nowhere"}, 400),
        ("POST", "fail", {"colour": "red"}, 400),
        ("POST", "set_volumes", {"volumes": ["../up"]}, 400),
    ]:
        assert call(method, base + name, body)[0] == status, name
    assert call("GET", server.control_url + "/api/sync/volumes?access_token=tok-ann")[0] == 404


# -- DNS-SD and the namespace ---------------------------------------------------

needs_root = pytest.mark.skipif(os.geteuid() != 0, reason="avahi-daemon and the namespace need root")


def browse_until(predicate, timeout=20):
    deadline = time.monotonic() + timeout
    while True:
        found = avahi.browse()
        if predicate(found) or time.monotonic() > deadline:
            return found
        time.sleep(0.3)


def entry(found, name):
    return next((e for e in found if e["name"] == name), None)


@needs_root
def test_announced_on_loopback_with_txt_keys(make_server):
    with avahi.AvahiDaemon("lo"):
        server = make_server(announce=True, instance="standin alpha", name="Alpha Backup",
                             version="2.5.1", device_id="dev-alpha")

        found = browse_until(lambda f: entry(f, "standin alpha"))
        seen = entry(found, "standin alpha")
        assert seen is not None, found
        assert (seen["address"], seen["port"]) == ("127.0.0.1", server.port)
        assert seen["txt"] == {"name": "Alpha Backup", "version": "2.5.1", "device_id": "dev-alpha"}

        moved = server.move_port()["port"]
        found = browse_until(lambda f: (entry(f, "standin alpha") or {}).get("port") == moved)
        assert entry(found, "standin alpha")["port"] == moved


def test_avahi_refuses_other_interfaces():
    with pytest.raises(ValueError):
        avahi.AvahiDaemon("eth0")


@needs_root
def test_namespace_server_reached_and_resolved_from_host(tmp_path, source_tree):
    reason = netns.unavailable_reason()
    if reason:
        pytest.skip(reason)
    data = tmp_path / "data"
    with netns.LanNamespace() as ns, avahi.AvahiDaemon(ns.host_if):
        args = ["--host", ns.ns_addr, "--data", str(data), "--tokens", "tok-ann=ann",
                "--name", "LAN Box", "--device-id", "dev-lan", "--announce",
                "--announce-address", ns.ns_addr]
        with lan_server.LanServerProcess(args, prefix=ns.command([]),
                                         log_path=tmp_path / "standin.log") as standin:
            url = standin.info["url"]
            assert url.startswith(f"http://{ns.ns_addr}:")
            assert call("GET", url + "/api/sync/volumes?access_token=tok-ann")[0] == 200

            found = browse_until(lambda f: entry(f, "LAN Box"))
            seen = entry(found, "LAN Box")
            assert seen is not None, found
            assert (seen["interface"], seen["address"], seen["port"]) == (ns.host_if, ns.ns_addr, standin.info["port"])
            assert seen["txt"]["device_id"] == "dev-lan"

            cred = authorize(url)
            done = rclone_copy(tmp_path, source_tree, ns.ns_addr, cred, "from-host")
            assert done.returncode == 0, done.stderr
            assert tree(data / "Backups" / "from-host") == tree(source_tree)
