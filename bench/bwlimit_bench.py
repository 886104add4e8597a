#!/usr/bin/env python3
"""A LAN backup pass of 20 MiB through the daemon with the bandwidth limit set to "2M" (2 MiB/s),
to the LAN server stand-in on loopback with the real rclone, against the same pass without a
limit. With the limit the pass should take about 10 s, and never under 8 s; the script prints
both times and exits 1 when the limited pass was under 8 s.
Usage: bench/bwlimit_bench.py (the default build must exist, or CVB_BUILD_DIR name another)."""

import os
import pathlib
import shutil
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path[:0] = [str(ROOT / "testing"), str(ROOT / "testing" / "console"), str(ROOT / "testing" / "lan-server")]
import lan_server  # noqa: E402
from console import ConsoleStandIn  # noqa: E402
from fixtures.daemon import Daemon, make_token, write_client_yaml  # noqa: E402
from results import emit, figure  # noqa: E402

SIZE = 20 * 1024 * 1024
LIMIT = "2M"


def timed_pass(d, token, src, dest_path):
    """Seconds from setting a new folder's destination (its loop starts a pass at once) to synced."""
    _, folder = d.json("POST", "/api/folders", {"path": str(src)}, token=token)
    t0 = time.monotonic()
    d.json("PUT", f"/api/folders/{folder['id']}/destination",
           {"dest_device_id": "dev-alpha", "dest_source": "backups", "dest_path": dest_path}, token=token)
    while True:
        _, body = d.json("GET", "/api/folders", token=token)
        f = next(f for f in body["folders"] if f["id"] == folder["id"])
        if f["status"] == "error":
            raise SystemExit(f"pass failed: {f['last_error']}")
        if f["status"] == "synced":
            elapsed = time.monotonic() - t0
            d.json("DELETE", f"/api/folders/{folder['id']}", token=token)
            if f["bytes_synced"] != SIZE:
                raise SystemExit(f"copied {f['bytes_synced']} bytes, not {SIZE}")
            return elapsed
        time.sleep(0.02)


def main():
    with tempfile.TemporaryDirectory() as tmp, ConsoleStandIn("127.0.0.1", 0) as console:
        tmp = pathlib.Path(tmp)
        src = tmp / "tree"
        src.mkdir()
        for i in range(4):
            (src / f"part{i}.bin").write_bytes(os.urandom(SIZE // 4))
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
            free = timed_pass(d, token, src, "/free")
            status, _ = d.json("PUT", "/api/settings/bandwidth", {"lan_bandwidth_limit": LIMIT}, token=token)
            if status != 200:
                raise SystemExit(f"setting the limit answered {status}")
            limited = timed_pass(d, token, src, "/limited")
    print(f"20 MiB pass without a limit  {free:6.2f} s")
    print(f"20 MiB pass at {LIMIT:<13} {limited:6.2f} s   (expected about 10 s, never under 8 s)")
    emit("bwlimit", [figure(f"20 MiB pass at {LIMIT}", limited, "s", "without a limit", free, ("value", ">=", 8))])
    if limited < 8:
        print("the limit did not hold")
        sys.exit(1)


if __name__ == "__main__":
    main()
