#!/usr/bin/env python3
"""Web UI weight and speed: the gzip size of the built JavaScript and CSS, and the time from
navigation to the overview being shown in headless Chromium against a local daemon that is
signed in (with the console stand-in behind it), each run in a fresh browser profile with the
welcome slides done. Goals: under 150 KiB of gzip JavaScript and a median under 300 ms.
Usage: bench/web_bench.py [runs] (default 5; the default build must exist)."""

import gzip
import pathlib
import statistics
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "testing"))
sys.path.insert(0, str(ROOT / "testing" / "console"))
sys.path.insert(0, str(ROOT / "web" / "e2e"))
from console import ConsoleStandIn  # noqa: E402
from driver import BrowserRoutines  # noqa: E402
from fixtures.daemon import BUILD_DIR, Daemon, new_secret, write_client_yaml  # noqa: E402

RUNS = int(sys.argv[1]) if len(sys.argv) > 1 else 5
GOAL_JS_GZIP = 150 * 1024
GOAL_OVERVIEW_MS = 300


def verdict(ok):
    return "meets the goal" if ok else "MISSES the goal"


def bundle_sizes():
    assets = BUILD_DIR / "web-dist" / "assets"
    for kind, goal in ((".js", GOAL_JS_GZIP), (".css", None)):
        files = sorted(assets.glob("*" + kind))
        if not files:
            raise SystemExit(f"no {kind} files in {assets}: build first")
        raw = sum(p.stat().st_size for p in files)
        packed = sum(len(gzip.compress(p.read_bytes(), compresslevel=9)) for p in files)
        names = ", ".join(p.name for p in files)
        line = f"{kind[1:].upper():4} {packed / 1024:7.1f} KiB gzip ({raw / 1024:.1f} KiB raw) in {names}"
        print(line + (f" — goal < {goal // 1024} KiB: {verdict(packed < goal)}" if goal else ""))


def report_overview_times():
    with ConsoleStandIn() as console, tempfile.TemporaryDirectory() as tmp:
        user = console.issue_tokens()
        app = pathlib.Path(tmp)
        write_client_yaml(app, jwt_secret=new_secret(), backend_url=console.url, account={
            key: user[key] for key in ("user_id", "email", "name", "access_token", "refresh_token", "expires_at")})
        with Daemon(app) as daemon, BrowserRoutines(pathlib.Path(__file__).with_name("web_bench.mjs")) as browser:
            _, session = daemon.json("POST", "/api/auth/session", body={})
            for label, encodings in (("as Chromium asks (gzip, deflate, br, zstd)", None),
                                     ("with the browser offering gzip only", "gzip")):
                times = browser.run("openOverview", timeout=60 + 30 * RUNS, daemon=daemon.url,
                                    token=session["token"], name=user["name"], runs=RUNS, acceptEncoding=encodings)
                median = statistics.median(times)
                print(f"  {label}: {' '.join(f'{t:.0f}' for t in times)} ms; median {median:.0f} ms"
                      f" — goal < {GOAL_OVERVIEW_MS} ms: {verdict(median < GOAL_OVERVIEW_MS)}")


def main():
    print(f"web UI bundle ({BUILD_DIR / 'web-dist' / 'assets'}):")
    bundle_sizes()
    print(f"navigation to overview shown, fresh signed-in profile each run, {RUNS} runs:")
    report_overview_times()


if __name__ == "__main__":
    main()
