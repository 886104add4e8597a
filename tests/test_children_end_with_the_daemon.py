"""A copy the daemon started ends when the daemon is killed, so that a restarted daemon never runs
two copies of one folder."""

import os
import signal
import time

from test_lan_backup import DEVICE, NAME, console, lan, source  # noqa: F401
from fixtures.daemon import Daemon, make_token, write_client_yaml


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie is gone for our purpose; its parent (this test's reaper) may not have waited yet.
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()[0] != "Z"


def test_a_running_copy_dies_with_the_daemon(tmp_path, console, lan, source):  # noqa: F811
    tokens = console.issue_tokens(user_id="u-demo")
    app = tmp_path / "app"
    app.mkdir()
    write_client_yaml(app, jwt_secret="s3cret", backend_url=console.url,
                      account={"user_id": "u-demo", "email": "demo@corvane.test",
                               "access_token": tokens["access_token"], "refresh_token": tokens["refresh_token"]})
    # A copy tool that never finishes, and says who it is.
    pidfile = tmp_path / "copy.pid"
    (app / "rclone").write_text(f"#!/bin/sh\necho $$ > {pidfile}\nexec sleep 300\n")
    (app / "rclone").chmod(0o755)
    with Daemon(app) as d:
        call = lambda method, path, body=None: d.json(method, path, body=body,  # noqa: E731
                                                       token=make_token("s3cret", {"sub": "u-demo"}))
        assert call("POST", "/api/connect", {"device_id": DEVICE, "name": NAME, "host": "127.0.0.1",
                                            "port": lan.port})[0] == 200
        _, folder = call("POST", "/api/folders", {"path": str(source)})
        assert call("PUT", f"/api/folders/{folder['id']}/destination",
                    {"dest_device_id": DEVICE, "dest_source": "backups", "dest_path": "/"})[0] == 200
        deadline = time.monotonic() + 30
        while not (pidfile.exists() and pidfile.read_text().strip()) and time.monotonic() < deadline:
            time.sleep(0.1)
        copy = int(pidfile.read_text())
        assert alive(copy)
        d.proc.send_signal(signal.SIGKILL)
        d.proc.wait()
        deadline = time.monotonic() + 10
        while alive(copy) and time.monotonic() < deadline:
            time.sleep(0.05)
        assert not alive(copy), "the copy outlived the daemon"
