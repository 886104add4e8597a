#!/usr/bin/env python3
"""Load run: wrk at 64 connections on the protected routes (every request with the session token,
the paths taking turns) for SECONDS, while 100 folder loops copy to a LAN server stand-in with the
real rclone. Reports the requests, the errors (non-2xx answers and socket errors, which must be
none), every folder's status right afterwards (synced or syncing, never error), and the daemon's
resident memory, descriptors and threads at rest before the load and again after a short settle.

    python3 testing/load.py [SECONDS] [--folders N] [--connections N]

Exits non-zero on a request error, a folder in error, threads left behind, or descriptors left
behind by the burst and by each of up to four more (a bounded cache stops growing; a leak does not).
"""

import argparse
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from fixtures import procs  # noqa: E402
from fixtures import rig as rigs  # noqa: E402

PATHS = ["/api/folders", "/api/servers", "/api/auth/status", "/api/connections", "/api/me", "/api/version"]
LUA = pathlib.Path(__file__).resolve().parent / "load.lua"
RSS_TARGET_KB = 1024


def wrk_binary():
    found = shutil.which("wrk")
    if not found:
        raise SystemExit("wrk is missing: run scripts/setup")
    return found


def rest_figures(pid):
    """(RSS in KiB, open descriptors, threads) of the process."""
    with open(f"/proc/{pid}/status") as f:
        status = dict(line.split(":", 1) for line in f if ":" in line)
    return int(status["VmRSS"].split()[0]), len(os.listdir(f"/proc/{pid}/fd")), int(status["Threads"])


def descriptors(pid):
    """What each open descriptor of the process is: a path, or a TCP socket's two ends."""
    sockets = {}
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            cols = row.split()
            sockets[cols[9]] = f"tcp {tcp_end(cols[1])} -> {tcp_end(cols[2])}"
    out = {}
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        m = re.fullmatch(r"socket:\[(\d+)\]", target)
        out[int(fd)] = sockets.get(m.group(1), target) if m else target
    return out


def tcp_end(hex_end):
    """The port of an address:port of /proc/net/tcp (enough to tell the peers apart here)."""
    return str(int(hex_end.rsplit(":", 1)[1], 16))


def copying(pid):
    """True while the daemon has a child (a copy) running: its pipe and waiting thread count too."""
    return any(rigs.parent_pid(p) == pid and procs.alive(p) for p in rigs.all_pids())


def figures_at_rest(pid, settle, back_to=None, timeout=90):
    """The figures after `settle` seconds, taken at a moment when no copy runs, and steady
    across two readings a moment apart; with `back_to`, the first such reading whose
    descriptors and threads are back to those figures, if one comes before the time-out."""
    time.sleep(settle)
    deadline = time.monotonic() + timeout
    last = steady = None
    while time.monotonic() < deadline:
        if not copying(pid):
            now = rest_figures(pid)
            if last and now[1:] == last[1:]:
                steady = now
                if back_to is None or (now[1] <= back_to[1] and now[2] <= back_to[2]):
                    return now
            last = now
        else:
            last = None
        time.sleep(0.2)
    return steady or rest_figures(pid)


def parse_wrk(text):
    """requests, non-2xx/3xx answers and socket errors from wrk's summary."""
    requests = int(re.search(r"(\d+) requests in", text).group(1))
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
    sockets = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", text)
    return requests, int(non2xx.group(1)) if non2xx else 0, sum(map(int, sockets.groups())) if sockets else 0


