"""What a LAN server or a request can send the daemon that it must survive: deep nesting, huge
answers and error texts from a server, control characters in local paths and odd device ids."""

import json
import time
import urllib.parse

import pytest

from test_lan_backup import DEVICE, NAME, connect, console, daemon, lan, source  # noqa: F401


def test_a_hostile_server_cannot_crash_or_bloat_the_daemon(daemon, lan, source):
    connect(daemon, lan)
    volumes = f"/api/destination/volumes?device_id={DEVICE}"
    cases = [
        ("100,000 nested arrays", 200, "[" * 100_000 + "]" * 100_000, (502, {"error": "invalid response from server"})),
        ("a 3 MB answer", 200, '{"volumes":[' + '{"name":"x","shared":true},' * 120_000 + "{}]}", None),
    ]
    for name, status, body, want in cases:
        lan.fail(endpoint="volumes", status=status, body=body)
        got = daemon.call("GET", volumes)
        if want:
            assert got == want, name
        else:
            assert got[0] == 502 and "answer too large" in got[1]["error"], (name, got)
        assert daemon.call("GET", "/api/folders")[0] == 200, f"still serving after {name}"
    # What passes is passed on byte for byte, not re-encoded.
    lan.fail(endpoint="volumes", status=200, body='{"volumes":[{"name":"<b>","shared":true}], "x":  1}')
    status, _, raw = daemon.request("GET", volumes, token=daemon.token)
    assert (status, raw) == (200, b'{"volumes":[{"name":"<b>","shared":true}], "x":  1}')

    # A refusal with a long error text (480 KB as sent): the folder keeps a bounded one.
    status, folder = daemon.call("POST", "/api/folders", {"path": str(source), "label": ""})
    assert status == 200
    lan.fail(endpoint="authorize", status=500, error="é" * 80_000, sticky=True)
    assert daemon.call("PUT", f"/api/folders/{folder['id']}/destination",
                       {"dest_device_id": DEVICE, "dest_source": "backups", "dest_path": "/"}) == (200, {"ok": True})
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        listed = {f["id"]: f for f in daemon.call("GET", "/api/folders")[1]["folders"]}
        if listed[folder["id"]].get("last_error"):
            break
        time.sleep(0.2)
    error = listed[folder["id"]]["last_error"]
    assert error.endswith("…") and len(error.encode()) <= 1003, len(error.encode())
    assert len((daemon.app_dir / "synced-folders.json").read_bytes()) < 10_000


@pytest.mark.parametrize("path", ["/tmp\x00/etc", "/tmp/a\nb", "/tmp/\x7f"])
def test_control_characters_in_local_paths_are_refused(daemon, path):
    want = (400, {"error": "invalid path: it contains a control character"})
    assert daemon.call("POST", "/api/folders", {"path": path}) == want
    assert daemon.call("GET", "/api/browse?path=" + urllib.parse.quote(path)) == want
    assert daemon.call("GET", "/api/folders") == (200, {"folders": []})


@pytest.mark.parametrize("device_id", ["a/b", "a\\b", "x" * 129, "tab\there"])
def test_device_ids_that_could_never_be_used_again_are_refused(daemon, lan, device_id):
    got = daemon.call("POST", "/api/connect", {"device_id": device_id, "name": NAME, "host": "127.0.0.1",
                                               "port": lan.port})
    assert got == (400, {"error": "invalid device_id"})
    assert daemon.call("GET", "/api/connections") == (200, {"servers": []})


def test_leftover_temporary_files_are_removed_at_start(tmp_path):
    from fixtures.daemon import Daemon, new_secret, write_client_yaml
    app = tmp_path / "app"
    app.mkdir()
    write_client_yaml(app, jwt_secret=new_secret(), backend_url="http://127.0.0.1:9")
    (app / ".client.yaml.tmp-12345").write_text("account:\n    access_token: secret\n")
    with Daemon(app):
        assert not (app / ".client.yaml.tmp-12345").exists()
        assert (app / ".client.yaml").exists()
