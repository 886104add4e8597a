#!/usr/bin/env python3
"""Serving speed on loopback: the same ~100 KB UI asset from the daemon and from nginx, and the
protected GET /api/version with a valid token, each loaded with wrk. Prints requests per second
and the ratios to nginx. Usage: bench/http_bench.py [seconds] (the default build must exist)."""

import pathlib
import re
import shutil
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "testing"))
from fixtures.daemon import BUILD_DIR, Daemon, free_port, make_token, write_client_yaml  # noqa: E402

SECONDS = int(sys.argv[1]) if len(sys.argv) > 1 else 5
THREADS, CONNECTIONS = 2, 32


def wrk(url, token=None):
    cmd = ["wrk", "-t", str(THREADS), "-c", str(CONNECTIONS), "-d", f"{SECONDS}s", url]
    if token:
        cmd[1:1] = ["-H", f"Authorization: Bearer {token}"]
    out = subprocess.run(cmd, capture_output=True, text=True, check=True).stdout
    if "Non-2xx" in out:
        raise SystemExit(f"wrk saw error answers from {url}:\n{out}")
    return float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))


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
        try:
            with Daemon(app) as d:
                token = make_token("bench", {"sub": "u"})
                subprocess.run(["curl", "-sf", "-o", "/dev/null", f"http://127.0.0.1:{nginx_port}/{rel}"], check=True)
                n = wrk(f"http://127.0.0.1:{nginx_port}/{rel}")
                a = wrk(f"{d.url}/{rel}")
                v = wrk(f"{d.url}/api/version", token)
        finally:
            nginx.terminate()
            nginx.wait()
    print(f"asset /{rel} ({asset.stat().st_size} bytes), wrk -t{THREADS} -c{CONNECTIONS} -d{SECONDS}s")
    print(f"nginx         asset        {n:10.0f} req/s")
    print(f"daemon        asset        {a:10.0f} req/s   {a / n:5.2f} x nginx")
    print(f"daemon        /api/version {v:10.0f} req/s   {v / n:5.2f} x nginx asset")


if __name__ == "__main__":
    main()