class Load:
    def __init__(self, workdir, seconds, folders=100, connections=64, out=sys.stdout):
        self.workdir = pathlib.Path(workdir)
        self.seconds = seconds
        self.folder_count = folders
        self.connections = connections
        self.out = out
        # A stand-in starts an SFTP server per credential; a few of them share the first burst.
        self.rig = rigs.Rig(self.workdir / "rig", lan_servers=max(1, folders // 25), credential_ttl=60)
        self.report = {}

    def say(self, text):
        print(f"load: {text}", file=self.out, flush=True)

    def set_up_folders(self, d):
        for lan in self.rig.lans:
            status, reply = self.rig.call(d, "POST", "/api/connect", {"device_id": lan.device_id, "name": lan.name,
                                                                      "host": "127.0.0.1", "port": lan.port})
            if status != 200:
                raise RuntimeError(f"connect: {status} {reply}")
        for n in range(self.folder_count):
            lan = self.rig.lans[n % len(self.rig.lans)]
            src = self.workdir / "sources" / f"folder{n:03}"
            src.mkdir(parents=True)
            (src / "a.txt").write_text(f"folder {n}\n")
            status, folder = self.rig.call(d, "POST", "/api/folders", {"path": str(src), "label": ""})
            if status != 200:
                raise RuntimeError(f"add folder: {status} {folder}")
            status, reply = self.rig.call(d, "PUT", f"/api/folders/{folder['id']}/destination",
                                          {"dest_device_id": lan.device_id, "dest_source": "backups",
                                           "dest_path": "/load"})
            if status != 200:
                raise RuntimeError(f"destination: {status} {reply}")
        # A pass that failed in the first burst is retried after its back-off (60 s, then 120 s).
        deadline = time.monotonic() + 300
        while time.monotonic() < deadline:
            statuses = self.statuses(d)
            if all(s == "synced" for s in statuses.values()):
                return
            time.sleep(1)
        raise RuntimeError(f"the folders never all got synced: {sorted(set(statuses.values()))}")

    def statuses(self, d):
        status, reply = self.rig.call(d, "GET", "/api/folders")
        if status != 200:
            raise RuntimeError(f"list folders: {status} {reply}")
        return {f["id"]: f["status"] for f in reply["folders"]}

    def run_wrk(self, d, seconds=None):
        seconds = seconds or self.seconds
        env = dict(os.environ, CVB_TOKEN=self.rig.token, CVB_PATHS=" ".join(PATHS))
        cmd = [wrk_binary(), "-t2", f"-c{self.connections}", f"-d{seconds}s", "--timeout", "10s",
               "-s", str(LUA), d.url + "/"]
        done = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=seconds + 60)
        if done.returncode != 0:
            raise RuntimeError(f"wrk failed: {done.stderr or done.stdout}")
        return done.stdout

    def run(self):
        with self.rig:
            d = self.rig.daemon().start()
            try:
                self.say(f"{self.folder_count} folders set up, waiting for their first copies")
                self.set_up_folders(d)
                # The same load once first, so that what the daemon keeps after any burst (the
                # allocator's high-water marks in its arenas and in the threads' cached stacks, a
                # few idle console connections) is there before as well as after: what the figure
                # must show is that a second burst leaves nothing more behind. The threads added
                # for a burst end after 10 s without work.
                self.run_wrk(d)
                before = figures_at_rest(d.proc.pid, settle=12)
                fds_before = descriptors(d.proc.pid)
                self.say(f"{self.connections} connections for {self.seconds} s on {' '.join(PATHS)}")
                text = self.run_wrk(d)
                statuses = self.statuses(d)
                # Threads added for the burst end after 10 s without work.
                after = figures_at_rest(d.proc.pid, settle=5, back_to=before, timeout=30)
                fds_after = descriptors(d.proc.pid)
                # The HTTP clients keep a few idle connections, each with its descriptors, and how
                # many of them a burst leaves open varies: a bounded cache may fill by a connection
                # or two per burst until it is full. So while descriptors grow, the bursts go on,
                # up to four more; a leak grows in every one.
                again = None
                prev, last = before, after
                for _ in range(4):
                    if last[1] <= prev[1]:
                        break
                    self.say(f"descriptors {prev[1]} -> {last[1]}: one more burst, which must add none")
                    self.run_wrk(d)
                    prev, last = last, figures_at_rest(d.proc.pid, settle=5, back_to=last, timeout=30)
                    again = last
                still_growing = again is not None and last[1] > prev[1]
                alive = d.proc.poll() is None
            finally:
                d.stop()
        requests, non2xx, socket_errors = parse_wrk(text)
        counts = {}
        for s in statuses.values():
            counts[s] = counts.get(s, 0) + 1
        self.report = {"requests": requests, "non2xx": non2xx, "socket_errors": socket_errors,
                       "statuses": counts, "before": before, "after": after, "again": again,
                       "still_growing": still_growing, "alive": alive,
                       "new_descriptors": sorted(v for k, v in fds_after.items() if fds_before.get(k) != v)}
        rate = re.search(r"Requests/sec:\s+([\d.]+)", text)
        kinds = re.search(r"Socket errors: .*", text)
        if kinds:
            self.say(kinds.group(0))
        self.say(f"{requests} requests ({rate.group(1) if rate else '?'}/s), {non2xx} non-2xx, "
                 f"{socket_errors} socket errors")
        self.say("folders right afterwards: " + ", ".join(f"{n} {s}" for s, n in sorted(counts.items())))
        for name, i, unit in (("RSS", 0, " KiB"), ("descriptors", 1, ""), ("threads", 2, "")):
            self.say(f"{name}: {before[i]}{unit} at rest before, {after[i]}{unit} after ({after[i] - before[i]:+d})")
        if again:
            self.say(f"descriptors after the last burst: {again[1]}")
        return self.problems()

    def problems(self):
        r = self.report
        out = []
        if not r["alive"]:
            out.append("the daemon died")
        if r["non2xx"] or r["socket_errors"]:
            out.append(f"{r['non2xx']} non-2xx answers and {r['socket_errors']} socket errors")
        bad = {s: n for s, n in r["statuses"].items() if s not in ("synced", "syncing")}
        if bad:
            out.append(f"folders not synced or syncing: {bad}")
        if r["still_growing"]:
            out.append(f"descriptors grew with every burst ({r['before'][1]}, {r['after'][1]}, ... {r['again'][1]}); "
                       f"new after the last: {r['new_descriptors']}")
        if r["after"][2] > r["before"][2]:
            out.append(f"{r['after'][2] - r['before'][2]} threads left behind")
        return out


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("seconds", nargs="?", type=int, default=60)
    parser.add_argument("--folders", type=int, default=100)
    parser.add_argument("--connections", type=int, default=64)
    args = parser.parse_args(argv)
    workdir = tempfile.mkdtemp(prefix="cvb-load-")
    try:
        load = Load(workdir, args.seconds, args.folders, args.connections)
        problems = load.run()
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    before, after = load.report["before"][0], load.report["after"][0]
    verdict = "within" if after - before <= RSS_TARGET_KB else "NOT within"
    print(f"load: RSS after the settle is {verdict} 1 MiB of the figure at rest ({after - before:+d} KiB)")
    for p in problems:
        print(f"load: ERROR: {p}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
