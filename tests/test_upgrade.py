"""Self-upgrade through a running daemon and the console stand-in: the check, the upgrade event
stream (framing, phases, percentages, every error), one upgrade at a time, the signature check
with a key pair made here, and one real swap in a temporary install directory with a stand-in
service tool that only records what it is asked."""

import base64
import http.client
import json
import os
import pathlib
import stat
import subprocess
import sys
import threading
import time

import pytest
import yaml

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "testing" / "console"))

from console import ConsoleStandIn  # noqa: E402
from fixtures.daemon import Daemon, make_token, new_secret, write_client_yaml  # noqa: E402

INSTALLED = "1.0.2"  # the build version the test daemon records at start-up
LATEST = "1.1.0"
BUSY = [("error", {"error": "an upgrade is already in progress"})]
CHECKING = ("progress", {"phase": "checking"})
ALREADY_LATEST = ("done", {"status": "already_latest", "version": INSTALLED})
SWAP_SCRIPT = "corvane-auto-backup-swap.sh"
DOWNLOAD = "corvane-auto-backup-upgrade-corvane-auto-backup"


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, capture_output=True)


class Keys:
    """The publisher's key pair (the install directory trusts its public half) and another one."""

    def __init__(self, folder):
        self.folder = folder
        for name in ("trusted", "other"):
            openssl("genpkey", "-algorithm", "ed25519", "-out", str(folder / f"{name}.pem"))
        openssl("pkey", "-in", str(folder / "trusted.pem"), "-pubout", "-out", str(folder / "trusted.pub.pem"))
        self.public_pem = (folder / "trusted.pub.pem").read_text()

    def sign(self, data, key="trusted"):
        (self.folder / "message").write_bytes(data)
        openssl("pkeyutl", "-sign", "-rawin", "-inkey", str(self.folder / f"{key}.pem"),
                "-in", str(self.folder / "message"), "-out", str(self.folder / "signature"))
        return base64.b64encode((self.folder / "signature").read_bytes()).decode() + "\n"


class Setup:
    """One console stand-in and one daemon for the module; each test starts from a clean slate."""

    def __init__(self, root):
        self.keys = Keys(root)
        self.tmp = root / "tmp"
        self.app = root / "app"
        self.tool_calls = root / "tool-calls"
        self.tool = root / "service tool"
        self.tool.write_text(f"#!/bin/sh\necho \"$*\" >> '{self.tool_calls}'\n")
        self.tool.chmod(0o755)
        self.console = ConsoleStandIn().start()
        self.secret = new_secret()
        self.token = make_token(self.secret, {"sub": "u-demo", "exp": 4102444800})
        self.daemon = None

    def start_daemon(self):
        for d in (self.tmp, self.app):
            d.mkdir(exist_ok=True)
        if not (self.app / ".client.yaml").exists():
            # Tokens the console knows: the daemon's other work checks them and signs out otherwise.
            tokens = self.console.issue_tokens(user_id="u-demo")
            write_client_yaml(self.app, jwt_secret=self.secret, backend_url=self.console.url,
                              account={"user_id": "u-demo", "access_token": tokens["access_token"],
                                       "refresh_token": tokens["refresh_token"]})
        self.daemon = Daemon(self.app, env={"TMPDIR": str(self.tmp), "CVB_UPGRADE_SERVICE_TOOL": str(self.tool),
                                            "CVB_UPGRADE_STALL_SECONDS": "2"}).start()

    def clean(self):
        self.console.clear_failures()
        self.console.clear_requests()
        self.console.replace_state({"upgrade": {}})
        for f in self.tmp.iterdir():
            f.unlink()
        (self.app / "upgrade-signing-key.pem").write_text(self.keys.public_pem)
        (self.app / "corvane-auto-backup").write_bytes(b"old build")
        (self.app / "corvane-auto-backup").chmod(0o755)
        self.tool_calls.unlink(missing_ok=True)
        if self.installed_version() != INSTALLED:
            # As after a real upgrade: the build that starts records its own version again.
            self.daemon.stop()
            self.start_daemon()

    def installed_version(self):
        with open(self.app / ".client.yaml") as f:
            return yaml.safe_load(f).get("installer_version")

    def offer(self, content, signature=True, **build):
        """Loads a newer build; `signature` True signs it with the trusted key."""
        if signature is True:
            signature = self.keys.sign(content)
        self.console.set_upgrade(LATEST, platform="linux", content=content, signature=signature or None, **build)

    def post(self, path="/api/upgrade/px/binaries", on_first_event=None):
        """POSTs an upgrade route and reads its reply: (status, headers, raw text, events)."""
        conn = http.client.HTTPConnection("127.0.0.1", self.daemon.port, timeout=60)
        try:
            conn.request("POST", path, headers={"Host": f"127.0.0.1:{self.daemon.port}",
                                                "Authorization": "Bearer " + self.token})
            r = conn.getresponse()
            if on_first_event:
                first = r.fp.readline()  # the first chunk's size line, then its text
                on_first_event(conn, first)
                return r.status, r.headers, None, None
            raw = r.read().decode()
            return r.status, r.headers, raw, parse_events(raw)
        finally:
            conn.close()

    def events(self, path="/api/upgrade/px/binaries"):
        status, headers, _, events = self.post(path)
        assert status == 200
        assert headers["Content-Type"] == "text/event-stream"
        return events

    def stop(self):
        if self.daemon:
            self.daemon.stop()
        self.console.stop()


