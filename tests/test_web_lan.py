"""The "Backup via LAN" screen in headless Chromium (playwright-core) against the real daemon, the
console stand-in, three LAN server stand-ins (real `rclone serve sftp`) in the test namespace and
avahi-daemon announcing them there: a whole backup made, synced, edited and removed; servers the
account may not use or that refuse the user; a disconnected server; the wizard by keyboard alone.
The browser steps are the routines of web/e2e/lan.mjs; this module checks the daemon's records and
the copied files between them. Screenshots land in tests/artifacts/web_lan/ for a person to look at."""

import contextlib
import os
import pathlib
import shutil
import sys
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "testing"))
sys.path.insert(0, str(ROOT / "testing" / "console"))
sys.path.insert(0, str(ROOT / "testing" / "lan-server"))
sys.path.insert(0, str(ROOT / "web" / "e2e"))

import lan_server  # noqa: E402
from console import ConsoleStandIn  # noqa: E402
from driver import E2E_DIR, BrowserRoutines  # noqa: E402
from fixtures import avahi, netns  # noqa: E402
from fixtures.daemon import Daemon, make_token, new_secret, write_client_yaml  # noqa: E402

# The console lists Alpha and Beta for the demo user, not Zeta; Beta refuses the user itself.
SERVERS = (("Alpha NAS", "dev-alpha", []), ("Beta Vault", "dev-beta", ["--deny", "u-demo"]),
           ("Zeta Vault", "dev-zeta", []))

pytestmark = [
    pytest.mark.skipif(not os.path.exists("/usr/bin/chromium"), reason="needs Debian's chromium"),
    pytest.mark.skipif(netns.unavailable_reason() is not None, reason=f"{netns.unavailable_reason()}"),
]


def tree(root):
    root = pathlib.Path(root)
    return {str(p.relative_to(root)): (p.read_bytes() if p.is_file() else None) for p in sorted(root.rglob("*"))}


@pytest.fixture(scope="module")
def ui():
    with BrowserRoutines(E2E_DIR / "lan.mjs") as routines:
        yield routines


@pytest.fixture(scope="module")
def lan(tmp_path_factory):
    """The console, and the three servers announced in the namespace. Yields the console and
    each server's data folder (one subfolder per volume) by device id."""
    data = tmp_path_factory.mktemp("lan-servers")
    with contextlib.ExitStack() as stack:
        console = stack.enter_context(ConsoleStandIn("127.0.0.1", 0))
        ns = stack.enter_context(netns.LanNamespace())
        stack.enter_context(avahi.AvahiDaemon(ns.host_if))
        # Inside the namespace 127.0.0.1 is its own: the servers reach the console on the link.
        console_for_lan = console.also_listen(ns.host_addr)
        for name, device, extra in SERVERS:
            args = ["--host", ns.ns_addr, "--data", str(data / device), "--console", console_for_lan,
                    "--name", name, "--device-id", device, "--volume", "backups:shared", "--volume", "archive",
                    "--announce", "--announce-address", ns.ns_addr, *extra]
            stack.enter_context(lan_server.LanServerProcess(args, prefix=ns.command([]),
                                                            log_path=data / f"{device}.log"))
        yield console, {device: data / device for _, device, _ in SERVERS}


@pytest.fixture
def daemon(tmp_path, lan):
    console, _ = lan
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
        # The announcements may take a moment to reach avahi-daemon's cache.
        deadline = time.monotonic() + 30
        while True:
            _, scan = d.call("GET", "/api/discovery/servers")
            if len({s["device_id"] for s in scan.get("servers", [])}) >= len(SERVERS) or time.monotonic() > deadline:
                break
        yield d


@pytest.fixture
def source(tmp_path):
    src = tmp_path / "Documents"
    (src / "sub").mkdir(parents=True)
    (src / "a.txt").write_text("alpha\n")
    (src / "sub" / "b.bin").write_bytes(os.urandom(4096))
    return src


def test_backup_made_synced_edited_and_removed(ui, lan, daemon, source, artifacts):
    _, data = lan
    backups = data["dev-alpha"] / "backups"
    for folder in ("office", "archive-2025"):
        (backups / folder).mkdir(parents=True, exist_ok=True)

    ui.run("createBackup", timeout=240, daemon=daemon.url, artifacts=artifacts, source=str(source), folder="office")
    _, listed = daemon.call("GET", "/api/folders")
    (folder,) = listed["folders"]
    assert (folder["path"], folder["dest_device_id"], folder["dest_source"], folder["dest_path"], folder["status"]) == (
        str(source), "dev-alpha", "backups", "office", "synced")
    assert tree(backups / "office" / "Documents") == tree(source)
    _, connections = daemon.call("GET", "/api/connections")
    assert [s["device_id"] for s in connections["servers"]] == ["dev-alpha"], "the refused server was not saved"

    ui.run("editBackup", daemon=daemon.url, artifacts=artifacts, source=str(source), folder="archive-2025")
    _, listed = daemon.call("GET", "/api/folders")
    assert [(f["id"], f["dest_source"], f["dest_path"]) for f in listed["folders"]] == [
        (folder["id"], "backups", "archive-2025")]

    ui.run("looks", timeout=180, daemon=daemon.url, artifacts=artifacts, source=str(source))

    assert daemon.call("DELETE", "/api/connections/dev-alpha") == (200, {"disconnected": True})
    ui.run("disconnectedThenRemove", daemon=daemon.url, artifacts=artifacts)
    assert daemon.call("GET", "/api/folders") == (200, {"folders": []})
    assert (source / "a.txt").read_text() == "alpha\n", "removing touches no file on disk"


def test_wizard_by_keyboard_alone(ui, daemon, source, artifacts):
    ui.run("keyboardOnly", timeout=240, daemon=daemon.url, artifacts=artifacts, source=str(source))
    _, listed = daemon.call("GET", "/api/folders")
    assert [(f["path"], f["dest_device_id"], f["dest_source"], f.get("dest_path", "")) for f in listed["folders"]] == [
        (str(source), "dev-alpha", "backups", "")]
