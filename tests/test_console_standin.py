"""Self-test of the console stand-in (testing/console): if it drifts from what the daemon sends
and reads, every integration test built on it tests the wrong thing."""

import http.client
import pathlib
import re
import sys
from urllib.parse import parse_qs, quote, urlsplit

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "testing" / "console"))

from console import ConsoleStandIn, StandInError, _luhn32  # noqa: E402
from console_fixture import call, console_process, console_standin  # noqa: E402,F401

CALLBACK = "http://127.0.0.1:9002/api/auth/callback"
RFC3339 = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")


def sign_in(standin, redirect_uri=CALLBACK, action="signin"):
    """Open the sign-in page, pick the preselected account, press the button; returns the redirect."""
    page = call(standin.url, "GET", "/client/signin?redirect_uri=" + quote(redirect_uri, safe=""))
    assert page.status == 200
    html = page.body.decode()
    assert re.search(r"<button[^>]*>Sign in</button>", html)
    user_id = re.search(r'<option value="([^"]+)" selected>', html).group(1)
    answer = call(standin.url, "POST", "/client/signin",
                  form={"user_id": user_id, "redirect_uri": redirect_uri, "action": action})
    assert answer.status == 303
    return user_id, answer.headers["Location"]


@pytest.mark.parametrize("settings, carrier, expiry", [
    ({}, "fragment", r"^\d+$"),
    ({"signin_delivery": "query"}, "query", r"^\d+$"),
    ({"signin_expires_format": "iso"}, "fragment", RFC3339.pattern),
])
def test_sign_in_hands_back_working_tokens(console_standin, settings, carrier, expiry):
    console_standin.configure(**settings)
    user_id, location = sign_in(console_standin)
    parts = urlsplit(location)
    assert location.startswith(CALLBACK)
    handed = {k: v[0] for k, v in parse_qs(getattr(parts, carrier)).items()}
    other = parts.query if carrier == "fragment" else parts.fragment
    assert other == ""
    assert re.match(expiry, handed["expires_at"])
    me = call(console_standin.url, "GET", "/api/users/me", token=handed["access_token"])
    assert me.status == 200 and me.json() == {"id": user_id, "email": "demo@corvane.test", "name": "Demo User"}
    refreshed = call(console_standin.url, "POST", "/api/client/auth/refresh",
                     body={"refresh_token": handed["refresh_token"]})
    assert refreshed.status == 200


@pytest.mark.parametrize("settings, action, expected", [
    ({"signin_error": {"error": "server_error", "error_description": "<b>down</b>"}}, "signin",
     {"error": "server_error", "error_description": "<b>down</b>"}),
    ({}, "cancel", {"error": "access_denied", "error_description": "The sign-in was cancelled."}),
])
def test_sign_in_hands_back_errors(console_standin, settings, action, expected):
    console_standin.configure(**settings)
    _, location = sign_in(console_standin, action=action)
    assert {k: v[0] for k, v in parse_qs(urlsplit(location).fragment).items()} == expected


@pytest.mark.parametrize("redirect_uri, allowed", [
    ("http://localhost:9002/api/auth/callback", True),
    ("http://[::1]:9002/api/auth/callback", True),
    ("http://example.com/api/auth/callback", False),
    ("https://127.0.0.1:9002/api/auth/callback", False),
    ("http://127.0.0.1@example.com/cb", False),
    ("http://127.0.0.1.example.com/cb", False),
    ("http://127.0.0.1:9002/cb\r\nSet-Cookie: x=1", False),
    ("javascript:alert(1)", False),
    ("", False),
])
def test_sign_in_only_returns_to_loopback(console_standin, redirect_uri, allowed):
    page = call(console_standin.url, "GET", "/client/signin?redirect_uri=" + quote(redirect_uri, safe=""))
    posted = call(console_standin.url, "POST", "/client/signin",
                  form={"user_id": "u-demo", "redirect_uri": redirect_uri, "action": "signin"})
    assert (page.status, posted.status) == ((200, 303) if allowed else (400, 400))
    assert ("Location" in posted.headers) == allowed


