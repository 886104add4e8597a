#!/usr/bin/env python3
"""One LAN backup pass through the daemon against a direct rclone copy of the same tree (2,000
small files and one 50 MB file) to the LAN server stand-in on loopback, with the same arguments.
Prints both times and the ratio. Usage: bench/copy_bench.py (the default build must exist)."""

import os
import pathlib
import shutil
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


def make_tree(root):
    for i in range(2000):
        d = root / f"d{i // 100:02d}"
        d.mkdir(parents=True, exist_ok=True)
        (d / f"f{i:04d}.txt").write_bytes(os.urandom(512))
    (root / "big.bin").write_bytes(os.urandom(50 * 1024 * 1024))


def daemon_pass(d, token, src, dest_path):
    # A new folder gets a new loop, whose first pass starts at once (a running loop would pick a
    # changed destination up only after its wait).
    _, folder = d.json("POST", "/api/folders", {"path": str(src)}, token=token)
    folder_id = folder["id"]
    t0 = time.monotonic()
    d.json("PUT", f"/api/folders/{folder_id}/destination",
           {"dest_device_id": "dev-alpha", "dest_source": "backups", "dest_path": dest_path}, token=token)
    while True:
        _, body = d.json("GET", "/api/folders", token=token)
        f = body["folders"][0]
        if f["status"] in ("synced", "error") and f.get("last_sync_at") and f.get("dest_path") == dest_path:
            if f["status"] == "error":
                raise SystemExit(f"pass failed: {f['last_error']}")
            elapsed = time.monotonic() - t0
            d.json("DELETE", f"/api/folders/{folder_id}", token=token)
            return elapsed
        time.sleep(0.01)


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
    subprocess.run(["rclone", "copy", str(src), dest, "--create-empty-src-dirs", "--use-json-log",
                    "--stats-log-level", "NOTICE"], env=env, check=True, capture_output=True)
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
            for i in range(3):
                a = daemon_pass(d, token, src, f"/daemon{i}")
                b = direct_copy(lan.url, tokens["access_token"], src, f"/direct{i}")
                rounds.append((a, b))
    for a, b in rounds:
        print(f"daemon pass {a:7.2f} s   direct rclone copy {b:7.2f} s   ratio {a / b:5.3f}")
    a = sorted(r[0] for r in rounds)[1]
    b = sorted(r[1] for r in rounds)[1]
    print(f"median      {a:7.2f} s                      {b:7.2f} s   ratio {a / b:5.3f}")


if __name__ == "__main__":
    main()