def parse_events(raw):
    """Events as (name, data); every event is "event: <name>\\ndata: <compact JSON, sorted keys>\\n\\n"."""
    assert raw.endswith("\n\n"), raw
    events = []
    for block in raw[:-2].split("\n\n"):
        name_line, data_line = block.split("\n")
        assert name_line.startswith("event: ") and data_line.startswith("data: "), block
        data = json.loads(data_line[len("data: "):])
        compact = json.dumps(data, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
        for c, escape in (("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026")):
            compact = compact.replace(c, escape)
        assert data_line[len("data: "):] == compact, data_line
        events.append((name_line[len("event: "):], data))
    return events


def download_pcts(events):
    return [d["pct"] for name, d in events if name == "progress" and d["phase"] == "download"]


def wait_for(condition, timeout=20):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.1)
    return condition()


@pytest.fixture(scope="module")
def env(tmp_path_factory):
    s = Setup(tmp_path_factory.mktemp("upgrade"))
    try:
        s.start_daemon()
        yield s
    finally:
        s.stop()


@pytest.fixture
def up(env):
    env.clean()
    yield env
    env.clean()
    # Every stream lets go of the in-progress flag, whatever happened in it.
    assert env.events("/api/upgrade/px/config") == [ALREADY_LATEST]


def assert_nothing_installed(up):
    assert up.installed_version() == INSTALLED
    assert (up.app / "corvane-auto-backup").read_bytes() == b"old build"
    assert sorted(p.name for p in up.tmp.iterdir()) == []  # no swap script, no partial download
    assert not up.tool_calls.exists(), up.tool_calls.read_text()


def test_a_signed_build_is_recorded_and_swapped_in(up):
    build = os.urandom(300 * 1024)
    up.offer(build, redirects=10)  # the build and its signature each ten redirects away
    status, headers, raw, events = up.post()
    assert status == 200
    assert (headers["Content-Type"], headers["Cache-Control"], headers["X-Accel-Buffering"]) == \
        ("text/event-stream", "no-cache", "no")
    # HTTP/1.1 keeps the connection without saying so; the server leaves the redundant header out.
    assert headers.get("Connection", "keep-alive") == "keep-alive"
    assert raw.startswith('event: progress\ndata: {"phase":"checking"}\n\nevent: progress\ndata: '
                          '{"binary":"corvane_client","pct":0,"phase":"download"}\n\n')
    pcts = download_pcts(events)
    assert pcts[0] == 0 and pcts[-1] == 100 and pcts == sorted(set(pcts))
    assert [e for e in events if e[1].get("phase") != "download"] == [
        CHECKING,
        ("progress", {"phase": "installing"}),
        ("progress", {"phase": "device_admin_restarting"}),
        ("done", {"self_update": True, "status": "ok", "version": LATEST}),
    ]
    # Recorded before the swap; the swap waits about seven seconds before it copies.
    assert up.installed_version() == LATEST
    target = up.app / "corvane-auto-backup"
    assert target.read_bytes() == b"old build"
    assert (up.tmp / SWAP_SCRIPT).exists() and stat.S_IMODE((up.tmp / SWAP_SCRIPT).stat().st_mode) == 0o700

    assert wait_for(lambda: not (up.tmp / SWAP_SCRIPT).exists(), timeout=30), "the swap script is still there"
    assert target.read_bytes() == build
    assert os.access(target, os.X_OK)
    assert up.tool_calls.read_text() == "stop CorvaneAutoBackup\nstart CorvaneAutoBackup\n"
    # setsid here; systemd-run where systemd runs and the tests run as root.
    assert any(line.endswith(" " + str(up.tmp / SWAP_SCRIPT)) and
               "info: upgrade: launching device-admin swap script via " in line for line in up.daemon.lines)