@pytest.mark.parametrize("rotate", [True, False])
def test_refresh_exchange(console_standin, rotate):
    console_standin.configure(rotate_refresh_tokens=rotate)
    first = console_standin.issue_tokens("u-demo")
    answer = call(console_standin.url, "POST", "/api/client/auth/refresh",
                  body={"refresh_token": first["refresh_token"]})
    assert answer.status == 200
    renewed = answer.json()
    assert RFC3339.match(renewed["expires_at"]) and renewed["access_token"] != first["access_token"]
    assert (renewed["refresh_token"] != first["refresh_token"]) == rotate
    again = call(console_standin.url, "POST", "/api/client/auth/refresh",
                 body={"refresh_token": first["refresh_token"]})
    assert again.status == (401 if rotate else 200)
    for token in (first["access_token"], renewed["access_token"]):
        assert call(console_standin.url, "GET", "/api/users/me", token=token).status == 200
    assert "Authorization" not in console_standin.requests("POST", "/api/client/auth/refresh")[0]["headers"]


@pytest.mark.parametrize("kill", ["revoke", "expire"])
@pytest.mark.parametrize("kind", ["access_token", "refresh_token"])
def test_killed_tokens_are_refused(console_standin, kill, kind):
    mine, other = console_standin.issue_tokens("u-demo"), console_standin.issue_tokens("u-demo")
    getattr(console_standin, kill)(token=mine[kind])
    for pair, status in ((mine, 401), (other, 200)):
        if kind == "access_token":
            answer = call(console_standin.url, "GET", "/api/client/servers", token=pair[kind])
        else:
            answer = call(console_standin.url, "POST", "/api/client/auth/refresh", body={"refresh_token": pair[kind]})
        assert answer.status == status


def test_every_authenticated_path_wants_a_live_token(console_standin):
    paths = [("GET", "/api/users/me"), ("GET", "/api/client/servers"), ("GET", "/api/client/backups?machine_id=m"),
             ("POST", "/api/client/backups"), ("DELETE", "/api/client/backups/b"),
             ("POST", "/api/client/machines/register"), ("POST", "/api/client/machines/m/syncthing-device-id"),
             ("GET", "/api/devices/dev-alpha/sources"), ("GET", "/api/files?device_id=dev-alpha&source=backups")]
    for token in (None, "cva_unknown"):
        for method, path in paths:
            assert call(console_standin.url, method, path, token=token).status == 401, (method, path, token)


@pytest.mark.parametrize("rule, status, content_type, body", [
    ({"status": 500, "body": {"detail": "disk full", "error": "e"}}, 500, "application/json",
     b'{"detail":"disk full","error":"e"}'),
    ({"status": 403, "body": {"error": "nope"}}, 403, "application/json", b'{"error":"nope"}'),
    ({"status": 401}, 401, None, b""),
    ({"status": 500, "body": "<html>proxy error</html>"}, 500, "text/html; charset=utf-8",
     b"<html>proxy error</html>"),
    ({"status": 200, "body": {"servers": None}}, 200, "application/json", b'{"servers":null}'),
    ({"delay": 0.2}, 200, "application/json", None),
    ({"drop": True}, None, None, None),
])
def test_queued_failure_fires_once(console_standin, rule, status, content_type, body):
    token = console_standin.issue_tokens()["access_token"]
    added = call(console_standin.url, "POST", "/_test/failures",
                 body=dict(rule, method="GET", path="/api/client/serv*"))
    assert added.status == 200
    untouched = call(console_standin.url, "GET", "/api/users/me", token=token)
    assert untouched.status == 200
    if rule.get("drop"):
        with pytest.raises((http.client.RemoteDisconnected, ConnectionError)):
            call(console_standin.url, "GET", "/api/client/servers", token=token)
    else:
        answer = call(console_standin.url, "GET", "/api/client/servers", token=token)
        assert (answer.status, answer.headers.get("Content-Type")) == (status, content_type)
        if body is not None:
            assert answer.body == body
    assert call(console_standin.url, "GET", "/api/client/servers", token=token).status == 200


