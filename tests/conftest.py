import pathlib
import shutil
import sys
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "testing"))
sys.path.insert(0, str(ROOT / "testing" / "console"))

from console import ConsoleStandIn  # noqa: E402
from fixtures.daemon import BINARY, Daemon, free_port, make_token, new_secret, write_client_yaml  # noqa: E402


@pytest.fixture
def app_dir(tmp_path):
    """An install directory whose .client.yaml points the console at a closed loopback port."""
    d = tmp_path / "app"
    d.mkdir()
    write_client_yaml(d, jwt_secret=new_secret(), backend_url=f"http://127.0.0.1:{free_port()}")
    return d


@pytest.fixture
def signed_in_dir(tmp_path):
    d = tmp_path / "app"
    d.mkdir()
    write_client_yaml(d, jwt_secret="s3cret", backend_url=f"http://127.0.0.1:{free_port()}",
                      account={"user_id": "u-1", "email": "a@example.com", "access_token": "cloud-access",
                               "refresh_token": "cloud-refresh"})
    return d


@pytest.fixture
def daemon(signed_in_dir):
    with Daemon(signed_in_dir) as d:
        d.token = make_token("s3cret", {"sub": "u-1", "exp": 4102444800})
        yield d


@pytest.fixture
def console():
    """The console stand-in on loopback with its demo data (a module may define its own)."""
    with ConsoleStandIn("127.0.0.1", 0) as c:
        yield c


@pytest.fixture(scope="session", autouse=True)
def built_binary():
    if not BINARY.exists():
        pytest.exit(f"daemon binary not built: {BINARY}", returncode=2)


@pytest.fixture
def artifacts(request):
    """An empty folder for what a test leaves for a person to look at (screenshots):
    tests/artifacts/<module without test_>/<test>."""
    path = ROOT / "tests" / "artifacts" / request.module.__name__.removeprefix("test_") / request.node.name
    shutil.rmtree(path, ignore_errors=True)
    return str(path)


def wait_until(check, timeout=30, every=0.2):
    """Calls check until it gives a true value, which is returned; after `timeout` seconds the
    last (false) value is."""
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(every)
