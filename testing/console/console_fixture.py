"""Shared test helpers for the console stand-in: a pytest fixture, the stand-in as a separate
process, and a small HTTP client that never follows redirects and only talks to loopback."""

import contextlib
import http.client
import ipaddress
import json
import os
import subprocess
import sys
import tempfile
from urllib.parse import urlencode, urlsplit

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
if HERE not in sys.path:
    sys.path.insert(0, HERE)

from console import ConsoleStandIn  # noqa: E402


@pytest.fixture
def console_standin():
    """A fresh stand-in with the demo data, running in this process."""
    with ConsoleStandIn() as standin:
        yield standin


@contextlib.contextmanager
def console_process(*args, state=None):
    """Run console.py as its own program; yields (process, base url)."""
    extra = list(args)
    with tempfile.TemporaryDirectory() as tmp:
        if state is not None:
            path = os.path.join(tmp, "state.json")
            with open(path, "w", encoding="utf-8") as f:
                json.dump(state, f)
            extra += ["--state", path]
        proc = subprocess.Popen([sys.executable, os.path.join(HERE, "console.py"), *extra],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            url = proc.stdout.readline().strip()
            yield proc, url
        finally:
            proc.terminate()
            proc.wait(timeout=10)
            proc.stdout.close()
            proc.stderr.close()


class Answer:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers
        self.body = body

    def json(self):
        return json.loads(self.body)


def call(base_url, method, path, body=None, token=None, form=None, headers=None, timeout=10):
    """One HTTP request to a loopback address. body is sent as JSON, form as a url-encoded form."""
    parts = urlsplit(base_url)
    if not ipaddress.ip_address(parts.hostname).is_loopback:
        raise ValueError("tests only talk to loopback addresses")
    sent_headers = dict(headers or {})
    data = None
    if token is not None:
        sent_headers["Authorization"] = "Bearer " + token
    if body is not None:
        data = json.dumps(body).encode()
        sent_headers["Content-Type"] = "application/json"
    elif form is not None:
        data = urlencode(form).encode()
        sent_headers["Content-Type"] = "application/x-www-form-urlencoded"
    conn = http.client.HTTPConnection(parts.hostname, parts.port, timeout=timeout)
    try:
        conn.request(method, path, body=data, headers=sent_headers)
        response = conn.getresponse()
        return Answer(response.status, response.headers, response.read())
    finally:
        conn.close()
