#!/usr/bin/env python3
"""Web UI weight and speed: the gzip size of the built JavaScript and CSS, and the time from
navigation until a screen is shown in headless Chromium against a local daemon that is signed in
(with the console stand-in behind it), each run in a fresh browser profile with the welcome slides
done: the overview, and the "Backup via LAN" screen listing 20 folders. Goals: under 150 KiB of
gzip JavaScript and a median under 300 ms.
Usage: bench/web_bench.py [runs] (default 5; the build in CVB_BUILD_DIR, else the default one)."""

import datetime
import gzip
import json
import pathlib
import statistics
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "testing"))
sys.path.insert(0, str(ROOT / "testing" / "console"))
sys.path.insert(0, str(ROOT / "web" / "e2e"))
from console import ConsoleStandIn  # noqa: E402
from driver import BrowserRoutines  # noqa: E402
from fixtures.daemon import BUILD_DIR, Daemon, free_port, make_token, new_secret, write_client_yaml  # noqa: E402
from results import emit, figure  # noqa: E402

RUNS = int(sys.argv[1]) if len(sys.argv) > 1 else 5
GOAL_JS_GZIP = 150 * 1024
GOAL_SCREEN_MS = 300
FOLDERS = 20


def verdict(ok):
    return "meets the goal" if ok else "MISSES the goal"


def bundle_sizes():
    """Prints the sizes; returns them as figures."""
    assets = BUILD_DIR / "web-dist" / "assets"
    figures = []
    for kind, goal in ((".js", GOAL_JS_GZIP), (".css", None)):
        files = sorted(assets.glob("*" + kind))
        if not files:
            raise SystemExit(f"no {kind} files in {assets}: build first")
        raw = sum(p.stat().st_size for p in files)
        packed = sum(len(gzip.compress(p.read_bytes(), compresslevel=9)) for p in files)
        names = ", ".join(p.name for p in files)
        line = f"{kind[1:].upper():4} {packed / 1024:7.1f} KiB gzip ({raw / 1024:.1f} KiB raw) in {names}"
        print(line + (f" — goal < {goal // 1024} KiB: {verdict(packed < goal)}" if goal else ""))
        figures.append(figure(f"{kind[1:].upper()} gzip", packed / 1024, "KiB",
                              goal=("value", "<", goal / 1024) if goal else None))
    return figures


def write_lan_records(app):
    """A connected server (at a closed loopback port) and FOLDERS folders copied to it."""
    now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    (app / "connected-servers.json").write_text(json.dumps([{
        "device_id": "dev-bench", "name": "Bench NAS", "host": "127.0.0.1", "port": free_port(),
        "connected_at": now}], indent=2))
    folders = [{"id": f"{i:016x}", "path": f"/home/bench/Folder {i:02d}", "label": f"Folder {i:02d}",
                "added_at": now, "dest_device_id": "dev-bench", "dest_source": "backups",
                "dest_path": f"pc/Folder {i:02d}", "status": "synced", "last_sync_at": now, "bytes_synced": 4096}
               for i in range(FOLDERS)]
    (app / "synced-folders.json").write_text(json.dumps(folders, indent=2))


def settled(daemon, token, timeout=15):
    """Waits until no folder loop is in the middle of a pass, so that they do not share the CPU
    with the measurement (each one fails at once against the closed port, then waits a minute)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        _, body = daemon.json("GET", "/api/folders", token=token)
        if all(f["status"] != "syncing" for f in body["folders"]):
            return
        time.sleep(0.2)


def report(label, times):
    median = statistics.median(times)
    print(f"  {label}: {' '.join(f'{t:.0f}' for t in times)} ms; median {median:.0f} ms"
          f" — goal < {GOAL_SCREEN_MS} ms: {verdict(median < GOAL_SCREEN_MS)}")
    return figure(f"{label}, median of {len(times)}", median, "ms", goal=("value", "<", GOAL_SCREEN_MS))


def report_screen_times():
    with ConsoleStandIn() as console, tempfile.TemporaryDirectory() as tmp:
        user = console.issue_tokens()
        app = pathlib.Path(tmp)
        secret = new_secret()
        write_client_yaml(app, jwt_secret=secret, backend_url=console.url, account={
            key: user[key] for key in ("user_id", "email", "name", "access_token", "refresh_token", "expires_at")})
        write_lan_records(app)
        with Daemon(app) as daemon, BrowserRoutines(pathlib.Path(__file__).with_name("web_bench.mjs")) as browser:
            settled(daemon, make_token(secret, {"sub": user["user_id"]}))
            _, session = daemon.json("POST", "/api/auth/session", body={})
            common = {"timeout": 60 + 30 * RUNS, "daemon": daemon.url, "token": session["token"], "runs": RUNS}
            return [report("overview", browser.run("openScreen", path="/", heading=f"Hi, {user['name']}", **common)),
                    report(f"Backup via LAN with {FOLDERS} folders",
                           browser.run("openScreen", path="/folders", heading="Backup via LAN",
                                       list="Synced folders", rows=FOLDERS, **common))]


def main():
    print(f"web UI bundle ({BUILD_DIR / 'web-dist' / 'assets'}):")
    figures = bundle_sizes()
    print(f"navigation until the screen is shown, fresh signed-in profile each run, {RUNS} runs:")
    figures += report_screen_times()
    emit("web", figures)


if __name__ == "__main__":
    main()