@pytest.mark.parametrize("chunked", [False, True], ids=["declared", "undeclared"])
def test_download_percentages(up, chunked):
    # No trusted key: the stream ends after the download, before anything is installed.
    (up.app / "upgrade-signing-key.pem").unlink()
    up.offer(os.urandom(200 * 1024), chunked=chunked)
    events = up.events()
    pcts = download_pcts(events)
    if chunked:
        assert pcts == [0, 100]
    else:
        assert pcts[0] == 0 and pcts[-1] == 100 and len(pcts) > 3
        assert pcts == sorted(set(pcts))  # each percentage once, rising
    assert events[-1][0] == "error" and events[-1][1]["error"].startswith("downloaded build failed verification")
    assert_nothing_installed(up)


@pytest.mark.parametrize("answer", [
    {"has_update": False},  # a build is loaded, but the console says there is nothing newer
    {"has_update": True, "binaries": {"other_tool": "http://127.0.0.1:1/x"}},
    {"has_update": True, "binaries": {"corvane_client": ""}},
], ids=["no update", "no client build", "empty address"])
def test_nothing_to_install_is_already_latest(up, answer):
    up.offer(b"build")
    up.console.update_state({"upgrade": answer})
    assert up.events() == [CHECKING, ALREADY_LATEST]
    assert_nothing_installed(up)


BUILD = b"\x7fELF" + bytes(range(256)) * 400


@pytest.mark.parametrize("case, error", [
    ("console gone", "could not reach update server: "),
    ("console error", "update server returned HTTP 503"),
    ("not json", "invalid response from update server: "),
    ("no version", "invalid response from update server: no latest_version for the offered build"),
    ("not a version", 'invalid response from update server: latest_version "1.1.0 && reboot" is not a version'),
    ("not http", "invalid response from update server: the address of corvane_client is not an http or https "
                 "address"),
    ("not found", "download failed: download returned 404"),
    ("ends early", "download failed: "),
    ("too long", f"download failed: the server sent more than the {len(BUILD)} bytes it declared"),
    ("stalls", "download failed: "),
    ("too many redirects", "download failed: "),
    ("no key", "downloaded build failed verification: no trusted key: open "),
    ("no signature", "downloaded build failed verification: no signature at the build's address: HTTP 404"),
    ("bad signature", "downloaded build failed verification: the signature is not the base64 of an Ed25519 "
                      "signature"),
    ("other key", "downloaded build failed verification: the signature does not match the trusted key"),
])
def test_every_failure_ends_with_one_error_and_changes_nothing(up, case, error):
    up.offer(BUILD, signature=up.keys.sign(BUILD, "other") if case == "other key" else
             "bm90IGEgc2lnbmF0dXJl" if case == "bad signature" else case != "no signature",
             fault={"ends early": "short", "too long": "long", "stalls": "stall"}.get(case),
             redirects=11 if case == "too many redirects" else 0)
    check = "/api/installer/upgrade/check"
    if case == "console gone":
        up.console.fail(path=check, drop=True, times=None)  # a client may retry a dropped request once
    elif case == "console error":
        up.console.fail(path=check, status=503, body={"detail": "down"})
    elif case == "not json":
        up.console.fail(path=check, status=200, body="<html>maintenance</html>")
    elif case == "no version":
        up.console.update_state({"upgrade": {"latest_version": "", "has_update": True}})
    elif case == "not a version":
        up.console.update_state({"upgrade": {"latest_version": "1.1.0 && reboot", "has_update": True}})
    elif case == "not http":
        up.console.update_state({"upgrade": {"binaries": {"corvane_client": "file:///etc/passwd"}}})
    elif case == "not found":
        up.console.update_state({"upgrade": {"binaries": {"corvane_client": up.console.url + "/downloads/linux/x"}}})
    elif case == "no key":
        (up.app / "upgrade-signing-key.pem").unlink()

    events = up.events()
    assert events[0] == CHECKING
    assert [name for name, _ in events].count("error") == 1 and events[-1][0] == "error", events
    assert "done" not in [name for name, _ in events]
    assert events[-1][1]["error"].startswith(error), events[-1]
    detail = {"ends early": "transfer closed with", "stalls": "no data received for 2s",
              "too many redirects": "Maximum (10) redirects followed"}.get(case)
    if detail:
        assert detail in events[-1][1]["error"]
    assert_nothing_installed(up)


