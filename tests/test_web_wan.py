"""The "Backup via Internet" screen in headless Chromium (playwright-core) against the real daemon
and the console stand-in: a backup set up on a server that is offline, shown "Setting up…" until
the console pairs it, then "Active", then removed. The browser steps are the routines of
web/e2e/wan.mjs. Screenshots land in tests/artifacts/web_wan/ for a person to look at. The daemon's
Syncthing key file holds no key, so its WAN loop never talks to a Syncthing."""

import os
import pathlib
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "testing" / "console"))
sys.path.insert(0, str(ROOT / "web" / "e2e"))

from console import ConsoleStandIn  # noqa: E402
from driver import E2E_DIR, BrowserRoutines  # noqa: E402
from fixtures.daemon import Daemon, make_token, write_signed_in_client_yaml  # noqa: E402

pytestmark = pytest.mark.skipif(not os.path.exists("/usr/bin/chromium"), reason="needs Debian's chromium")


@pytest.fixture(scope="module")
def ui():
    with BrowserRoutines(E2E_DIR / "wan.mjs") as routines:
        yield routines


@pytest.fixture
def console():
    with ConsoleStandIn("127.0.0.1", 0) as c:
        c.update_state({
            # The server's side is set up later, by the test.
            "settings": {"pair_on_create": False},
            "servers": [
                {"device_id": "dev-north", "name": "North Vault", "status": "online", "org_id": "org-acme"},
                {"device_id": "dev-beta", "name": "Beta Vault", "status": "offline", "org_id": "org-acme"},
            ],
            "sources": {"dev-beta": [{"name": "Vol One", "path": "/volume1", "shared": True}]},
            "files": [{"device_id": "dev-beta", "source": "Vol One", "path": "/", "entries": None}],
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
        yield d


def test_backup_on_offline_server_set_up_paired_and_removed(ui, console, daemon, tmp_path, artifacts):
    source = tmp_path / "Documents"
    source.mkdir()

    ui.run("createOnOffline", timeout=120, daemon=daemon.url, artifacts=artifacts, source=str(source))
    _, listed = daemon.call("GET", "/api/wan/backups")
    (backup,) = listed["backups"]
    assert (backup["source_path"], backup["server_device_id"], backup["peer_device_id"]) == (
        str(source), "dev-beta", "")
    # Chosen at the volume's root: the folder lands right under the volume.
    (sent,) = [b for b in console.state()["backups"] if b["id"] == backup["id"]]
    assert sent["destination_path"] == "/volume1/Documents"

    console.pair_backup(backup["id"])
    ui.run("activeThenRemove", timeout=120, daemon=daemon.url, artifacts=artifacts, source=str(source))
    assert daemon.call("GET", "/api/wan/backups") == (200, {"backups": []})
