"""The web UI in headless Chromium (playwright-core) against a running daemon and the console
stand-in: the first sign-in across two tabs through the welcome slides, a stale token replaced,
the guard while signed out, and sign-out. The browser steps are the routines of web/e2e/ui.mjs;
this module gives each its own daemon and stand-in and checks the daemon's side afterwards.
Screenshots of every screen land in tests/artifacts/web_ui/ for a person to look at."""

import os
import pathlib
import sys

import pytest
import yaml

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "testing" / "console"))
sys.path.insert(0, str(ROOT / "web" / "e2e"))

from console_fixture import console_standin  # noqa: E402,F401
from driver import E2E_DIR, BrowserRoutines  # noqa: E402
from fixtures.daemon import Daemon, make_token, new_secret, write_client_yaml  # noqa: E402


pytestmark = pytest.mark.skipif(not os.path.exists("/usr/bin/chromium"), reason="needs Debian's chromium")


@pytest.fixture(scope="module")
def ui():
    with BrowserRoutines(E2E_DIR / "ui.mjs") as routines:
        yield routines


def fresh_install(tmp_path, console, **values):
    app = tmp_path / "app"
    app.mkdir()
    write_client_yaml(app, jwt_secret=new_secret(), backend_url=console.url, **values)
    return Daemon(app)


@pytest.fixture
def signed_out(tmp_path, console_standin):
    with fresh_install(tmp_path, console_standin) as daemon:
        yield daemon


@pytest.fixture
def signed_in(tmp_path, console_standin):
    """A daemon that already holds the console's demo user, as after an earlier sign-in."""
    tokens = console_standin.issue_tokens()
    account = {key: tokens[key] for key in ("user_id", "email", "name", "access_token", "refresh_token", "expires_at")}
    with fresh_install(tmp_path, console_standin, account=account) as daemon:
        yield daemon


def profile_for(daemon, token):
    return daemon.json("GET", "/api/me", token=token)


def account_in_file(daemon):
    return yaml.safe_load((daemon.app_dir / ".client.yaml").read_text()).get("account") or {}


DEMO = {"user_id": "u-demo", "email": "demo@corvane.test", "name": "Demo User"}


def test_first_sign_in_across_two_tabs_then_welcome_once(ui, signed_out, console_standin, artifacts):
    result = ui.run("firstSignIn", daemon=signed_out.url, console=console_standin.url, artifacts=artifacts,
                    name=DEMO["name"])
    assert profile_for(signed_out, result["token"]) == (200, DEMO)
    assert {k: account_in_file(signed_out)[k] for k in DEMO} == DEMO


def test_stale_token_is_replaced_after_one_reload(ui, signed_in, artifacts):
    stale = make_token("another-secret", {"sub": "u-demo", "exp": 4102444800})
    result = ui.run("staleToken", daemon=signed_in.url, stale=stale, artifacts=artifacts,
                    name=DEMO["name"], email=DEMO["email"])
    assert profile_for(signed_in, result["token"]) == (200, DEMO)


def test_signed_out_screens_lead_to_sign_in(ui, signed_out, artifacts):
    ui.run("signedOutGuard", daemon=signed_out.url, artifacts=artifacts)
    assert signed_out.json("GET", "/api/auth/status")[1]["signed_in"] is False


def test_sign_out_asks_first(ui, signed_in, artifacts):
    result = ui.run("signOut", daemon=signed_in.url, artifacts=artifacts, name=DEMO["name"])
    assert signed_in.json("GET", "/api/auth/status")[1]["signed_in"] is False
    assert account_in_file(signed_in) == {}
    assert profile_for(signed_in, result["token"]) == (401, {"error": "no Corvane account is connected"})
