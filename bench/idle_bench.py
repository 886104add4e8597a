#!/usr/bin/env python3
"""The daemon at rest beside the Syncthing it drives: 100 LAN folders and 20 Internet backups
configured, measured over 30 idle seconds after the first passes. Prints resident memory, thread
count and CPU seconds (since start, and during the idle window) of each, and the memory ratio.

The LAN folders' server does not answer (a closed loopback port), so each folder loop makes one
failed pass and then waits 60 s; the daemon is given no D-Bus system bus, so the rediscovery that
follows a failed pass ends at once and sends nothing. The Internet backups are paired with a peer
that does not exist; Syncthing (sandboxed: all outside traffic off, REST on 127.0.0.1:13182 under
the lock the tests share) holds their 20 folders.

Usage: bench/idle_bench.py [build dir] [idle seconds] (default build/default, 30 s)."""

import os
import pathlib
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
if len(sys.argv) > 1:
    os.environ["CVB_BUILD_DIR"] = str(pathlib.Path(sys.argv[1]).resolve())
sys.path[:0] = [str(ROOT / "testing"), str(ROOT / "testing" / "console")]
from console import ConsoleStandIn  # noqa: E402
from fixtures import syncthing as st  # noqa: E402
from fixtures.daemon import Daemon, free_port, make_token, write_signed_in_client_yaml  # noqa: E402
from results import emit, figure  # noqa: E402

LAN_FOLDERS = 100
WAN_BACKUPS = 20
IDLE_SECONDS = int(sys.argv[2]) if len(sys.argv) > 2 else 30
TICK = os.sysconf("SC_CLK_TCK")


def usage(root_pid):
    """Resident memory (RSS, and PSS, which shares library pages out among the processes that map
    them; bytes), threads and CPU seconds of a process and its descendants."""
    rss = pss = threads = cpu = 0
    for pid in st.process_tree(root_pid):
        try:
            status = pathlib.Path(f"/proc/{pid}/status").read_text()
            rollup = pathlib.Path(f"/proc/{pid}/smaps_rollup").read_text()
            stat = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
        except OSError:
            continue
        fields = dict(line.split(":", 1) for line in (status + rollup).splitlines() if ":" in line)
        rss += int(fields["VmRSS"].split()[0]) * 1024
        pss += int(fields["Pss"].split()[0]) * 1024
        threads += int(fields["Threads"])
        cpu += (int(stat[11]) + int(stat[12])) / TICK  # utime, stime
    return rss, pss, threads, cpu


def write_lan_state(app, tmp):
    port = free_port()  # nothing listens there
    (app / "connected-servers.json").write_text(
        '[{"device_id": "dev-bench", "name": "Bench NAS", "host": "127.0.0.1", "port": %d, '
        '"connected_at": "2026-01-01T00:00:00Z"}]' % port)
    entries = []
    for i in range(LAN_FOLDERS):
        folder = tmp / "lan" / f"f{i:03d}"
        folder.mkdir(parents=True)
        (folder / "a.txt").write_text("x")
        entries.append('{"id": "%016x", "path": "%s", "label": "f%d", "added_at": "2026-01-01T00:00:00Z", '
                       '"dest_device_id": "dev-bench", "dest_source": "backups", "dest_path": "/b%d", '
                       '"status": "not_syncing"}' % (i + 1, folder, i, i))
    (app / "synced-folders.json").write_text("[" + ",".join(entries) + "]")


def wait_for(check, what, timeout=120):
    deadline = time.monotonic() + timeout
    while not check():
        if time.monotonic() > deadline:
            raise SystemExit(f"timed out waiting for {what}")
        time.sleep(0.2)


def main():
    with tempfile.TemporaryDirectory() as tmp, ConsoleStandIn("127.0.0.1", 0) as console, \
            st.SyncthingSandbox(pathlib.Path(tmp) / "syncthing", gui_address=st.FIXED_REST_ADDRESS) as syncthing:
        tmp = pathlib.Path(tmp)
        app = tmp / "app"
        app.mkdir()
        write_signed_in_client_yaml(app, console, "bench")
        (app / "syncthing-api.key").write_text(syncthing.api_key + "\n")
        write_lan_state(app, tmp)

        with Daemon(app, env={"DBUS_SYSTEM_BUS_ADDRESS": "unix:path=/nonexistent"}) as d:
            token = make_token("bench", {"sub": "u-demo"})
            for i in range(WAN_BACKUPS):
                source = tmp / "wan" / f"w{i:02d}"
                source.mkdir(parents=True)
                status, body = d.json("POST", "/api/wan/backups",
                                      {"server_device_id": "dev-alpha", "org_id": "org-acme",
                                       "source_path": str(source), "volume_path": "/volume1/backups"}, token=token)
                if status != 200:
                    raise SystemExit(f"creating a backup failed: {status} {body}")

            def lan_done():
                folders = d.json("GET", "/api/folders", token=token)[1]["folders"]
                return all(f["status"] == "error" for f in folders)

            def wan_done():
                return len(syncthing.rest("GET", "/rest/config/folders")[1]) == WAN_BACKUPS

            wait_for(lan_done, "the LAN folders' first passes")
            wait_for(wan_done, "the Internet backups' folders")
            time.sleep(2)

            before = {"daemon": usage(d.proc.pid), "syncthing": usage(syncthing.proc.pid)}
            time.sleep(IDLE_SECONDS)
            after = {"daemon": usage(d.proc.pid), "syncthing": usage(syncthing.proc.pid)}

    print(f"{LAN_FOLDERS} LAN folders, {WAN_BACKUPS} Internet backups, {IDLE_SECONDS} s idle")
    print(f"{'':10} {'RSS MiB':>9} {'PSS MiB':>9} {'threads':>8} {'CPU s total':>12} {'CPU s idle':>11}")
    for name in ("daemon", "syncthing"):
        rss, pss, threads, cpu = after[name]
        print(f"{name:10} {rss / 2**20:9.1f} {pss / 2**20:9.1f} {threads:8d} {cpu:12.2f} {cpu - before[name][3]:11.2f}")
    print(f"daemon / Syncthing: RSS {after['daemon'][0] / after['syncthing'][0]:.3f}, "
          f"PSS {after['daemon'][1] / after['syncthing'][1]:.3f} (goal: RSS at most 0.3); "
          f"daemon CPU while idle {after['daemon'][3] - before['daemon'][3]:.2f} s (goal 0)")
    (rss, pss, threads, cpu), (st_rss, st_pss, st_threads, _) = after["daemon"], after["syncthing"]
    emit("idle", [
        figure("RSS at rest", rss / 2**20, "MiB", "Syncthing", st_rss / 2**20, ("ratio", "<=", 0.3)),
        figure("PSS at rest", pss / 2**20, "MiB", "Syncthing", st_pss / 2**20),
        figure("threads at rest", threads, "", "Syncthing", st_threads),
        figure(f"CPU over {IDLE_SECONDS} s at rest", cpu - before["daemon"][3], "s", goal=("value", "<=", 0)),
    ])


if __name__ == "__main__":
    main()
