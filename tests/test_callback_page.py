"""The sign-in callback page in real headless Chromium, against a running daemon and the console
stand-in: the hand-back in the fragment or in the query string, the expiry conversion, markup in
an error shown as text, and a completion the daemon refuses. Chromium is driven over the DevTools
protocol on a pipe, so no debugging port is opened."""

import json
import os
import pathlib
import select
import subprocess
import sys
import time
from urllib.parse import parse_qs, quote, urlencode, urlsplit

import pytest
import yaml

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "testing" / "console"))

from console_fixture import console_standin  # noqa: E402,F401
from fixtures.daemon import Daemon, new_secret, write_client_yaml  # noqa: E402

CHROMIUM = "/usr/bin/chromium"
FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync"]
WAITING = "Finishing sign-in…"

pytestmark = pytest.mark.skipif(not os.path.exists(CHROMIUM), reason="needs Debian's chromium")


class Chromium:
    """One headless browser; commands go in on its fd 3 and answers come back on its fd 4."""

    def __init__(self, profile_dir):
        to_browser, self._in = os.pipe()
        self._out, from_browser = os.pipe()

        def wire_pipes():
            a, b = os.dup(to_browser), os.dup(from_browser)  # off 3 and 4 before moving onto them
            os.dup2(a, 3)
            os.dup2(b, 4)

        self.proc = subprocess.Popen([CHROMIUM, *FLAGS, f"--user-data-dir={profile_dir}", "--remote-debugging-pipe",
                                      "about:blank"], preexec_fn=wire_pipes, close_fds=False,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(to_browser)
        os.close(from_browser)
        self._buffer = b""
        self._next_id = 0

    def command(self, method, params=None, session=None, timeout=30):
        self._next_id += 1
        message = {"id": self._next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        os.write(self._in, json.dumps(message).encode() + b"\0")
        deadline = time.monotonic() + timeout
        while True:
            while b"\0" not in self._buffer:
                left = deadline - time.monotonic()
                if left <= 0 or not select.select([self._out], [], [], left)[0]:
                    raise TimeoutError(f"no answer to {method}")
                chunk = os.read(self._out, 1 << 16)
                if not chunk:
                    raise RuntimeError("chromium closed its pipe")
                self._buffer += chunk
            raw, _, self._buffer = self._buffer.partition(b"\0")
            answer = json.loads(raw)
            if answer.get("id") == self._next_id:  # events in between are not needed
                if "error" in answer:
                    raise RuntimeError(f"{method}: {answer['error']}")
                return answer["result"]

    def open(self, url, after=None):
        """A new tab at url, or at `after` first and then at url; returns (target, session)."""
        target = self.command("Target.createTarget", {"url": after or url})["targetId"]
        session = self.command("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
        if after:
            # The web UI may move on to a route of its own; only its origin is certain.
            wait_until(lambda: self.evaluate(session, "location.origin === new URL(%s).origin && "
                                             "document.readyState === 'complete'" % json.dumps(after)))
            self.command("Page.navigate", {"url": url}, session)
        return target, session

    def is_open(self, target):
        return any(t["targetId"] == target for t in self.command("Target.getTargets")["targetInfos"])

    def evaluate(self, session, expression):
        result = self.command("Runtime.evaluate", {"expression": expression, "returnByValue": True}, session)
        return result["result"].get("value")

    def close(self):
        try:
            self.command("Browser.close", timeout=10)
            self.proc.wait(timeout=10)
        except (OSError, RuntimeError, TimeoutError, subprocess.TimeoutExpired):
            self.proc.kill()
            self.proc.wait()
        os.close(self._in)
        os.close(self._out)


@pytest.fixture(scope="module")
def browser(tmp_path_factory):
    chromium = Chromium(tmp_path_factory.mktemp("chromium-profile"))
    yield chromium
    chromium.close()


@pytest.fixture
def daemon(tmp_path, console_standin):
    app = tmp_path / "app"
    app.mkdir()
    write_client_yaml(app, jwt_secret=new_secret(), backend_url=console_standin.url)
    with Daemon(app) as d:
        yield d


# What the page shows once it has settled, and what it left behind.
PAGE_STATE = """JSON.stringify({
  heading: document.querySelector("main h1").textContent,
  failed: document.querySelector("main h1").className === "error",
  detail: (document.querySelector("main p") || {}).textContent,
  link: [...document.querySelectorAll("main a")].map(a => [a.getAttribute("href"), a.textContent]),
  elements: [...document.querySelectorAll("main *")].map(e => e.tagName.toLowerCase()),
  token: localStorage.getItem("cvc_token"),
  address: location.href
})"""


def wait_until(check, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = check()
        if value:
            return value
        time.sleep(0.05)
    raise TimeoutError("gave up waiting")


def settle(browser, daemon, address):
    """Opens the address in a tab that already shows the web UI (so the page cannot close the tab
    it did not open) and returns what the page shows once it has settled."""
    _, tab = browser.open(daemon.url + address, after=daemon.url + "/")
    wait_until(lambda: browser.evaluate(
        tab, "!!document.querySelector('#card h1') && document.querySelector('#card h1').textContent !== %s"
        % json.dumps(WAITING)))
    return json.loads(browser.evaluate(tab, PAGE_STATE))


def fresh_state(daemon):
    sign_in_url = daemon.json("GET", "/api/auth/status")[1]["sign_in_url"]
    redirect_uri = parse_qs(urlsplit(sign_in_url).query)["redirect_uri"][0]
    return parse_qs(urlsplit(redirect_uri).query)["state"][0]


def stored_account(daemon):
    return yaml.safe_load((daemon.app_dir / ".client.yaml").read_text()).get("account") or {}


SIGNED_IN = ("You're signed in", "Back to Corvane Auto Backup — you can close this tab.")


@pytest.mark.parametrize("carrier, expires_at, stored", [
    ("#", "0", "1970-01-01T00:00:00.000Z"),
    ("?", "1700000000", "2023-11-14T22:13:20.000Z"),
    ("#", "2031-01-02T03:04:05Z", "2031-01-02T03:04:05Z"),
])
def test_hand_back_completes_sign_in(browser, daemon, console_standin, carrier, expires_at, stored):
    tokens = console_standin.issue_tokens()
    hand_back = urlencode({"access_token": tokens["access_token"], "refresh_token": tokens["refresh_token"],
                           "expires_at": expires_at})
    # The console hands back to the redirect address as given, with the daemon's state in its query.
    started = "?state=" + fresh_state(daemon)
    address = f"/api/auth/callback{started}#{hand_back}" if carrier == "#" else f"/api/auth/callback{started}&{hand_back}"
    state = settle(browser, daemon, address)

    assert (state["heading"], state["detail"], state["failed"]) == (*SIGNED_IN, False)
    assert state["address"] == daemon.url + "/", "the tokens left the address bar"
    assert daemon.json("GET", "/api/me", token=state["token"]) == (
        200, {"email": "demo@corvane.test", "name": "Demo User", "user_id": "u-demo"})
    account = stored_account(daemon)
    assert (account["access_token"], account["refresh_token"], account["expires_at"]) == (
        tokens["access_token"], tokens["refresh_token"], stored)


def test_sign_in_through_the_console_closes_its_tab(browser, daemon, console_standin):
    # The console hands back at once, in the fragment, with the expiry in seconds; the page runs
    # in a tab of its own, which it may close once done.
    console_standin.configure(signin_auto=True)
    _, status = daemon.json("GET", "/api/auth/status")
    target, _ = browser.open(status["sign_in_url"])
    wait_until(lambda: not browser.is_open(target))

    # The web UI finds the local token in the same origin's storage.
    _, ui = browser.open(daemon.url + "/")
    token = wait_until(lambda: browser.evaluate(ui, "localStorage.getItem('cvc_token')"))
    assert daemon.json("GET", "/api/me", token=token)[0] == 200
    expires_at = stored_account(daemon)["expires_at"]
    assert time.strptime(expires_at, "%Y-%m-%dT%H:%M:%S.000Z"), expires_at


MARKUP = '<img src=x onerror="document.title=\'injected\'"><b>bold</b>'


@pytest.mark.parametrize("address, heading, detail", [
    ("/api/auth/callback#" + urlencode({"error": "access_denied", "error_description": MARKUP}),
     "Sign-in failed", MARKUP),
    ("/api/auth/callback?error=" + quote("<i>server_error</i>"), "Sign-in failed", "<i>server_error</i>"),
    ("/api/auth/callback#expires_at=0", "Sign-in did not complete",
     "No session was returned. Please try signing in again."),
    ("/api/auth/callback?state={state}#access_token=cva_unknown&refresh_token=r", "Could not finish signing in",
     "that sign-in was not accepted by Corvane"),
    # A hand-back that this computer did not start (a page elsewhere sending the browser here with
    # tokens of its own) signs nobody in.
    ("/api/auth/callback#access_token=cva_forged&refresh_token=r", "Could not finish signing in",
     "this sign-in was not started on this computer"),
])
def test_failures_are_shown_as_text(browser, daemon, address, heading, detail):
    state = settle(browser, daemon, address.replace("{state}", fresh_state(daemon)))
    assert (state["heading"], state["detail"], state["failed"]) == (heading, detail, True)
    assert state["elements"] == ["h1", "p", "a"], "nothing from the address became markup"
    assert state["link"] == [["/", "Back to Corvane Auto Backup"]]
    assert state["token"] is None
    assert state["address"] == daemon.url + "/"
    assert daemon.json("GET", "/api/auth/status")[1]["signed_in"] is False


def test_callback_page_headers(daemon):
    status, headers, body = daemon.request("GET", "/api/auth/callback")
    assert status == 200
    assert headers["Content-Type"] == "text/html; charset=utf-8"
    assert headers["Cache-Control"] == "no-store"
    assert "<title>Signing in — Corvane Auto Backup</title>" in body.decode()
    assert "src=" not in body.decode() and "href=" not in body.decode(), "no outside resources"
