#!/usr/bin/env python3
"""One LAN backup pass through the daemon against a direct rclone copy of the same tree (2,000
small files and one 50 MB file) to the LAN server stand-in on loopback, with the same arguments.
Prints both times and the ratio (goal: at most 1.03) of each round and their medians.
Usage: bench/copy_bench.py [rounds] (default 3; the default build must exist)."""

import ctypes
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import json
import urllib.request

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path[:0] = [str(ROOT / "testing"), str(ROOT / "testing" / "console"), str(ROOT / "testing" / "lan-server")]
import lan_server  # noqa: E402
from console import ConsoleStandIn  # noqa: E402
from fixtures.daemon import Daemon, make_token, write_client_yaml  # noqa: E402
from results import emit, figure  # noqa: E402

ROUNDS = int(sys.argv[1]) if len(sys.argv) > 1 else 3
GOAL_RATIO = 1.03
# What the daemon gives the copy tool after the source and destination.
COPY_ARGS = ["--config", "", "--create-empty-src-dirs", "--use-json-log", "--stats-log-level", "NOTICE", "--stats", "1s"]


def make_tree(root):
    for i in range(2000):
        d = root / f"d{i // 100:02d}"
        d.mkdir(parents=True, exist_ok=True)
        (d / f"f{i:04d}.txt").write_bytes(os.urandom(512))
    (root / "big.bin").write_bytes(os.urandom(50 * 1024 * 1024))


class RecordWatch:
    """Wakes when a file of a directory is written or renamed into place (inotify), so that
    waiting for the end of a pass costs no CPU: polling the API every few milliseconds would take
    a share of the two cores from the copy it measures."""

    IN_CLOSE_WRITE, IN_MOVED_TO = 0x8, 0x80

    def __init__(self, directory):
        libc = ctypes.CDLL(None, use_errno=True)
        self.fd = libc.inotify_init1(os.O_CLOEXEC)
        if self.fd < 0 or libc.inotify_add_watch(self.fd, os.fsencode(directory),
                                                 self.IN_CLOSE_WRITE | self.IN_MOVED_TO) < 0:
            raise OSError(ctypes.get_errno(), "inotify")

    def wait(self):
        os.read(self.fd, 65536)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        os.close(self.fd)


def daemon_pass(d, token, src, dest_path):
    """Seconds from setting a new folder's destination to its record saying the pass ended
    (the record is what the API answers from, written once the copy tool has exited)."""
    # A new folder gets a new loop, whose first pass starts at once (a running loop would pick a
    # changed destination up only after its wait).
    _, folder = d.json("POST", "/api/folders", {"path": str(src)}, token=token)
    folder_id = folder["id"]
    records = d.app_dir / "synced-folders.json"
    with RecordWatch(d.app_dir) as watch:
        t0 = time.monotonic()
        d.json("PUT", f"/api/folders/{folder_id}/destination",
               {"dest_device_id": "dev-alpha", "dest_source": "backups", "dest_path": dest_path}, token=token)
        while True:
            f = next(f for f in json.loads(records.read_text()) if f["id"] == folder_id)
            if f["status"] in ("synced", "error") and f.get("last_sync_at") and f.get("dest_path") == dest_path:
                elapsed = time.monotonic() - t0
                break
            watch.wait()
    _, body = d.json("GET", "/api/folders", token=token)
    if body["folders"][0]["status"] != "synced":
        raise SystemExit(f"pass failed: {body['folders'][0].get('last_error')}")
    d.json("DELETE", f"/api/folders/{folder_id}", token=token)
    return elapsed


def direct_copy(lan_url, access_token, src, dest_path):
    t0 = time.monotonic()
    req = urllib.request.Request(lan_url + "/api/sync/authorize", method="POST",
                                 data=json.dumps({"access_token": access_token, "source": "backups"}).encode(),
                                 headers={"Content-Type": "application/json"})
    cred = json.load(urllib.request.urlopen(req))
    env = dict(os.environ)
    env["RCLONE_SFTP_PASS"] = subprocess.run(["rclone", "obscure", "-"], input=cred["password"], text=True,
                                             capture_output=True, check=True).stdout.strip()
    q = lambda v: '"' + str(v).replace('"', '""') + '"'  # noqa: E731
    dest = f":sftp,host={q('127.0.0.1')},port={q(cred['port'])},user={q(cred['username'])}:{dest_path}/{src.name}"
    subprocess.run(["rclone", "copy", str(src), dest, *COPY_ARGS], env=env, check=True, capture_output=True)
    return time.monotonic() - t0


def main():
    with tempfile.TemporaryDirectory() as tmp, ConsoleStandIn("127.0.0.1", 0) as console:
        tmp = pathlib.Path(tmp)
        src = tmp / "tree"
        make_tree(src)
        tokens = console.issue_tokens(user_id="u-demo")
        app = tmp / "app"
        app.mkdir()
        write_client_yaml(app, jwt_secret="bench", backend_url=console.url,
                          account={"user_id": "u-demo", "access_token": tokens["access_token"],
                                   "refresh_token": tokens["refresh_token"]})
        (app / "rclone").symlink_to(shutil.which("rclone"))
        with lan_server.LanServer(tmp / "lan", console_url=console.url, device_id="dev-alpha",
                                  volumes=[{"name": "backups", "shared": True}]) as lan, Daemon(app) as d:
            token = make_token("bench", {"sub": "u-demo"})
            d.json("POST", "/api/connect", {"device_id": "dev-alpha", "name": "n", "host": "127.0.0.1",
                                            "port": lan.port}, token=token)
            rounds = []
            for i in range(ROUNDS):
                a = daemon_pass(d, token, src, f"/daemon{i}")
                b = direct_copy(lan.url, tokens["access_token"], src, f"/direct{i}")
                rounds.append((a, b))
    for a, b in rounds:
        print(f"daemon pass {a:7.2f} s   direct rclone copy {b:7.2f} s   ratio {a / b:5.3f}")
    a = statistics.median(r[0] for r in rounds)
    b = statistics.median(r[1] for r in rounds)
    print(f"median      {a:7.2f} s                      {b:7.2f} s   ratio {a / b:5.3f} (goal <= {GOAL_RATIO})")
    emit("copy", [figure(f"LAN pass, median of {ROUNDS}", a, "s", "direct rclone copy", b, ("ratio", "<=", GOAL_RATIO))])


if __name__ == "__main__":
    main()
