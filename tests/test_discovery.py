"""LAN discovery against a real avahi-daemon, through the discover_probe helper (one Discover run,
printed as JSON, with the browser's events on standard error as they happen). On loopback the
services come from avahi-publish; across the test namespace the LAN server stand-in announces
itself at 10.254.0.2. avahi-daemon runs only through its fixture (lo or cvlan0), and the only
address spoken to is the namespace's own."""

import json
import os
import subprocess
import sys
import urllib.request
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "testing"))
sys.path.insert(0, str(REPO / "testing" / "lan-server"))

import lan_server  # noqa: E402
from fixtures import avahi, netns, procs  # noqa: E402
from fixtures.daemon import BUILD_DIR  # noqa: E402

PROBE = BUILD_DIR / "src" / "discovery" / "discover_probe"

needs_root = pytest.mark.skipif(os.geteuid() != 0, reason="avahi-daemon and the test namespace need root")


@pytest.fixture(scope="module", autouse=True)
def probe_built():
    if not PROBE.exists():
        pytest.fail(f"discover_probe not built: {PROBE}")


class Probe:
    """One discover_probe run. Events can be awaited while it browses; stop() cancels the browse
    the way a caller does and returns the parsed result, result() lets it run its time out."""

    def __init__(self, seconds):
        self.proc = subprocess.Popen([str(PROBE), str(seconds)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.events = procs.OutputWatcher(self.proc.stderr)

    def wait_for(self, pattern, timeout=30):
        return self.events.wait_for(pattern, timeout, "discover_probe")

    def stop(self):
        self.proc.stdin.write(b"stop\n")
        self.proc.stdin.close()
        return self.result()

    def result(self, timeout=60):
        out = self.proc.stdout.read()
        assert self.proc.wait(timeout) == 0, self.events._lines
        return json.loads(out)

    def kill(self):
        procs.stop_process(self.proc)


@pytest.fixture
def probes():
    started = []

    def start(seconds):
        started.append(Probe(seconds))
        return started[-1]

    yield start
    for p in started:
        p.kill()


def own_host_name(instance):
    """The host name avahi-daemon gives the services this machine publishes."""
    return next(s["host"] for s in avahi.browse() if s["name"] == instance)


@needs_root
def test_loopback_announcements_with_their_txt_and_without_the_withdrawn(probes):
    with avahi.AvahiDaemon("lo"), \
            avahi.Announcement("alpha inst", 8081, {"name": "Alpha Backup", "version": "2.5.1",
                                                    "device_id": "dev-a", "extra": "x"}) as alpha, \
            avahi.Announcement("bare inst", 8082, {"device_id": "dev-b"}) as bare, \
            avahi.Announcement("leaving inst", 8083, {"name": "Leaving", "device_id": "dev-c"}) as leaving:
        probe = probes(120)
        # Loopback is the only address there is, so the address rule has something to refuse.
        for a in (alpha, bare, leaving):
            probe.wait_for(rf"^added {a.name} .*\b127\.0\.0\.1\b")
        leaving.stop()
        probe.wait_for(rf"^removed {leaving.name}$")
        cancelled = probe.stop()

        # Left to run its default time (a duration of 0), a browse ends by itself.
        timed_out = probes(0).result()
        host = own_host_name(alpha.name)

    expected = [
        {"name": "Alpha Backup", "host": host, "ip": "", "port": 8081, "version": "2.5.1", "device_id": "dev-a"},
        {"name": bare.name, "host": host, "ip": "", "port": 8082, "version": "", "device_id": "dev-b"},
    ]
    assert cancelled["servers"] == expected
    assert timed_out["servers"] == expected


def test_fails_at_once_without_avahi_daemon():
    # The fixture's lock keeps other test runs from starting a daemon meanwhile.
    lock = procs.FileLock(avahi.LOCK_PATH)
    try:
        lock.acquire()
    except PermissionError:
        pytest.skip("the avahi fixture's lock belongs to another user")
    try:
        if avahi.avahi_state() is not None:
            pytest.skip("an avahi-daemon is running on this machine")
        # Far longer than the guard: a browse that waited for its time would not end in it.
        done = subprocess.run([str(PROBE), "3600"], capture_output=True, text=True, timeout=60)
    finally:
        lock.release()

    assert done.returncode == 1
    assert done.stdout == ""
    assert done.stderr.startswith("discover: "), done.stderr


@needs_root
def test_namespace_server_found_on_the_shared_subnet_and_answering(tmp_path, probes):
    reason = netns.unavailable_reason()
    if reason:
        pytest.skip(reason)
    with netns.LanNamespace() as ns, avahi.AvahiDaemon(ns.host_if):
        args = ["--host", ns.ns_addr, "--data", str(tmp_path / "data"), "--tokens", "tok-ann=ann",
                "--name", "LAN Box", "--instance", "lan box inst", "--version", "3.1.0",
                "--device-id", "dev-lan", "--announce", "--announce-address", ns.ns_addr]
        with lan_server.LanServerProcess(args, prefix=ns.command([]),
                                         log_path=tmp_path / "standin.log") as standin:
            probe = probes(120)
            probe.wait_for(r"^added lan box inst .*\b10\.254\.0\.2\b")
            found = probe.stop()

            assert f"{ns.host_addr}/30" in found["networks"]
            assert found["servers"] == [{"name": "LAN Box", "host": "lan-dev-lan.local", "ip": ns.ns_addr,
                                         "port": standin.info["port"], "version": "3.1.0",
                                         "device_id": "dev-lan"}]
            server = found["servers"][0]
            # Only the namespace's own address is ever contacted.
            assert server["ip"] == ns.ns_addr
            opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
            url = f"http://{server['ip']}:{server['port']}/api/sync/volumes?access_token=tok-ann"
            with opener.open(url, timeout=15) as resp:
                assert resp.status == 200
                assert json.loads(resp.read())["volumes"]
