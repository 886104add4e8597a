"""The local HTTP API against a running daemon: session tokens, the web UI fall-back, redirects,
HEAD, request limits and the host and origin checks."""

import json
import socket
import subprocess
import re

import pytest

from fixtures.daemon import make_token

REFUSED = b'{"error":"unauthorized"}\n'


def index_of(daemon):
    status, headers, body = daemon.request("GET", "/")
    assert status == 200 and headers["Content-Type"] == "text/html; charset=utf-8"
    assert b"<title>Corvane Auto Backup</title>" in body
    return body


@pytest.mark.parametrize("auth, status, body", [
    (None, 401, REFUSED),
    ("bearer {tok}", 401, REFUSED),
    ("Bearer  {tok}", 401, REFUSED),
    ("Bearer {expired}", 401, REFUSED),
    ("Bearer {other}", 401, b'{"error":"no Corvane account is connected"}\n'),
    ("Bearer {tok}", 200, None),
])
def test_version_needs_a_valid_token(daemon, auth, status, body):
    tokens = {"tok": daemon.token, "expired": make_token("s3cret", {"sub": "u-1", "exp": 1}),
              "other": make_token("s3cret", {"sub": "u-2"})}
    headers = {"Authorization": auth.format(**tokens)} if auth else {}
    got_status, got_headers, got_body = daemon.request("GET", "/api/version", headers=headers)
    assert got_status == status
    if body is not None:
        assert got_body == body
    else:
        assert json.loads(got_body) == {"app_dir": str(daemon.app_dir), "version": "1.0.2"}
        assert got_headers["Content-Type"] == "application/json"


def test_web_ui_fallback_assets_and_head(daemon):
    index = index_of(daemon)
    for path in ("/api/no-such-thing", "/folders", "/assets/", "/etc/passwd", "/a%00b"):
        status, _, body = daemon.request("GET", path)
        assert (status, body) == (200, index), path
    status, _, body = daemon.request("DELETE", "/api/me", token=daemon.token)
    assert (status, body) == (200, index)

    asset = re.search(rb'src="/(assets/[^"]+\.js)"', index).group(1).decode()
    status, headers, body = daemon.request("GET", "/" + asset)
    assert status == 200 and headers["Content-Type"] == "text/javascript; charset=utf-8" and body

    status, headers, body = daemon.request("GET", "/" + asset, headers={"Range": "bytes=0-9"})
    assert status == 206 and len(body) == 10

    status, headers, body = daemon.request("HEAD", "/api/version", token=daemon.token)
    assert status == 200 and body == b"" and headers["Content-Type"] == "application/json"


@pytest.mark.parametrize("path, location", [
    ("//api//version", "/api/version"),
    ("/a/./b/../c?q=1", "/a/c?q=1"),
    ("/index.html", "/"),
    ("/assets", "/assets/"),
    ("/%2e%2e%2f%2e%2e%2fetc%2fpasswd", "/etc/passwd"),
])
def test_redirects(daemon, path, location):
    status, headers, _ = daemon.request("GET", path)
    assert (status, headers["Location"]) == (301, location)


@pytest.mark.parametrize("headers, status, error", [
    ({"Host": "evil.example:9002"}, 403, "forbidden host"),
    ({"Origin": "http://evil.example"}, 403, "cross-origin request refused"),
    ({"Origin": "{own}"}, 200, None),
])
def test_host_and_origin_checks(daemon, headers, status, error):
    headers = {k: v.replace("{own}", daemon.url) for k, v in headers.items()}
    got, body = daemon.json("GET", "/api/version", token=daemon.token, headers=headers)
    assert got == status
    if error:
        assert body == {"error": error}


def test_bodies_over_one_mebibyte_are_refused(daemon):
    status, _, _ = daemon.request("POST", "/api/auth/session", body=b"x" * (1024 * 1024 + 1),
                                  headers={"Content-Type": "application/json"})
    assert status == 413


def test_bodyless_post_is_answered_and_http10_closed(daemon):
    # A POST without Content-Length has an empty body; it must be answered, not waited on.
    with socket.create_connection(("127.0.0.1", daemon.port), timeout=5) as s:
        s.sendall(f"POST /api/auth/logout HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                  f"Authorization: Bearer {daemon.token}\r\n\r\n".encode())
        assert s.recv(65536).startswith(b"HTTP/1.1 200")
    with socket.create_connection(("127.0.0.1", daemon.port), timeout=5) as s:
        s.sendall(b"GET /api/version HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n")
        got = b""
        while chunk := s.recv(65536):
            got += chunk
        assert got.startswith(b"HTTP/1.0 401")


def _as_nobody(*argv):
    return ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", *argv]


CALLER_REFUSED = {"error": "this computer's administrator has not allowed your account to use Corvane Auto Backup"}


@pytest.mark.parametrize("method, path, with_token", [
    ("GET", "/api/auth/status", False),
    ("POST", "/api/auth/session", False),
    ("GET", "/api/auth/callback", False),
    ("GET", "/api/me", True),
    ("GET", "/api/folders", True),
])
def test_only_trusted_local_accounts_use_the_api(daemon, method, path, with_token):
    curl = ["curl", "-s", "-X", method, "-w", "\n%{http_code}", "-H", "Content-Type: application/json"]
    if method == "POST":
        curl += ["--data", "{}"]
    if with_token:
        curl += ["-H", f"Authorization: Bearer {daemon.token}"]
    url = daemon.url + path
    out = subprocess.run(_as_nobody(*curl, url), capture_output=True, text=True, check=True).stdout
    body, status = out.rsplit("\n", 1)
    assert (int(status), json.loads(body)) == (403, CALLER_REFUSED)
    # Root, the account the daemon runs as here, is let in.
    out = subprocess.run([*curl, url], capture_output=True, text=True, check=True).stdout
    assert int(out.rsplit("\n", 1)[1]) == 200


def test_ui_files_load_for_anyone_and_nothing_may_be_framed(daemon):
    out = subprocess.run(_as_nobody("curl", "-s", "-D", "-", "-o", "/dev/null", daemon.url + "/"),
                         capture_output=True, text=True, check=True).stdout
    assert out.startswith("HTTP/1.1 200")
    for path, token in (("/", None), ("/api/version", daemon.token), ("/api/auth/callback", None),
                        ("/api/no-such", None)):
        _, headers, _ = daemon.request("GET", path, token=token)
        assert headers["X-Frame-Options"] == "DENY", path
        assert "frame-ancestors 'none'" in headers["Content-Security-Policy"], path
