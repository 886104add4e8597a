"""The upgrade screen in headless Chromium (playwright-core) against the real daemon and the console
stand-in serving a build signed with a key made here: check, the progress dialog, the restart
overlay and the page reload once the daemon answers with the new version; "Service Update" while
another upgrade runs. The swap runs with a stand-in service tool that only records what it is
asked, so the daemon is not really restarted: the overlay finds it answering with the new version
it records before the swap. The browser steps are the routines of web/e2e/upgrade.mjs;
screenshots land in tests/artifacts/web_upgrade/."""

import os
import pathlib
import sys
import threading
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "testing" / "console"))
sys.path.insert(0, str(ROOT / "web" / "e2e"))
sys.path.insert(0, str(ROOT / "tests"))

from driver import E2E_DIR, BrowserRoutines  # noqa: E402
from test_upgrade import INSTALLED, LATEST, Setup  # noqa: E402

pytestmark = pytest.mark.skipif(not os.path.exists("/usr/bin/chromium"), reason="needs Debian's chromium")


@pytest.fixture(scope="module")
def ui():
    with BrowserRoutines(E2E_DIR / "upgrade.mjs") as routines:
        yield routines


@pytest.fixture
def up(tmp_path):
    s = Setup(tmp_path)
    try:
        s.start_daemon()
        s.clean()
        yield s
    finally:
        s.stop()


def test_check_install_restart_overlay_and_reload(ui, up, artifacts):
    build = os.urandom(64 * 1024)
    up.offer(build)
    ui.run("upgradeToReload", timeout=180, daemon=up.daemon.url, artifacts=artifacts,
           installed=INSTALLED, latest=LATEST)
    assert up.installed_version() == LATEST
    deadline = time.monotonic() + 30
    while (up.app / "corvane-auto-backup").read_bytes() != build and time.monotonic() < deadline:
        time.sleep(0.2)
    assert (up.app / "corvane-auto-backup").read_bytes() == build


def test_an_upgrade_already_running_is_shown_in_the_dialog(ui, up, artifacts):
    # Without the trusted key the other upgrade ends at verification: nothing is installed.
    (up.app / "upgrade-signing-key.pem").unlink()
    up.offer(b"build")
    # The other upgrade hangs at its check while the browser asks for one.
    up.console.fail(path="/api/installer/upgrade/check", delay=8)
    other = threading.Thread(target=up.events)
    other.start()
    try:
        deadline = time.monotonic() + 10
        while not up.console.requests(path="/api/installer/upgrade/check") and time.monotonic() < deadline:
            time.sleep(0.05)
        ui.run("alreadyInProgress", timeout=60, daemon=up.daemon.url, artifacts=artifacts,
               installed=INSTALLED, latest=LATEST)
    finally:
        other.join(timeout=30)
    assert up.installed_version() == INSTALLED