def test_sticky_failure_stays_until_cleared(console_standin):
    console_standin.fail("POST", "/api/client/auth/refresh", status=503, times=None)
    refresh = console_standin.issue_tokens()["refresh_token"]
    for _ in range(2):
        assert call(console_standin.url, "POST", "/api/client/auth/refresh",
                    body={"refresh_token": refresh}).status == 503
    assert call(console_standin.url, "DELETE", "/_test/failures").status == 200
    assert call(console_standin.url, "POST", "/api/client/auth/refresh",
                body={"refresh_token": refresh}).status == 200


def test_request_log_records_console_requests_only(console_standin):
    tokens = call(console_standin.url, "POST", "/_test/tokens", body={"email": "demo@corvane.test"}).json()
    call(console_standin.url, "GET", "/api/files?device_id=dev-alpha&source=backups&path=%2F",
         token=tokens["access_token"])
    call(console_standin.url, "POST", "/api/client/machines/register", token=tokens["access_token"],
         body={"org_id": "org-acme", "fingerprint": "fp-1", "name": "pc", "platform": "linux"})
    log = call(console_standin.url, "GET", "/_test/requests?path=/api/*").json()["requests"]
    assert [(r["method"], r["path"], r["status"]) for r in log] == [
        ("GET", "/api/files", 200), ("POST", "/api/client/machines/register", 201)]
    assert log[0]["args"] == {"device_id": "dev-alpha", "source": "backups", "path": "/"}
    assert log[0]["query"] == "device_id=dev-alpha&source=backups&path=%2F"
    assert log[1]["headers"]["Authorization"] == "Bearer " + tokens["access_token"]
    assert log[1]["headers"]["Content-Type"] == "application/json"
    assert log[1]["json"]["fingerprint"] == "fp-1"
    assert not console_standin.requests(path="/_test*")


def test_machines_and_backups_round_trip(console_standin):
    url, token = console_standin.url, console_standin.issue_tokens("u-demo")["access_token"]
    register = {"org_id": "org-acme", "fingerprint": "fp-1", "name": "pc", "platform": "linux"}
    first = call(url, "POST", "/api/client/machines/register", body=register, token=token)
    again = call(url, "POST", "/api/client/machines/register", body=register, token=token)
    assert (first.status, again.status) == (201, 200)
    machine_id = first.json()["machine_id"]
    assert again.json() == {"machine_id": machine_id}

    created = call(url, "POST", "/api/client/backups", token=token, body={
        "server_device_id": "dev-alpha", "machine_id": machine_id, "source_path": "/home/demo/Documents",
        "destination_path": "/volume1/backups/Documents", "is_enabled": True})
    assert created.status == 201
    backup = created.json()
    server = next(s for s in console_standin.state()["servers"] if s["device_id"] == "dev-alpha")
    assert backup["peer_device_id"] == server["syncthing_device_id"] and backup["syncthing_folder_id"]
    assert backup["server_name"] == "Alpha NAS" and backup["is_enabled"] is True
    listed = call(url, "GET", "/api/client/backups?machine_id=" + quote(machine_id), token=token)
    assert listed.json()["backups"] == [backup]

    reported = call(url, "POST", "/api/client/machines/%s/syncthing-device-id" % quote(machine_id, safe=""),
                    token=token, body={"syncthing_device_id": "ABC"})
    assert reported.status == 204
    assert call(url, "DELETE", "/api/client/backups/" + backup["id"], token=token).status == 204
    assert call(url, "GET", "/api/client/backups?machine_id=" + machine_id, token=token).json() == {"backups": []}
    assert call(url, "DELETE", "/api/client/backups/" + backup["id"], token=token).json() == {
        "detail": "backup not found"}


def test_ids_needing_escapes_reach_their_records(console_standin):
    console_standin.update_state({"machines": [{"machine_id": "m/1 x", "org_id": "org-acme"}],
                                  "backups": [{"id": "b/2 y", "machine_id": "m/1 x",
                                               "server_device_id": "dev-alpha"}]})
    token = console_standin.issue_tokens()["access_token"]
    assert call(console_standin.url, "POST", "/api/client/machines/m%2F1%20x/syncthing-device-id",
                token=token, body={"syncthing_device_id": "ABC"}).status == 204
    assert call(console_standin.url, "DELETE", "/api/client/backups/b%2F2%20y", token=token).status == 204


