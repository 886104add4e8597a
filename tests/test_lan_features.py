"""LAN backups beyond the copy itself, through the real daemon, the real rclone and the LAN server
stand-in on loopback: live progress on the folder event stream, pause and resume (across a
restart too), the bandwidth limit setting and per-folder exclusions, down to the arguments rclone
is given."""

import http.client
import json
import os
import pathlib
import socket
import sys
import threading
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "testing" / "console"))
sys.path.insert(0, str(ROOT / "testing" / "lan-server"))

import lan_server  # noqa: E402
from console import ConsoleStandIn  # noqa: E402
from fixtures.daemon import Daemon, make_token, write_client_yaml  # noqa: E402

DEVICE, NAME = "dev-alpha", "Alpha NAS"

# rclone as the daemon finds it in its install directory: a wrapper that writes down the
# arguments of each run (NUL-separated, one file per run) before it becomes the real one.
RCLONE_WRAPPER = """#!/bin/sh
printf '%s\\0' "$@" > "{runs}/run-$$"
exec /usr/bin/rclone "$@"
"""


@pytest.fixture
def console():
    with ConsoleStandIn("127.0.0.1", 0) as c:
        yield c


@pytest.fixture
def app(tmp_path, console):
    tokens = console.issue_tokens(user_id="u-demo")
    app = tmp_path / "app"
    app.mkdir()
    write_client_yaml(app, jwt_secret="s3cret", backend_url=console.url,
                      account={"user_id": "u-demo", "email": "demo@corvane.test",
                               "access_token": tokens["access_token"], "refresh_token": tokens["refresh_token"]})
    runs = tmp_path / "rclone-runs"
    runs.mkdir()
    wrapper = app / "rclone"
    wrapper.write_text(RCLONE_WRAPPER.format(runs=runs))
    wrapper.chmod(0o755)
    return app


def start_daemon(app):
    d = Daemon(app, env={"RCLONE_RETRIES": "1", "RCLONE_LOW_LEVEL_RETRIES": "1"}).start()
    d.token = make_token("s3cret", {"sub": "u-demo"})
    d.call = lambda method, path, body=None: d.json(method, path, body=body, token=d.token)
    return d


@pytest.fixture
def daemon(app):
    d = start_daemon(app)
    yield d
    d.stop()


@pytest.fixture
def lan(tmp_path, console):
    with lan_server.LanServer(tmp_path / "lan-data", console_url=console.url, device_id=DEVICE, name=NAME,
                              volumes=[{"name": "backups", "shared": True}]) as server:
        yield server


def copy_runs(app):
    """The argument lists of the copies rclone was started for, oldest first."""
    files = sorted((app.parent / "rclone-runs").iterdir(), key=lambda p: p.stat().st_mtime_ns)
    runs = [p.read_bytes().split(b"\0")[:-1] for p in files]
    return [[a.decode() for a in r] for r in runs if r and r[0] == b"copy"]


def running_copies(source_root):
    """Pids of the rclone copies of folders under `source_root` that are still running."""
    pids = []
    for entry in pathlib.Path("/proc").iterdir():
        try:
            argv = (entry / "cmdline").read_bytes().split(b"\0")
            state = (entry / "stat").read_text().rsplit(")", 1)[1].split()[0]
        except (OSError, IndexError):
            continue
        if len(argv) > 2 and argv[1] == b"copy" and argv[2].startswith(bytes(source_root)) and state != "Z":
            pids.append(int(entry.name))
    return pids


def connect(daemon, lan):
    assert daemon.call("POST", "/api/connect", {"device_id": DEVICE, "name": NAME, "host": "127.0.0.1",
                                                "port": lan.port}) == (200, {"connected": True})


def add_folder(daemon, path, **extra):
    status, folder = daemon.call("POST", "/api/folders", {"path": str(path), "label": "", **extra})
    assert status == 200, folder
    return folder


def set_destination(daemon, folder, dest_path="/pc"):
    assert daemon.call("PUT", f"/api/folders/{folder['id']}/destination",
                       {"dest_device_id": DEVICE, "dest_source": "backups", "dest_path": dest_path}) == (
        200, {"ok": True})


