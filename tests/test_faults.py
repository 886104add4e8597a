"""Fault runs: the console, the LAN servers, rclone and Syncthing fail, hang, crawl (one byte a
second), talk garbage or refuse connections while the LAN and WAN loops run. In every case the
daemon keeps serving its UI and API (the worst latency is printed, not asserted), its statuses
say what happened, its loops recover when the peer does, and only a real 401 from the console
signs the user out.

CVB_FAULTS=all runs every mode against the console and Syncthing (scripts/faults); the normal
run takes the ones that differ most in what the daemon sees."""

import concurrent.futures
import json
import os
import pathlib
import shutil
import signal
import sys
import threading
import time
import urllib.error
import urllib.request

import pytest
import yaml

from conftest import wait_until

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "testing" / "lan-server"))

import lan_server  # noqa: E402
from fixtures import faults  # noqa: E402
from fixtures import syncthing as st  # noqa: E402
from fixtures.daemon import Daemon, make_token, write_signed_in_client_yaml  # noqa: E402

FULL = os.environ.get("CVB_FAULTS") == "all"
CONSOLE_MODES = faults.MODES if FULL else ("fail", "hang", "garbage")
SYNCTHING_MODES = faults.MODES if FULL else ("hang", "garbage")
RENEWAL_MODES = faults.MODES if FULL else ("fail", "garbage")
ANSWER_BOUND = 5.0  # seconds; the target is 100 ms, reported, not asserted
FIGURES = []


def figure(text):
    """A measured figure: printed now and again at the end of the run."""
    FIGURES.append(text)
    print("figure: " + text, flush=True)


@pytest.fixture(scope="module", autouse=True)
def report_figures():
    yield
    print("\n".join(["", "fault run figures:", *FIGURES]), flush=True)


class Responsiveness:
    """Asks for the UI (GET /) and a protected route (GET /api/folders) over and over while a
    fault lasts; keeps the worst latency and every answer that failed or took too long."""

    def __init__(self, daemon):
        self.daemon = daemon
        self.worst = 0.0
        self.late = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _ask(self, path, token=None):
        headers = {"Host": f"127.0.0.1:{self.daemon.port}"}
        if token:
            headers["Authorization"] = "Bearer " + token
        started = time.monotonic()
        try:
            with urllib.request.urlopen(urllib.request.Request(self.daemon.url + path, headers=headers),
                                        timeout=ANSWER_BOUND) as r:
                r.read()
                ok = r.status == 200
        except OSError as err:
            ok = False
            path += f" ({err})"
        took = time.monotonic() - started
        self.worst = max(self.worst, took)
        if not ok or took > ANSWER_BOUND:
            self.late.append((path, round(took, 2)))

    def _run(self):
        while not self._stop.wait(0.05):
            self._ask("/")
            self._ask("/api/folders", self.daemon.token)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()

    def check(self, what):
        figure(f"{what}: worst UI/API latency {self.worst * 1000:.0f} ms")
        assert self.late == [], f"{what}: the daemon stopped answering: {self.late}\n{self.daemon.log()}"


def api_call(daemon, method, path, timeout=120):
    """(status, decoded body, seconds taken) of one protected API call."""
    req = urllib.request.Request(daemon.url + path, method=method, headers={
        "Host": f"127.0.0.1:{daemon.port}", "Authorization": "Bearer " + daemon.token})
    started = time.monotonic()
    try:
        with urllib.request.urlopen(req, timeout=timeout) as r:
            status, raw = r.status, r.read()
    except urllib.error.HTTPError as err:
        status, raw = err.code, err.read()
    return status, json.loads(raw), time.monotonic() - started


def in_parallel(daemon, calls):
    """Runs (method, path) API calls at once, as a page that loads several lists does; returns
    their (status, body, seconds) in order."""
    with concurrent.futures.ThreadPoolExecutor(len(calls)) as pool:
        return list(pool.map(lambda c: api_call(daemon, *c), calls))


def signed_in(daemon):
    status, body = daemon.json("GET", "/api/auth/status")
    assert status == 200
    return body["signed_in"]


def stored_session(daemon):
    return yaml.safe_load((daemon.app_dir / ".client.yaml").read_text())["account"]


def folder_of(daemon, folder_id):
    return next(f for f in daemon.call("GET", "/api/folders")[1]["folders"] if f["id"] == folder_id)