def test_one_upgrade_at_a_time(up):
    up.console.fail(path="/api/installer/upgrade/check", delay=2)
    results = {}
    first = threading.Thread(target=lambda: results.setdefault("first", up.events()))
    first.start()
    assert wait_for(lambda: up.console.requests(path="/api/installer/upgrade/check"), timeout=10)
    # Binaries and apply share the flag with each other and with the configuration stream.
    for path in ("/api/upgrade/px/binaries", "/api/upgrade/px/apply", "/api/upgrade/px/config"):
        status, headers, raw, events = up.post(path)
        assert (status, headers["Content-Type"], events) == (200, "text/event-stream", BUSY), path
    first.join(timeout=30)
    assert results["first"] == [CHECKING, ALREADY_LATEST]


def test_apply_is_the_same_stream(up):
    up.offer(b"build")
    up.console.update_state({"upgrade": {"has_update": False}})
    assert up.events("/api/upgrade/px/apply") == up.events("/api/upgrade/px/binaries") == [CHECKING, ALREADY_LATEST]


def test_the_upgrade_goes_on_when_the_browser_leaves(up):
    up.offer(BUILD, signature="bm90IGEgc2lnbmF0dXJl")
    up.console.fail(path="/api/installer/upgrade/check", delay=1)

    def leave(conn, first_line):
        assert first_line  # the "checking" event has begun to arrive; the connection closes now

    up.post(on_first_event=leave)
    # The download and its signature are fetched after the browser has gone.
    assert wait_for(lambda: up.console.requests(path="/downloads/linux/*.sig"), timeout=20)
    assert wait_for(lambda: not (up.tmp / DOWNLOAD).exists())
    assert_nothing_installed(up)


def test_check_route(up):
    up.offer(b"build")
    status, answer = up.daemon.json("GET", "/api/upgrade/px/check", token=up.token)
    assert status == 200
    assert list(answer) == ["latest_version", "current_version", "has_update", "binaries", "platform", "client"]
    assert (answer["latest_version"], answer["current_version"], answer["has_update"], answer["platform"],
            answer["client"]) == (LATEST, INSTALLED, True, "linux", "client")
    assert list(answer["binaries"]) == ["corvane_client"]

    check = "/api/installer/upgrade/check"
    up.console.fail(path=check, status=500)
    assert up.daemon.json("GET", "/api/upgrade/px/check", token=up.token) == \
        (502, {"error": "update server returned HTTP 500"})
    up.console.fail(path=check, drop=True, times=None)
    status, answer = up.daemon.json("GET", "/api/upgrade/px/check", token=up.token)
    assert status == 502 and answer["error"].startswith("could not check for updates: ")


def test_restart_and_sync_services(up):
    assert up.daemon.json("POST", "/api/upgrade/restart-device-admin", token=up.token) == \
        (200, {"status": "restarting"})
    assert up.daemon.json("POST", "/api/upgrade/sync-services", token=up.token) == (200, {"synced": []})
    time.sleep(0.5)
    assert not up.tool_calls.exists()  # the service is not touched
