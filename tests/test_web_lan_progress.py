"""Live progress, pause and resume, and the bandwidth limit on the "Backup via LAN" screen in
headless Chromium (playwright-core) against the real daemon, the real rclone and the LAN server
stand-in on loopback. A copy held to 1 MiB/s by the limit set in the screen runs long enough to
watch its bar move; "Pause" ends it and "Resume" finishes it. The browser steps are the routines
of web/e2e/progress.mjs; this module checks the daemon's records, the copy processes and the
copied files between them. Screenshots land in tests/artifacts/web_lan_progress/."""

import os
import pathlib
import shutil
import sys
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "testing"))
sys.path.insert(0, str(ROOT / "testing" / "lan-server"))
sys.path.insert(0, str(ROOT / "web" / "e2e"))

import lan_server  # noqa: E402
from conftest import wait_until  # noqa: E402
from driver import E2E_DIR, BrowserRoutines  # noqa: E402
from fixtures.daemon import Daemon, make_token, new_secret, write_client_yaml  # noqa: E402

DEVICE, NAME = "dev-alpha", "Alpha NAS"  # the console lists this server for the demo user
FILES, FILE_SIZE = 48, 1 << 20  # 48 MiB: about 48 s at the 1 MiB/s limit

pytestmark = pytest.mark.skipif(not os.path.exists("/usr/bin/chromium"), reason="needs Debian's chromium")


def tree(root):
    root = pathlib.Path(root)
    return {str(p.relative_to(root)): (p.read_bytes() if p.is_file() else None) for p in sorted(root.rglob("*"))}


def copies_of(source):
    """Pids of the rclone copies of `source` still running."""
    pids = []
    for entry in pathlib.Path("/proc").iterdir():
        try:
            argv = (entry / "cmdline").read_bytes().split(b"\0")
            state = (entry / "stat").read_text().rsplit(")", 1)[1].split()[0]
        except (OSError, IndexError):
            continue
        if b"copy" in argv and any(a.startswith(bytes(source)) for a in argv) and state != "Z":
            pids.append(int(entry.name))
    return pids


@pytest.fixture(scope="module")
def ui():
    with BrowserRoutines(E2E_DIR / "progress.mjs") as routines:
        yield routines


@pytest.fixture
def lan(tmp_path, console):
    with lan_server.LanServer(tmp_path / "lan-data", console_url=console.url, device_id=DEVICE, name=NAME,
                              volumes=[{"name": "backups", "shared": True}]) as server:
        yield server


@pytest.fixture
def daemon(tmp_path, console):
    tokens = console.issue_tokens(user_id="u-demo")
    app = tmp_path / "app"
    app.mkdir()
    secret = new_secret()
    write_client_yaml(app, jwt_secret=secret, backend_url=console.url,
                      account={"user_id": "u-demo", "email": "demo@corvane.test", "name": "Demo User",
                               "access_token": tokens["access_token"], "refresh_token": tokens["refresh_token"]})
    (app / "rclone").symlink_to(shutil.which("rclone"))
    with Daemon(app, env={"RCLONE_RETRIES": "1", "RCLONE_LOW_LEVEL_RETRIES": "1"}) as d:
        token = make_token(secret, {"sub": "u-demo"})
        d.call = lambda method, path, body=None: d.json(method, path, body=body, token=token)
        d.app = app
        yield d


@pytest.fixture
def source(tmp_path):
    src = tmp_path / "Documents"
    src.mkdir()
    for i in range(FILES):
        (src / f"part-{i:02}.bin").write_bytes(os.urandom(FILE_SIZE))
    return src


def entry(daemon, folder_id):
    _, body = daemon.call("GET", "/api/folders")
    return next(f for f in body["folders"] if f["id"] == folder_id)


def test_bar_moves_during_a_limited_copy_then_pause_and_resume(ui, lan, daemon, source, artifacts):
    reason = ui.run("setLimit", daemon=daemon.url, artifacts=artifacts, limit="1M", bad="fast")
    assert reason.startswith("invalid bandwidth limit: ")
    assert daemon.call("GET", "/api/settings/bandwidth") == (200, {"lan_bandwidth_limit": "1M"})
    assert "lan_bandwidth_limit" in (daemon.app / ".client.yaml").read_text()

    assert daemon.call("POST", "/api/connect", {"device_id": DEVICE, "name": NAME, "host": "127.0.0.1",
                                                "port": lan.port}) == (200, {"connected": True})
    status, folder = daemon.call("POST", "/api/folders", {"path": str(source)})
    assert status == 200, folder
    assert daemon.call("PUT", f"/api/folders/{folder['id']}/destination",
                       {"dest_device_id": DEVICE, "dest_source": "backups", "dest_path": "pc"}) == (200, {"ok": True})

    seen = ui.run("watchAndPause", timeout=240, daemon=daemon.url, artifacts=artifacts, label=folder["label"])
    assert len(seen) >= 4

    # Paused: the record says so, the copy process is gone, and nothing more arrives.
    paused = entry(daemon, folder["id"])
    assert paused.get("paused") is True and "progress" not in paused, paused
    assert wait_until(lambda: not copies_of(source), timeout=5, every=0.1), "the copy still runs after the pause"
    copied = pathlib.Path(lan.data_dir) / "backups" / "pc" / "Documents"
    before = tree(copied) if copied.exists() else {}
    time.sleep(2)
    assert (tree(copied) if copied.exists() else {}) == before, "files still arrive while paused"
    assert len([p for p, data in before.items() if data is not None]) < FILES, "the pause came after the copy had ended"

    ui.run("resume", timeout=240, daemon=daemon.url, label=folder["label"])
    done = entry(daemon, folder["id"])
    assert "paused" not in done and done["status"] == "synced", done
    assert tree(copied) == tree(source)