def synced_after(daemon, folders, since, timeout):
    """Seconds from `since` until each folder ({name: id}) read "synced"; fails if one never does."""
    times = {}
    deadline = time.monotonic() + timeout
    while len(times) < len(folders) and time.monotonic() < deadline:
        status = {f["id"]: f["status"] for f in daemon.call("GET", "/api/folders")[1]["folders"]}
        for name, folder_id in folders.items():
            if name not in times and status[folder_id] == "synced":
                times[name] = time.monotonic() - since
        time.sleep(0.2)
    assert len(times) == len(folders), f"never synced: {set(folders) - set(times)}\n{daemon.log()}"
    return times


def wait_for_folder(daemon, folder_id, status, timeout):
    found = wait_until(lambda: (lambda f: f if f["status"] == status else None)(folder_of(daemon, folder_id)),
                       timeout=timeout)
    assert found, f"folder never reached {status}: {folder_of(daemon, folder_id)}\n{daemon.log()}"
    return found


# -- fixtures ---------------------------------------------------------------------------------

@pytest.fixture
def syncthing(tmp_path):
    """A sandboxed Syncthing behind a fault proxy on the daemon's fixed REST address."""
    with st.SyncthingSandbox(tmp_path / "st") as sandbox:
        host, port = st.FIXED_REST_ADDRESS.split(":")
        upstream = tuple(sandbox.gui_address.split(":"))
        with faults.FaultProxy((host, int(port)), (upstream[0], int(upstream[1])), lock_path=st.fixed_port_lock()) as proxy:
            sandbox.proxy = proxy
            yield sandbox


@pytest.fixture
def make_daemon(tmp_path, console):
    """Starts the daemon signed in at the console, with an rclone wrapper in its install
    directory and, when given a Syncthing, that Syncthing's key."""
    started = []

    def make(syncthing=None):
        app = tmp_path / "app"
        app.mkdir()
        write_signed_in_client_yaml(app, console, "s3cret")
        if syncthing is not None:
            (app / "syncthing-api.key").write_text(syncthing.api_key + "\n")
        d = Daemon(app, env={"RCLONE_RETRIES": "1", "RCLONE_LOW_LEVEL_RETRIES": "1"})
        d.rclone = faults.ToolWrapper(app / "rclone", shutil.which("rclone"))
        d.start()
        started.append(d)
        d.token = make_token("s3cret", {"sub": "u-demo"})
        d.call = lambda method, path, body=None: d.json(method, path, body=body, token=d.token)
        return d

    yield make
    for d in started:
        d.stop()


def create_wan_backup(daemon, source):
    status, body = daemon.call("POST", "/api/wan/backups", {"server_device_id": "dev-alpha", "org_id": "org-acme",
                                                            "source_path": str(source),
                                                            "volume_path": "/volume1/backups"})
    assert status == 200, body
    return body


def syncthing_has_folder(syncthing, folder_id):
    return syncthing.rest("GET", "/rest/config/folders/" + folder_id)[0] == 200


# -- the console ------------------------------------------------------------------------------

CONSOLE_BOUND = [("GET", "/api/wan/backups"), ("GET", "/api/wan/backups"), ("GET", "/api/wan/servers"),
                 ("GET", "/api/wan/servers"), ("GET", "/api/servers"), ("GET", "/api/wan/volumes?device_id=dev-alpha")]


