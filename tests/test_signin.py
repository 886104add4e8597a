"""Sign-in against a running daemon and the console stand-in: the status and its sign-in address,
the console's sign-in page handing back to the daemon, completion with every way it can be
refused, local session tokens, the profile, sign-out, and what survives a failed save."""

import json
import pathlib
import re
import shutil
import sys
from urllib.parse import parse_qs, quote, urlsplit

import pytest
import yaml

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "testing" / "console"))

from console_fixture import call, console_standin  # noqa: E402,F401
from fixtures.daemon import Daemon, new_secret, write_client_yaml  # noqa: E402

NOT_CONNECTED = {"error": "no Corvane account is connected"}


@pytest.fixture
def signed_out(tmp_path, console_standin):
    """A daemon with nobody signed in whose console is the stand-in (base given with a final "/")."""
    app = tmp_path / "app"
    app.mkdir()
    write_client_yaml(app, jwt_secret=new_secret(), backend_url=console_standin.url + "/")
    with Daemon(app) as d:
        yield d


def account_in_file(daemon):
    return yaml.safe_load((daemon.app_dir / ".client.yaml").read_text()).get("account") or {}


def fresh_state(daemon):
    """The sign-in state in the redirect address of a new status reply."""
    sign_in_url = daemon.json("GET", "/api/auth/status")[1]["sign_in_url"]
    redirect_uri = parse_qs(urlsplit(sign_in_url).query)["redirect_uri"][0]
    return parse_qs(urlsplit(redirect_uri).query)["state"][0]


def sign_in_at_console(console, sign_in_url, user=None):
    """What a browser does on the console's sign-in page: keep the preselected account (or pick
    `user`), press "Sign in"; returns the hand-back address and the values the callback page
    reads from it (the fragment, and the state in the query)."""
    parts = urlsplit(sign_in_url)
    page = call(console.url, "GET", parts.path + "?" + parts.query)
    assert page.status == 200
    user_id = user or re.search(r'<option value="([^"]+)" selected>', page.body.decode()).group(1)
    redirect_uri = parse_qs(parts.query)["redirect_uri"][0]
    answer = call(console.url, "POST", "/client/signin",
                  form={"user_id": user_id, "redirect_uri": redirect_uri, "action": "signin"})
    assert answer.status == 303
    location = answer.headers["Location"]
    handed = {k: v[0] for k, v in parse_qs(urlsplit(location).fragment).items()}
    handed.update({k: v[0] for k, v in parse_qs(urlsplit(location).query).items()})
    return location, handed


@pytest.mark.parametrize("host", ["127.0.0.1", "localhost"])
def test_status_names_the_callback_of_the_address_in_use(signed_out, console_standin, host):
    host = f"{host}:{signed_out.port}"
    status, _, body = signed_out.request("GET", "/api/auth/status", headers={"Host": host})
    callback = f"http://{host}/api/auth/callback?state="
    sign_in_url = f"{console_standin.url}/client/signin?redirect_uri={quote(callback, safe='')}"
    assert status == 200
    reply = json.loads(body)
    assert sorted(reply) == ["sign_in_url", "signed_in"] and reply["signed_in"] is False
    assert re.fullmatch(re.escape(sign_in_url) + "[0-9a-f]{32}", reply["sign_in_url"]), reply
    # Every reply carries a state of its own.
    assert signed_out.json("GET", "/api/auth/status")[1]["sign_in_url"] != reply["sign_in_url"]