@pytest.mark.parametrize("user, visible", [("u-demo", ["dev-alpha", "dev-beta"]), ("u-sam", ["dev-gamma"])])
def test_users_see_their_organisations_servers(console_standin, user, visible):
    token = console_standin.issue_tokens(user)["access_token"]
    servers = call(console_standin.url, "GET", "/api/client/servers", token=token).json()["servers"]
    assert [s["device_id"] for s in servers] == visible
    assert set(servers[0]) == {"device_id", "name", "status", "role", "folder_path", "org"}
    assert set(servers[0]["org"]) == {"id", "name", "slug", "role"}
    hidden = {"dev-alpha", "dev-gamma"} - set(visible)
    for device_id in hidden:
        assert call(console_standin.url, "GET", "/api/devices/%s/sources" % device_id, token=token).status == 404


@pytest.mark.parametrize("current, has_update", [("1.0.0", True), ("1.2.0", False), ("1.10.0", False),
                                                 ("dev", True)])
@pytest.mark.parametrize("chunked", [False, True])
def test_upgrade_check_and_download(console_standin, current, has_update, chunked):
    build = bytes(range(256)) * 300
    console_standin.set_upgrade("1.2.0", platform="linux", content=build, signature="c2lnbmF0dXJl", chunked=chunked)
    check = call(console_standin.url, "GET",
                 "/api/installer/upgrade/check?platform=linux&current_version=%s&client=client" % current)
    answer = check.json()
    assert (answer["has_update"], answer["latest_version"], answer["current_version"], answer["platform"],
            answer["client"]) == (has_update, "1.2.0", current, "linux", "client")
    download = urlsplit(answer["binaries"]["corvane_client"])
    assert download.hostname == "127.0.0.1"
    got = call(console_standin.url, "GET", download.path)
    assert (got.status, got.body) == (200, build)
    assert ("Content-Length" in got.headers) != chunked
    assert call(console_standin.url, "GET", download.path + ".sig").body == b"c2lnbmF0dXJl"
    other = call(console_standin.url, "GET", "/api/installer/upgrade/check?platform=windows&current_version=1.0.0"
                 "&client=client").json()
    assert (other["has_update"], other["binaries"]) == (False, {})


def test_paired_device_ids_carry_syncthing_check_characters():
    # A published Syncthing device ID: every 14th character is the check character of the 13 before it.
    published = "P56IOI7-MZJNU2Y-IQGDREY-DM2MGTI-MGL3BXN-PQ6W5BM-TBBZ4TJ-XZWICQ2".replace("-", "")
    for start in range(0, 56, 14):
        assert _luhn32(published[start:start + 13]) == published[start + 13]


@pytest.mark.parametrize("host", ["0.0.0.0", "::", "192.168.1.10", "example.com"])
def test_refuses_to_listen_beyond_loopback(host):
    with pytest.raises(StandInError):
        ConsoleStandIn(host=host)


def test_runs_as_a_program_with_a_state_file():
    state = {"users": [{"id": "u-x", "email": "x@corvane.test", "name": "X", "orgs": {"org-acme": "member"}}],
             "settings": {"default_user": "u-x"}}
    with console_process("--host", "127.0.0.1", "--port", "0", state=state) as (proc, url):
        assert url.startswith("http://127.0.0.1:")
        assert call(url, "GET", "/").status == 200
        token = call(url, "POST", "/_test/tokens", body={}).json()["access_token"]
        assert call(url, "GET", "/api/users/me", token=token).json()["email"] == "x@corvane.test"
        servers = call(url, "GET", "/api/client/servers", token=token).json()["servers"]
        assert servers[0]["org"]["role"] == "member"
    with console_process("--host", "0.0.0.0") as (proc, url):
        assert proc.wait(timeout=10) != 0 and url == ""