def test_console_faults_keep_the_session_and_the_loops_recover(tmp_path, console, syncthing, make_daemon):
    daemon = make_daemon(syncthing)
    source = tmp_path / "Documents"
    source.mkdir()
    first = create_wan_backup(daemon, source)
    assert wait_until(lambda: syncthing_has_folder(syncthing, first["syncthing_folder_id"])), daemon.log()
    machine_id = console.state()["machines"][0]["machine_id"]

    # The faults follow one another without a gap; the daemon restarts as the first begins, so
    # that its WAN loop meets them (a loop that went through waits five minutes).
    added = []
    for i, mode in enumerate(CONSOLE_MODES):
        console.fault(mode)
        if i == 0:
            daemon.stop()
            daemon.start()
        with Responsiveness(daemon) as probe:
            answers = in_parallel(daemon, CONSOLE_BOUND)
            # Meanwhile the console gained a backup for this computer, paired already.
            backup_id = f"bk-during-{mode}"
            console.update_state({"backups": [{"id": backup_id, "machine_id": machine_id, "server_device_id": "dev-alpha",
                                               "source_path": str(source)}]})
            added.append(console.pair_backup(backup_id))
            assert signed_in(daemon), f"a console that {mode}s signed the user out\n{daemon.log()}"
        probe.check(f"console {mode}")
        figure(f"console {mode}: {len(CONSOLE_BOUND)} console-bound API calls at once answered in "
               + ", ".join(f"{a[2]:.1f}" for a in answers) + " s")
        for (method, path), (status, body, _) in zip(CONSOLE_BOUND, answers):
            assert status in (401, 502), (mode, path, status, body)
            if status == 401:
                assert body["error"].startswith("no Corvane account is connected: "), (mode, path, body)
            assert body["error"] != "your session has ended — please sign in again", (mode, path, body)
        assert signed_in(daemon)

    console.fault(None)
    cleared = time.monotonic()
    status, body = daemon.call("GET", "/api/wan/backups")
    assert status == 200 and len(body["backups"]) == 1 + len(added), body
    # The WAN loop retries on its own and configures what the console gained meanwhile.
    assert wait_until(lambda: all(syncthing_has_folder(syncthing, b["syncthing_folder_id"]) for b in added),
                      timeout=60), daemon.log()
    figure(f"console: WAN loop configured the backups added during the faults {time.monotonic() - cleared:.1f} s "
           "after the console came back")
    assert daemon.log().count("info: auth: session renewed") == 0

    # An expired access token whose renewal meets the fault: the session stays, and is renewed
    # once the console answers again. (A console that rotates refresh tokens and whose answer
    # crawls past the time-out has revoked the token the daemon still holds: its next renewal
    # is refused with a real 401, which does end the session. Rotation is off here.)
    console.configure(rotate_refresh_tokens=False)
    for mode in RENEWAL_MODES:
        console.expire(token=stored_session(daemon)["access_token"])
        console.fault(mode, ["/api/client/auth/refresh"])
        status, body, took = api_call(daemon, "GET", "/api/wan/backups")
        console.fault(None)
        figure(f"console {mode} on renewal: answered {status} in {took:.1f} s")
        assert status == 401 and body["error"].startswith("no Corvane account is connected: "), (mode, body)
        assert body["error"] != "no Corvane account is connected: session has ended", (mode, body)
        assert signed_in(daemon), f"a renewal that met a console that {mode}s signed the user out"
        status, body, _ = api_call(daemon, "GET", "/api/wan/backups")
        assert status == 200, (mode, body)
    assert daemon.log().count("info: auth: session renewed") == len(RENEWAL_MODES)

    # A real refusal of both tokens ends the session.
    console.revoke(user_id="u-demo")
    status, body = daemon.call("GET", "/api/wan/backups")
    assert (status, body["error"]) == (401, "no Corvane account is connected: session has ended"), body
    assert not signed_in(daemon)
    assert daemon.wait_for_log("info: auth: session ended, signing out")


# -- the LAN servers and rclone ---------------------------------------------------------------

LAN_EXPECTED = {
    "fail": "server returned HTTP 500",
    "hang": "could not reach the server: ",
    "slow": "could not reach the server: ",
    "garbage": "invalid response from server: ",
    "refuse": "could not reach the server: ",
}