def test_sign_in_use_and_sign_out(signed_out, console_standin):
    daemon = signed_out
    _, status = daemon.json("GET", "/api/auth/status")
    location, handed = sign_in_at_console(console_standin, status["sign_in_url"])
    assert location.startswith(f"http://127.0.0.1:{daemon.port}/api/auth/callback?state=")

    code, done = daemon.json("POST", "/api/auth/complete", body=handed, headers={"Origin": daemon.url})
    assert code == 200, done
    assert sorted(done) == ["email", "name", "token"]
    assert (done["email"], done["name"]) == ("demo@corvane.test", "Demo User")
    profile = {"email": "demo@corvane.test", "name": "Demo User", "user_id": "u-demo"}
    assert daemon.json("GET", "/api/me", token=done["token"]) == (200, profile)
    after = daemon.json("GET", "/api/auth/status")[1]
    assert after["sign_in_url"].startswith(status["sign_in_url"][:-32])
    assert {k: v for k, v in after.items() if k != "sign_in_url"} == {
        "email": "demo@corvane.test", "name": "Demo User", "signed_in": True}
    # The expiry is stored as the browser passed it.
    assert account_in_file(daemon) == {
        "user_id": "u-demo", "email": "demo@corvane.test", "name": "Demo User",
        "access_token": handed["access_token"], "refresh_token": handed["refresh_token"],
        "expires_at": handed["expires_at"]}
    checks = console_standin.requests(path="/api/*")
    assert [(r["method"], r["path"]) for r in checks] == [("GET", "/api/users/me")]
    assert checks[0]["headers"]["Authorization"] == "Bearer " + handed["access_token"]

    code, again = daemon.json("POST", "/api/auth/session", body={})
    assert code == 200 and (again["email"], again["name"]) == ("demo@corvane.test", "Demo User")
    assert daemon.json("GET", "/api/me", token=again["token"]) == (200, profile)

    assert daemon.json("POST", "/api/auth/logout", token=again["token"]) == (200, {"ok": True})
    assert account_in_file(daemon) == {}
    assert daemon.json("GET", "/api/auth/status")[1]["signed_in"] is False
    for token in (done["token"], again["token"]):
        assert daemon.json("GET", "/api/me", token=token) == (401, NOT_CONNECTED)
    assert daemon.json("POST", "/api/auth/session", body={}) == (403, NOT_CONNECTED)
    assert daemon.json("POST", "/api/auth/logout", token=again["token"]) == (401, NOT_CONNECTED)

    secrets = [handed["access_token"], handed["refresh_token"], done["token"], again["token"]]
    assert not [line for line in daemon.lines if any(s in line for s in secrets)]


# A body of the wrong form, or a console answer to the profile check, and the daemon's reply.
TOKEN = "{token}"
STATE = "{state}"
NOT_STARTED = "this sign-in was not started on this computer"
REFUSALS = [
    ("not JSON", b'{"access_token":', None, 400, "invalid request body"),
    ("not an object", [TOKEN], None, 400, "invalid request body"),
    ("token of another type", {"access_token": 5, "state": STATE}, None, 400, "invalid request body"),
    ("expiry of another type", {"access_token": TOKEN, "expires_at": 1700000000, "state": STATE}, None, 400,
     "invalid request body"),
    ("no state", {"access_token": TOKEN}, None, 403, NOT_STARTED),
    ("a state this daemon never gave", {"access_token": TOKEN, "state": "0" * 32}, None, 403, NOT_STARTED),
    ("no token", {"refresh_token": "r", "state": STATE}, None, 400, "no access token was returned by sign-in"),
    ("unknown token", {"access_token": "cva_unknown", "state": STATE}, None, 401,
     "that sign-in was not accepted by Corvane"),
    ("console answers 403", {"access_token": TOKEN, "state": STATE}, {"status": 403}, 401,
     "that sign-in was not accepted by Corvane"),
    ("console error", {"access_token": TOKEN, "state": STATE},
     {"status": 503, "body": {"detail": "console under maintenance"}}, 502, "console under maintenance"),
    ("console error page", {"access_token": TOKEN, "state": STATE}, {"status": 500, "body": "<h1>down</h1>"},
     502, "Corvane returned HTTP 500"),
    ("profile without id", {"access_token": TOKEN, "state": STATE}, {"status": 200, "body": {"email": "a@b.c"}},
     502, "Corvane returned a profile with no user id"),
    ("garbage profile", {"access_token": TOKEN, "state": STATE}, {"status": 200, "body": "<html>"},
     502, "invalid response from Corvane: "),
    # The transport tries a fresh connection once when a kept-alive one closes unanswered.
    ("console hangs up", {"access_token": TOKEN, "state": STATE}, {"drop": True, "times": 2}, 502,
     "could not reach Corvane: "),
]