def folder_entry(daemon, folder_id):
    _, body = daemon.call("GET", "/api/folders")
    return next(f for f in body["folders"] if f["id"] == folder_id)


def wait_until(what, check, timeout=60, daemon=None):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        got = check()
        if got:
            return got
        time.sleep(0.05)
    pytest.fail(f"{what} did not happen" + (f"\n{daemon.log()}" if daemon else ""))


def authorizations(lan):
    return [r for r in lan.requests() if r["path"] == "/api/sync/authorize"]


def big_tree(root, files=4, size=2 * 1024 * 1024):
    root.mkdir(parents=True)
    for i in range(files):
        (root / f"part{i}.bin").write_bytes(os.urandom(size))
    return root


class EventStream:
    """GET /api/folders/events read on a thread of its own: (time, event, data) as they come."""

    def __init__(self, daemon):
        self.conn = http.client.HTTPConnection("127.0.0.1", daemon.port, timeout=60)
        self.conn.request("GET", "/api/folders/events", headers={
            "Host": f"127.0.0.1:{daemon.port}", "Authorization": "Bearer " + daemon.token})
        self.response = self.conn.getresponse()
        self.events = []
        self.comments = []
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        event = None
        try:
            for raw in self.response:
                line = raw.decode().rstrip("\n")
                if line.startswith(": "):
                    self.comments.append(line[2:])
                elif line.startswith("event: "):
                    event = line[len("event: "):]
                elif line.startswith("data: "):
                    self.events.append((time.monotonic(), event, json.loads(line[len("data: "):])))
        except (OSError, ValueError):
            pass

    def of(self, folder_id):
        return [(t, e, d) for t, e, d in list(self.events) if e == "folder" and d["id"] == folder_id]

    def close(self):
        if self.conn.sock is not None:
            self.conn.sock.shutdown(socket.SHUT_RDWR)
        self.thread.join(timeout=10)
        self.conn.close()


# -- live progress ---------------------------------------------------------------------------

def test_progress_events_during_a_copy(daemon, lan, tmp_path):
    connect(daemon, lan)
    # 8 MB at 2 MB/s: four seconds of copying, with a statistics line each second.
    assert daemon.call("PUT", "/api/settings/bandwidth", {"lan_bandwidth_limit": "2M"}) == (
        200, {"lan_bandwidth_limit": "2M"})
    folder = add_folder(daemon, big_tree(tmp_path / "Big"))
    stream = EventStream(daemon)
    try:
        assert stream.response.status == 200
        assert stream.response.getheader("Content-Type") == "text/event-stream"
        wait_until("the first event", lambda: stream.events)
        first = stream.events[0]
        assert first[1] == "folders" and [f["id"] for f in first[2]["folders"]] == [folder["id"]]

        set_destination(daemon, folder)
        wait_until("synced", lambda: any(d["status"] == "synced" for _, _, d in stream.of(folder["id"])),
                   daemon=daemon)
        seen_polled = folder_entry(daemon, folder["id"])
        time.sleep(1.5)  # anything after "synced" would come within this
        events = stream.of(folder["id"])
    finally:
        stream.close()

    synced_at = next(i for i, (_, _, d) in enumerate(events) if d["status"] == "synced")
    before = [d["progress"] for _, _, d in events[:synced_at] if "progress" in d]
    done = [p["bytes_done"] for p in before]
    assert len(set(done)) >= 2 and done == sorted(done), before
    assert all(p["bytes_total"] == 8 * 1024 * 1024 and p["files_total"] == 4 for p in before if p["bytes_done"]), before
    assert all(p["started_at"].endswith("Z") and p["rate"] >= 0 for p in before)
    assert all("progress" not in d for _, _, d in events[synced_at:]), events[synced_at:]
    assert "progress" not in seen_polled and seen_polled["bytes_synced"] == 8 * 1024 * 1024
    # At most two events a second per folder.
    times = [t for t, _, _ in events]
    assert all(b - a >= 0.45 for a, b in zip(times, times[1:])), times