def test_lan_server_and_rclone_faults(tmp_path, console, make_daemon):
    daemon = make_daemon()
    servers = {}
    try:
        for mode in (*faults.MODES, "healthy"):
            server = lan_server.LanServer(tmp_path / f"lan-{mode}", console_url=console.url, device_id=f"dev-{mode}",
                                          name=f"NAS {mode}", volumes=[{"name": "backups", "shared": True}])
            servers[mode] = server.start()
            assert daemon.call("POST", "/api/connect", {"device_id": f"dev-{mode}", "name": f"NAS {mode}",
                                                        "host": "127.0.0.1", "port": server.port}) == (
                200, {"connected": True})

        def add_folder(name, device):
            src = tmp_path / "sources" / name
            src.mkdir(parents=True)
            (src / "file.txt").write_text(f"contents of {name}\n")
            status, folder = daemon.call("POST", "/api/folders", {"path": str(src)})
            assert status == 200, folder
            assert daemon.call("PUT", f"/api/folders/{folder['id']}/destination",
                               {"dest_device_id": device, "dest_source": "backups", "dest_path": "/pc"}) == (
                200, {"ok": True})
            return folder["id"]

        # Each LAN server refuses in its own way from the first pass on; each rclone fault hits
        # one folder bound for the healthy server.
        with Responsiveness(daemon) as probe:
            for mode, server in servers.items():
                if mode != "healthy":
                    server.fault(mode=mode, paths=["/api/sync/*"])
            lan_folders = {mode: add_folder(f"lan-{mode}", f"dev-{mode}") for mode in faults.MODES}
            rclone_modes = ("fail", "hang", "slow", "garbage")
            for mode in rclone_modes:
                daemon.rclone.set(mode, match=f"/sources/rclone-{mode}")
            rclone_folders = {mode: add_folder(f"rclone-{mode}", "dev-healthy") for mode in rclone_modes}
            # The UI lists the servers' volumes meanwhile.
            listings = in_parallel(daemon, [("GET", f"/api/destination/volumes?device_id=dev-{m}") for m in faults.MODES])

            for mode, folder_id in lan_folders.items():
                failed = wait_for_folder(daemon, folder_id, "error", timeout=40)
                assert failed["last_error"].startswith(LAN_EXPECTED[mode]), (mode, failed)
            failed = wait_for_folder(daemon, rclone_folders["fail"], "error", timeout=20)
            assert failed["last_error"].startswith("rclone copy failed: "), failed
            for mode in ("hang", "slow"):
                assert folder_of(daemon, rclone_folders[mode])["status"] == "syncing", mode
            garbage = wait_for_folder(daemon, rclone_folders["garbage"], "synced", timeout=20)
            assert garbage.get("bytes_synced", 0) == 0, garbage  # nothing it wrote counts
            assert signed_in(daemon)

            cleared = time.monotonic()
            for mode, server in servers.items():
                server.fault(mode=None)
            for mode in rclone_modes:
                daemon.rclone.set(None, match=f"/sources/rclone-{mode}")
            # A hang or a crawl under way ends as a normal run; the failed folders retry after
            # their back-off.
            waiting = {"rclone " + m: rclone_folders[m] for m in rclone_modes if m != "garbage"}
            waiting.update({"LAN " + m: f for m, f in lan_folders.items()})
            for what, seconds in synced_after(daemon, waiting, cleared, timeout=100).items():
                figure(f"{what}: folder synced {seconds:.1f} s after the fault ended")
        probe.check("LAN servers and rclone")
        for mode, (status, body, _) in zip(faults.MODES, listings):
            assert status in (500, 502), (mode, status, body)
        for mode, folder_id in lan_folders.items():
            copied = tmp_path / f"lan-{mode}" / "backups" / "pc" / f"lan-{mode}" / "file.txt"
            assert copied.read_text() == f"contents of lan-{mode}\n"
    finally:
        for server in servers.values():
            server.stop()


# -- Syncthing --------------------------------------------------------------------------------

@pytest.mark.parametrize("mode", SYNCTHING_MODES)
def test_syncthing_faults(tmp_path, console, syncthing, make_daemon, mode):
    daemon = make_daemon(syncthing)
    source = tmp_path / "Documents"
    source.mkdir()
    first = create_wan_backup(daemon, source)
    assert wait_until(lambda: syncthing_has_folder(syncthing, first["syncthing_folder_id"])), daemon.log()

    # The fault: Syncthing stopped dead (SIGSTOP), or every REST request answered badly.
    if mode == "hang":
        os.killpg(syncthing.proc.pid, signal.SIGSTOP)
    else:
        syncthing.proxy.switch.set(mode)
    try:
        with Responsiveness(daemon) as probe:
            # A backup created meanwhile is recorded at the console; the loop woken by it cannot
            # read the device ID and retries every 15 seconds.
            second = create_wan_backup(daemon, tmp_path)
            status, listed = daemon.call("GET", "/api/wan/backups")
            assert status == 200 and {b["id"] for b in listed["backups"]} == {first["id"], second["id"]}
            # Long enough for a request to time out (10 s for the device ID).
            time.sleep(12 if mode in ("hang", "slow") else 2)
            if mode != "hang":  # a stopped Syncthing cannot be asked
                assert not syncthing_has_folder(syncthing, second["syncthing_folder_id"])
    finally:
        if mode == "hang":
            os.killpg(syncthing.proc.pid, signal.SIGCONT)
        else:
            syncthing.proxy.switch.set(None)
    probe.check(f"Syncthing {mode}")
    cleared = time.monotonic()
    assert wait_until(lambda: syncthing_has_folder(syncthing, second["syncthing_folder_id"]), timeout=60), daemon.log()
    figure(f"Syncthing {mode}: WAN loop configured the new backup {time.monotonic() - cleared:.1f} s after the fault ended")
    assert signed_in(daemon)
