#!/usr/bin/env python3
"""Serving on loopback, the daemon against nginx in one run: the same ~100 KB UI asset from both,
and a small JSON reply (nginx serving a static JSON file, the daemon its protected /api/version
with a valid token), each loaded with wrk at 32 and 256 connections. Then the daemon's CPU time
while 6 keep-alive connections sit idle, and its RSS and thread count idle and after the load.
Usage: bench/http_bench.py [seconds per wrk run] [idle seconds] (the default build must exist)."""

import os
import pathlib
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "testing"))
from fixtures.daemon import BUILD_DIR, Daemon, free_port, make_token, write_client_yaml  # noqa: E402
from results import emit, figure  # noqa: E402

SECONDS = int(sys.argv[1]) if len(sys.argv) > 1 else 5
IDLE_SECONDS = int(sys.argv[2]) if len(sys.argv) > 2 else 30
THREADS = 2
CONNECTIONS = (32, 256)


def wrk(url, connections, token=None):
    """Requests per second and the number of requests made."""
    cmd = ["wrk", "-t", str(THREADS), "-c", str(connections), "-d", f"{SECONDS}s", url]
    if token:
        cmd[1:1] = ["-H", f"Authorization: Bearer {token}"]
    out = subprocess.run(cmd, capture_output=True, text=True, check=True).stdout
    if "Non-2xx" in out or "Socket errors" in out:
        raise SystemExit(f"wrk saw errors from {url}:\n{out}")
    total = int(re.search(r"(\d+) requests in", out).group(1))
    return float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1)), total


def proc_status(pid):
    """RSS in KiB and the thread count."""
    fields = dict(line.split(":", 1) for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines())
    return int(fields["VmRSS"].split()[0]), int(fields["Threads"])


def cpu_seconds(pid):
    stat = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(stat[11]) + int(stat[12])) / os.sysconf("SC_CLK_TCK")


def idle_cpu(d, token, seconds):
    """CPU seconds the daemon uses while six browser-like keep-alive connections sit idle."""
    socks = []
    for _ in range(6):
        s = socket.create_connection(("127.0.0.1", d.port))
        s.sendall(f"GET /api/version HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {token}\r\n\r\n".encode())
        s.recv(65536)
        socks.append(s)
    before = cpu_seconds(d.proc.pid)
    time.sleep(seconds)
    used = cpu_seconds(d.proc.pid) - before
    for s in socks:
        s.close()
    return used


def main():
    dist = BUILD_DIR / "web-dist"
    files = [p for p in dist.rglob("*") if p.is_file()]
    asset = min(files, key=lambda p: abs(p.stat().st_size - 100_000))
    rel = asset.relative_to(dist).as_posix()
    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        tmp.chmod(0o755)  # nginx workers drop to an unprivileged user
        root = tmp / "www"
        shutil.copytree(dist, root)
        (root / "version.json").write_text('{"app_dir":"/opt/CorvaneAutoBackup","version":"1.0.2"}\n')
        nginx_port = free_port()
        (tmp / "nginx.conf").write_text(f"""
worker_processes auto;
pid {tmp}/nginx.pid;
error_log {tmp}/error.log;
daemon off;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  include /etc/nginx/mime.types;
  client_body_temp_path {tmp}/body;
  server {{ listen 127.0.0.1:{nginx_port}; root {root}; }}
}}
""")
        nginx = subprocess.Popen(["nginx", "-c", str(tmp / "nginx.conf"), "-p", str(tmp)])
        app = tmp / "app"
        app.mkdir()
        write_client_yaml(app, jwt_secret="bench", backend_url=f"http://127.0.0.1:{free_port()}",
                          account={"user_id": "u", "access_token": "a"})
        rows = []
        try:
            with Daemon(app) as d:
                token = make_token("bench", {"sub": "u"})
                nginx_base = f"http://127.0.0.1:{nginx_port}"
                subprocess.run(["curl", "-sf", "-o", "/dev/null", f"{nginx_base}/{rel}"], check=True)
                time.sleep(1)
                rss_idle, threads_idle = proc_status(d.proc.pid)
                cpu_idle = idle_cpu(d, token, IDLE_SECONDS)
                requests = 0
                for c in CONNECTIONS:
                    n, _ = wrk(f"{nginx_base}/{rel}", c)
                    a, k1 = wrk(f"{d.url}/{rel}", c)
                    nj, _ = wrk(f"{nginx_base}/version.json", c)
                    v, k2 = wrk(f"{d.url}/api/version", c, token)
                    requests += k1 + k2
                    rows.append((c, n, a, nj, v))
                time.sleep(2)
                rss_after, threads_after = proc_status(d.proc.pid)
        finally:
            nginx.terminate()
            nginx.wait()
    print(f"asset /{rel} ({asset.stat().st_size} bytes); wrk -t{THREADS} -d{SECONDS}s")
    for c, n, a, nj, v in rows:
        print(f"-c{c:<4} nginx asset      {n:10.0f} req/s")
        print(f"-c{c:<4} daemon asset     {a:10.0f} req/s   {a / n:5.2f} x nginx   (target >= 0.9)")
        print(f"-c{c:<4} nginx JSON file  {nj:10.0f} req/s")
        print(f"-c{c:<4} daemon /api/version {v:7.0f} req/s   {v / nj:5.2f} x nginx   (target >= 0.5)")
    print(f"idle: {cpu_idle:.2f} CPU s over {IDLE_SECONDS} s with 6 keep-alive connections (target 0)")
    print(f"RSS idle {rss_idle} KiB, {threads_idle} threads; after {requests} requests {rss_after} KiB "
          f"({(rss_after - rss_idle) / 1024:+.1f} MiB), {threads_after} threads (target within 1 MB)")

    figures = []
    for c, n, a, nj, v in rows:
        figures += [figure(f"UI asset, {c} connections", a, "req/s", "nginx", n, ("ratio", ">=", 0.9)),
                    figure(f"/api/version, {c} connections", v, "req/s", "nginx JSON file", nj,
                           ("ratio", ">=", 0.5))]
    figures += [figure(f"CPU idle {IDLE_SECONDS} s, 6 keep-alive connections", cpu_idle, "s", goal=("value", "<=", 0)),
                figure("RSS idle", rss_idle / 1024, "MiB"),
                figure(f"RSS growth after {requests} requests", (rss_after - rss_idle) / 1024, "MiB",
                       goal=("value", "<=", 1)),
                figure("threads idle", threads_idle, ""),
                figure("threads after the load", threads_after, "")]
    emit("http", figures)


if __name__ == "__main__":
    main()