def test_event_stream_follows_changes_and_removals(daemon, tmp_path):
    (tmp_path / "A").mkdir()
    stream = EventStream(daemon)
    try:
        wait_until("the first event", lambda: stream.events)
        assert stream.events[0][1:] == ("folders", {"folders": []})
        folder = add_folder(daemon, tmp_path / "A")
        wait_until("the new folder", lambda: stream.of(folder["id"]))
        assert daemon.call("POST", f"/api/folders/{folder['id']}/pause")[0] == 200
        wait_until("the pause", lambda: any(d.get("paused") for _, _, d in stream.of(folder["id"])))
        assert daemon.call("DELETE", f"/api/folders/{folder['id']}") == (200, {"ok": True})
        wait_until("the removal", lambda: any(e == "removed" for _, e, _ in stream.events))
        assert [d for _, e, d in stream.events if e == "removed"] == [{"id": folder["id"]}]
    finally:
        stream.close()
    # Without a session the stream is refused like every protected route.
    status, _, _ = daemon.request("GET", "/api/folders/events")
    assert status == 401


# -- pause and resume ------------------------------------------------------------------------

def test_pause_ends_the_copy_and_holds_until_resumed_across_a_restart(app, lan, tmp_path):
    daemon = start_daemon(app)
    try:
        connect(daemon, lan)
        assert daemon.call("PUT", "/api/settings/bandwidth", {"lan_bandwidth_limit": "1M"}) == (
            200, {"lan_bandwidth_limit": "1M"})
        folder = add_folder(daemon, big_tree(tmp_path / "Big", files=2))
        assert daemon.call("POST", "/api/folders/nope/pause") == (404, {"error": "folder not found"})
        assert daemon.call("POST", "/api/folders/nope/resume") == (404, {"error": "folder not found"})
        set_destination(daemon, folder)
        wait_until("a running copy", lambda: running_copies(tmp_path), daemon=daemon)

        t0 = time.monotonic()
        status, paused = daemon.call("POST", f"/api/folders/{folder['id']}/pause")
        assert status == 200 and paused["paused"] is True and paused["status"] in ("not_syncing", "synced", "error")
        wait_until("the copy's end", lambda: not running_copies(tmp_path), timeout=5)
        assert time.monotonic() - t0 < 1.0
        assert daemon.call("POST", f"/api/folders/{folder['id']}/pause")[0] == 200  # again: no change

        asked = len(authorizations(lan))
        time.sleep(3)
        entry = folder_entry(daemon, folder["id"])
        assert entry["paused"] is True and entry["status"] != "syncing" and "progress" not in entry
        assert "rclone copy failed" not in entry.get("last_error", "")
        assert len(authorizations(lan)) == asked and not running_copies(tmp_path)

        daemon.stop()
        daemon = start_daemon(app)
        time.sleep(3)
        assert folder_entry(daemon, folder["id"])["paused"] is True
        assert len(authorizations(lan)) == asked and not running_copies(tmp_path)

        assert daemon.call("PUT", "/api/settings/bandwidth", {"lan_bandwidth_limit": ""}) == (
            200, {"lan_bandwidth_limit": ""})
        status, resumed = daemon.call("POST", f"/api/folders/{folder['id']}/resume")
        assert status == 200 and "paused" not in resumed
        # At once: no 30-second wait before the pass.
        wait_until("the pass after resume", lambda: len(authorizations(lan)) > asked, timeout=5)
        synced = wait_until("synced", lambda: (lambda f: f if f["status"] == "synced" else None)(
            folder_entry(daemon, folder["id"])), daemon=daemon)
        assert "paused" not in synced
        assert daemon.call("POST", f"/api/folders/{folder['id']}/resume")[0] == 200  # again: no change
    finally:
        daemon.stop()
    stored = json.loads((app / "synced-folders.json").read_text())
    assert "paused" not in stored[0]


# -- bandwidth limit -------------------------------------------------------------------------