@pytest.mark.parametrize("body, rule, status, error", [r[1:] for r in REFUSALS], ids=[r[0] for r in REFUSALS])
def test_refused_completion_changes_nothing(signed_out, console_standin, body, rule, status, error):
    token = console_standin.issue_tokens()["access_token"]
    if rule:
        console_standin.fail(path="/api/users/me", **rule)
    if not isinstance(body, bytes):
        body = json.dumps(body).replace(TOKEN, token).replace(STATE, fresh_state(signed_out)).encode()
    got, _, raw = signed_out.request("POST", "/api/auth/complete", body=body,
                                     headers={"Content-Type": "application/json"})
    message = json.loads(raw)["error"]
    assert got == status
    assert message == error if not error.endswith(": ") else message.startswith(error), message
    assert token not in message
    assert signed_out.json("GET", "/api/auth/status")[1]["signed_in"] is False
    assert account_in_file(signed_out) == {}


def test_completion_from_another_site_is_refused(signed_out, console_standin):
    tokens = console_standin.issue_tokens()
    got = signed_out.json("POST", "/api/auth/complete", body={"access_token": tokens["access_token"]},
                          headers={"Origin": "http://evil.example"})
    assert got == (403, {"error": "cross-origin request refused"})
    assert console_standin.requests() == []
    assert account_in_file(signed_out) == {}


def test_failed_saves_leave_memory_ahead_of_the_file(signed_out, console_standin):
    tokens = console_standin.issue_tokens()
    # With the install directory gone, .client.yaml can no longer be written.
    moved = signed_out.app_dir.with_name("moved")
    state = fresh_state(signed_out)
    shutil.move(signed_out.app_dir, moved)
    code, body = signed_out.json("POST", "/api/auth/complete",
                                 body={"access_token": tokens["access_token"], "state": state})
    assert code == 500 and body["error"].startswith("could not save the session: "), body
    assert signed_out.json("GET", "/api/auth/status")[1]["signed_in"] is True

    code, session = signed_out.json("POST", "/api/auth/session", body={})
    assert code == 200
    code, body = signed_out.json("POST", "/api/auth/logout", token=session["token"])
    assert code == 500 and body["error"].startswith("could not sign out: "), body
    assert signed_out.json("GET", "/api/auth/status")[1]["signed_in"] is False
    assert signed_out.json("GET", "/api/me", token=session["token"]) == (401, NOT_CONNECTED)


def test_sign_in_completes_only_what_this_computer_started(signed_out, console_standin):
    """A state is good once; a signed-in account is never replaced by another user's sign-in."""
    daemon = signed_out

    def complete(handed):
        return daemon.json("POST", "/api/auth/complete", body=handed)

    status = daemon.json("GET", "/api/auth/status")[1]
    _, demo = sign_in_at_console(console_standin, status["sign_in_url"])
    assert complete(demo)[0] == 200
    # The same state again, even with the same tokens.
    assert complete(demo) == (403, {"error": NOT_STARTED})

    # The same user signing in again is fine; another user is refused and changes nothing.
    _, again = sign_in_at_console(console_standin, daemon.json("GET", "/api/auth/status")[1]["sign_in_url"])
    assert complete(again)[0] == 200
    _, sam = sign_in_at_console(console_standin, daemon.json("GET", "/api/auth/status")[1]["sign_in_url"],
                                user="u-sam")
    assert complete(sam) == (409, {"error": "already signed in as another account: sign out first"})
    assert account_in_file(daemon)["user_id"] == "u-demo"