def test_bandwidth_setting(daemon, app, lan, tmp_path):
    assert daemon.call("GET", "/api/settings/bandwidth") == (200, {"lan_bandwidth_limit": ""})
    before = (app / ".client.yaml").read_text()
    for bad, reason in [("10X", 'bad size "10X"'), ("8:00,2M", 'bad time "8:00"'), ("1M --dry-run", "")]:
        status, body = daemon.call("PUT", "/api/settings/bandwidth", {"lan_bandwidth_limit": bad})
        assert status == 400 and body["error"].startswith("invalid bandwidth limit: ") and reason in body["error"]
    assert daemon.call("PUT", "/api/settings/bandwidth", {"lan_bandwidth_limit": 5})[0] == 400
    assert daemon.call("PUT", "/api/settings/bandwidth", b"{")[0] == 400
    assert (app / ".client.yaml").read_text() == before
    assert daemon.call("GET", "/api/settings/bandwidth") == (200, {"lan_bandwidth_limit": ""})

    limit = "08:00,2M 18:00,off"
    assert daemon.call("PUT", "/api/settings/bandwidth", {"lan_bandwidth_limit": limit}) == (
        200, {"lan_bandwidth_limit": limit})
    assert "lan_bandwidth_limit:" in (app / ".client.yaml").read_text()

    connect(daemon, lan)
    src = tmp_path / "Docs"
    src.mkdir()
    (src / "a.txt").write_text("a")
    folder = add_folder(daemon, src)
    set_destination(daemon, folder)
    wait_until("synced", lambda: folder_entry(daemon, folder["id"])["status"] == "synced", daemon=daemon)
    (run,) = copy_runs(app)
    assert run[run.index("--bwlimit") + 1] == limit

    # Cleared: the key leaves the file and the next copy has no limit.
    assert daemon.call("PUT", "/api/settings/bandwidth", {"lan_bandwidth_limit": ""}) == (
        200, {"lan_bandwidth_limit": ""})
    assert "lan_bandwidth_limit" not in (app / ".client.yaml").read_text()


# -- exclusions ------------------------------------------------------------------------------

def test_excluded_files_never_reach_the_server(daemon, app, lan, tmp_path):
    src = tmp_path / "Docs"
    (src / "cache").mkdir(parents=True)
    names = ["keep.txt", "skip.tmp", "my file.txt", '"quoted".txt', "-rf", "--dry-run", "cache/x.bin", "it's.doc"]
    for n in names:
        (src / n).write_text(n)
    patterns = ["*.tmp", "my file.txt", '"quoted".txt', "-rf", "--dry-run", "/cache/**", "it's.doc"]

    assert daemon.call("POST", "/api/folders", {"path": str(src), "excludes": [""]}) == (
        400, {"error": "invalid exclude pattern: pattern 1 is empty"})
    status, body = daemon.call("POST", "/api/folders", {"path": str(src), "excludes": ["x"] * 101})
    assert status == 400 and body["error"].startswith("invalid exclude pattern: ")
    assert daemon.call("POST", "/api/folders", {"path": str(src), "excludes": "*.tmp"}) == (
        400, {"error": "invalid request body"})
    assert daemon.call("GET", "/api/folders") == (200, {"folders": []})

    folder = add_folder(daemon, src, excludes=patterns[:2])
    assert folder["excludes"] == patterns[:2]
    excludes = f"/api/folders/{folder['id']}/excludes"
    assert daemon.call("PUT", "/api/folders/nope/excludes", {"excludes": []}) == (404, {"error": "folder not found"})
    status, body = daemon.call("PUT", excludes, {"excludes": ["a\nb"]})
    assert status == 400 and "control character" in body["error"]
    status, updated = daemon.call("PUT", excludes, {"excludes": patterns})
    assert status == 200 and updated["excludes"] == patterns

    connect(daemon, lan)
    set_destination(daemon, folder)
    wait_until("synced", lambda: folder_entry(daemon, folder["id"])["status"] == "synced", daemon=daemon)
    copied = pathlib.Path(lan.data_dir) / "backups" / "pc" / "Docs"
    assert sorted(str(p.relative_to(copied)) for p in copied.rglob("*") if p.is_file()) == ["keep.txt"]
    (run,) = copy_runs(app)
    given = [run[i + 1] for i, a in enumerate(run) if a == "--exclude"]
    assert given == patterns

    # An empty list removes the key from the record and from the listing.
    status, cleared = daemon.call("PUT", excludes, {"excludes": []})
    assert status == 200 and "excludes" not in cleared
    assert "excludes" not in json.loads((app / "synced-folders.json").read_text())[0]
