#!/usr/bin/env python3
"""Crash runs: the daemon, driven through its API by a few concurrent workers in a random mix
(LAN folders added, pointed at a server and removed, LAN servers connected and disconnected,
Internet backups created and deleted), is killed with SIGKILL at random moments, also in the
middle of requests and of its own start-up, and started again. After every restart:

- every file it keeps parses (.client.yaml, synced-folders.json, connected-servers.json,
  wan-folders.json, the Syncthing API key and the service wrapper's XML file, Syncthing's
  config.xml), and none was set aside as unreadable;
- every change answered 2xx is there, and whatever a 2xx delete removed stays gone (requests cut
  off by the kill may have gone either way);
- a folder left "syncing" by the killed daemon reads "error", interrupted, as start-up makes it;
- no temporary file of an atomic write is left behind;
- every child of the killed daemon has gone, and no copy or Syncthing runs twice.

At the end every folder with a destination on a connected server must reach "synced", and the
daemon's Syncthing must hold exactly the console's backups.

    python3 testing/torture.py [KILLS] [--seed N] [--minutes M] [--no-syncthing]

The random choices (operations, their arguments, the moments of the kills) follow from the seed;
what the daemon has done when a kill lands depends on timing.
"""

import argparse
import contextlib
import http.client
import json
import pathlib
import random
import re
import shutil
import signal
import sys
import tempfile
import threading
import time
import xml.etree.ElementTree as ET

import yaml

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from fixtures import procs  # noqa: E402
from fixtures import rig as rigs  # noqa: E402
from fixtures import syncthing as st  # noqa: E402

INTERRUPTED = "Sync was interrupted (the app or machine stopped) — retrying"
TEMP_FILE = re.compile(r".+\.tmp-\d+$")
FOLDERS_FILE = "synced-folders.json"
SERVERS_FILE = "connected-servers.json"
WORKERS = 3
SOURCES_PER_WORKER = 4
LATE_CYCLES = 3
WAN_ORG, WAN_SERVER, WAN_VOLUME = "org-acme", "dev-alpha", "/volume1/backups"


class Model:
    """What the daemon must hold, from the answers it gave. An entry touched by a request that the
    kill cut off is uncertain until the next restart shows how it went."""

    def __init__(self):
        self.lock = threading.Lock()
        self.folders = {}  # id -> {"path", "dest": (device, source, path) or None}
        self.folders_gone = set()
        self.folders_unsure = set()
        self.adds_unsure = set()  # paths
        self.connections = {}  # device -> (host, port) or None when surely not connected
        self.connections_unsure = set()
        self.backups = {}  # console backup id -> source path
        self.backups_gone = set()
        # A request cut off by a kill may still reach the console a while later: the console reads
        # what the daemon wrote before it died whenever it gets to it. So a cut-off creation or
        # deletion stays unsure for LATE_CYCLES checks: id or source path -> cycle of the kill.
        self.backups_unsure = {}
        self.backup_adds_unsure = {}

    def folder_ids(self, paths):
        with self.lock:
            return [i for i, f in self.folders.items() if f["path"] in paths and i not in self.folders_unsure]


class Failure(Exception):
    pass


def call(daemon, token, method, path, body=None):
    """(status, reply), or (None, why) when the request was cut off."""
    try:
        return daemon.json(method, path, body=body, token=token)
    except (OSError, http.client.HTTPException, ValueError) as e:
        return None, f"{type(e).__name__}: {e}"


class Worker:
    """Issues random requests until told to stop; owns its source folders, so that what it
    expects of them is not changed by another worker in between. Worker 0 also owns the
    connections."""

    def __init__(self, run, index, rng):
        self.run = run
        self.index = index
        self.rng = rng
        self.paths = run.sources[index]
        self.failures = []

    def loop(self, daemon, stop):
        ops = [(self.add_folder, 3), (self.delete_folder, 1.5), (self.set_destination, 3), (self.list_folders, 1.5)]
        if self.run.wan:
            ops += [(self.create_backup, 1), (self.delete_backup, 1)]
        if self.index == 0:
            ops += [(self.connect, 1.5), (self.disconnect, 0.6)]
        fns, weights = zip(*ops)
        while not stop.is_set():
            op = self.rng.choices(fns, weights)[0]
            try:
                op(daemon)
            except Failure as e:
                self.failures.append(str(e))
            # A short pause now and then, so kills land between requests too.
            if self.rng.random() < 0.3:
                stop.wait(self.rng.uniform(0, 0.05))

    def request(self, daemon, method, path, body=None):
        return call(daemon, self.run.token, method, path, body)

    def expect(self, what, status, reply, *allowed):
        if status not in allowed:
            raise Failure(f"{what}: answered {status} {reply}")

    def add_folder(self, daemon):
        m = self.run.model
        path = self.rng.choice(self.paths)
        with m.lock:
            present = any(f["path"] == path for f in m.folders.values())
        status, reply = self.request(daemon, "POST", "/api/folders", {"path": path, "label": ""})
        with m.lock:
            if status is None:
                m.adds_unsure.add(path)
                return
            self.expect(f"add {path}", status, reply, 409 if present else 200)
            if status == 200:
                if reply.get("path") != path or reply.get("status") != "not_syncing":
                    raise Failure(f"add {path}: answered {reply}")
                m.folders[reply["id"]] = {"path": path, "dest": None}

    def delete_folder(self, daemon):
        m = self.run.model
        ids = m.folder_ids(self.paths)
        if not ids:
            return
        fid = self.rng.choice(ids)
        status, reply = self.request(daemon, "DELETE", f"/api/folders/{fid}")
        with m.lock:
            if status is None:
                m.folders_unsure.add(fid)
                return
            self.expect(f"delete folder {fid}", status, reply, 200)
            del m.folders[fid]
            m.folders_gone.add(fid)

    def set_destination(self, daemon):
        m = self.run.model
        ids = m.folder_ids(self.paths)
        if not ids:
            return
        fid = self.rng.choice(ids)
        device = self.rng.choice(self.run.devices)
        dest = (device, "backups", f"/w{self.index}")
        status, reply = self.request(daemon, "PUT", f"/api/folders/{fid}/destination",
                                     {"dest_device_id": dest[0], "dest_source": dest[1], "dest_path": dest[2]})
        with m.lock:
            if status is None:
                m.folders_unsure.add(fid)
                return
            # Worker 0 may connect or disconnect the server meanwhile.
            self.expect(f"destination of {fid}", status, reply, 200, 400)
            if status == 400 and not reply.get("error", "").startswith("not connected to that server: "):
                raise Failure(f"destination of {fid}: answered 400 {reply}")
            if status == 200:
                m.folders[fid]["dest"] = dest

    def list_folders(self, daemon):
        m = self.run.model
        with m.lock:
            mine = {i: dict(f) for i, f in m.folders.items() if f["path"] in self.paths and i not in m.folders_unsure}
        status, reply = self.request(daemon, "GET", "/api/folders")
        if status is None:
            return
        self.expect("list folders", status, reply, 200)
        listed = {f["id"]: f for f in reply["folders"]}
        for fid, want in mine.items():
            problem = folder_mismatch(listed.get(fid), want)
            if problem:
                raise Failure(f"list folders: {fid} {problem}")

    def connect(self, daemon):
        m = self.run.model
        lan = self.rng.choice(self.run.rig.lans)
        status, reply = self.request(daemon, "POST", "/api/connect", {"device_id": lan.device_id, "name": lan.name,
                                                                      "host": "127.0.0.1", "port": lan.port})
        with m.lock:
            if status is None:
                m.connections_unsure.add(lan.device_id)
                return
            self.expect(f"connect {lan.device_id}", status, reply, 200)
            m.connections[lan.device_id] = ("127.0.0.1", lan.port)

    def disconnect(self, daemon):
        m = self.run.model
        device = self.rng.choice(self.run.devices)
        status, reply = self.request(daemon, "DELETE", f"/api/connections/{device}")
        with m.lock:
            if status is None:
                m.connections_unsure.add(device)
                return
            self.expect(f"disconnect {device}", status, reply, 200)
            m.connections[device] = None

    def create_backup(self, daemon):
        m = self.run.model
        path = self.rng.choice(self.paths)
        status, reply = self.request(daemon, "POST", "/api/wan/backups", {
            "server_device_id": WAN_SERVER, "org_id": WAN_ORG, "source_path": path, "volume_path": WAN_VOLUME})
        with m.lock:
            if status is None:
                m.backup_adds_unsure[path] = self.run.cycle
                return
            self.expect(f"create backup of {path}", status, reply, 200)
            m.backups[reply["id"]] = path

    def delete_backup(self, daemon):
        m = self.run.model
        with m.lock:
            ids = [i for i, p in m.backups.items() if p in self.paths and i not in m.backups_unsure]
        if not ids:
            return
        bid = self.rng.choice(ids)
        status, reply = self.request(daemon, "DELETE", f"/api/wan/backups/{bid}")
        with m.lock:
            if status is None:
                m.backups_unsure[bid] = self.run.cycle
                return
            self.expect(f"delete backup {bid}", status, reply, 200)
            del m.backups[bid]
            m.backups_gone.add(bid)


def folder_mismatch(got, want):
    """Why a stored folder record is not the one the model expects, or None."""
    if got is None:
        return "is missing"
    if got.get("path") != want["path"]:
        return f"has path {got.get('path')!r}, not {want['path']!r}"
    dest = (got["dest_device_id"], got["dest_source"], got.get("dest_path", "")) if "dest_device_id" in got else None
    if dest != want["dest"]:
        return f"has destination {dest}, not {want['dest']}"
    return None


class Run:
    def __init__(self, workdir, seed, kills, minutes, wan=True, echo=False, out=sys.stdout):
        self.workdir = pathlib.Path(workdir)
        self.seed = seed
        self.kills_wanted = kills
        self.deadline = time.monotonic() + minutes * 60
        self.wan = wan
        self.echo = echo
        self.out = out
        self.rng = random.Random(seed)
        self.model = Model()
        self.rig = rigs.Rig(self.workdir / "rig", lan_servers=2, syncthing=wan)
        self.token = self.rig.token
        self.sources = []
        self.devices = []
        self.kills = 0
        self.restarts = 0
        self.checks = 0
        self.failures = []  # (cycle, text)
        self.cycle = 0
        self.spent = {}  # phase of a cycle -> seconds, to show where a cycle's time goes

    @contextlib.contextmanager
    def phase(self, name):
        began = time.monotonic()
        try:
            yield
        finally:
            self.spent[name] = self.spent.get(name, 0.0) + time.monotonic() - began

    # -- set-up ---------------------------------------------------------------------------------

    def make_sources(self):
        for w in range(WORKERS):
            paths = []
            for n in range(SOURCES_PER_WORKER):
                p = self.workdir / "sources" / f"w{w}-folder{n}"
                (p / "sub").mkdir(parents=True)
                (p / "a.txt").write_text(f"worker {w} folder {n}\n")
                (p / "sub" / "b.bin").write_bytes(random.Random(self.seed * 100 + w * 10 + n).randbytes(2048))
                paths.append(str(p))
            self.sources.append(paths)

    def fail(self, text):
        self.failures.append((self.cycle, text))
        print(f"torture: FAILURE in cycle {self.cycle} (seed {self.seed}): {text}", file=self.out, flush=True)

    def check(self, ok, text):
        self.checks += 1
        if not ok:
            self.fail(text)
        return ok

    # -- one cycle ------------------------------------------------------------------------------

    def kill_delay(self):
        """Mostly in the thick of requests; now and then during start-up or right after it."""
        r = self.rng.random()
        if r < 0.25:
            return self.rng.uniform(0, 0.25)
        return self.rng.uniform(0.2, 0.9)

    def start_daemon(self):
        d = self.rig.daemon(echo=self.echo)
        d.start(timeout=30)
        self.restarts += 1
        return d

    def drive_and_kill(self, d):
        stop = threading.Event()
        workers = [Worker(self, i, random.Random(self.rng.random())) for i in range(WORKERS)]
        threads = [threading.Thread(target=w.loop, args=(d, stop), daemon=True) for w in workers]
        delay = self.kill_delay()
        for t in threads:
            t.start()
        time.sleep(delay)
        family = [p for p in st.process_tree(d.proc.pid) if p != d.proc.pid]
        d.proc.send_signal(signal.SIGKILL)
        d.proc.wait()
        self.kills += 1
        stop.set()
        for t in threads:
            t.join(timeout=40)
            if t.is_alive():
                self.fail("a worker's request never ended")
        d.stop()
        for w in workers:
            for text in w.failures:
                self.fail(text)
        return family

    def after_death(self, d, family):
        """The killed daemon's children end with it (Syncthing alone is meant to live on)."""
        leftovers = [p for p in family if procs.alive(p) and procs.process_cmdline(p)[:1] != [st.SYNCTHING]]
        deadline = time.monotonic() + 5
        while leftovers and time.monotonic() < deadline:
            time.sleep(0.05)
            leftovers = [p for p in leftovers if procs.alive(p)]
        self.check(not leftovers, "children outlived the killed daemon: " +
                   "; ".join(" ".join(procs.process_cmdline(p)) for p in leftovers))
        folders = read_json(self.rig.app / FOLDERS_FILE)
        return {f["id"] for f in folders if f.get("status") == "syncing"} if isinstance(folders, list) else set()

    def after_restart(self, d, syncing_at_kill):
        app = self.rig.app
        with self.phase("files"):
            self.check_files()
        folders = read_json(app / FOLDERS_FILE)
        servers = read_json(app / SERVERS_FILE)
        if isinstance(folders, list):
            by_id = {f["id"]: f for f in folders}
            for fid in syncing_at_kill & set(by_id):
                f = by_id[fid]
                self.check(f["status"] != "syncing" or f.get("last_error") == INTERRUPTED,
                           f"folder {fid} left syncing by the killed daemon reads {f['status']} "
                           f"{f.get('last_error')!r} after the restart")
                with self.phase("stale status log"):
                    self.check(d.wait_for_log(f'cleared stale "syncing" status for folder {fid}', timeout=5),
                               f"start-up did not clear the stale status of {fid}")
            self.check_folders(by_id)
        if isinstance(servers, list):
            self.check_connections({s["device_id"]: s for s in servers})
        if self.wan:
            with self.phase("console backups"):
                self.check_backups()
        with self.phase("temporary files"):
            self.check_temp_files()
        with self.phase("processes"):
            self.check_processes(d)

    def check_files(self):
        app = self.rig.app
        try:
            cfg = yaml.safe_load((app / ".client.yaml").read_text())
            ok = (isinstance(cfg, dict) and cfg.get("jwt_secret") == rigs.JWT_SECRET
                  and (cfg.get("account") or {}).get("user_id") == rigs.USER
                  and (cfg.get("account") or {}).get("access_token"))
            self.check(ok, f".client.yaml lost its secret or account: {cfg}")
        except (OSError, yaml.YAMLError) as e:
            self.check(False, f".client.yaml does not read: {e}")
        for name in (FOLDERS_FILE, SERVERS_FILE):
            value = read_json(app / name)
            self.check(value is None or isinstance(value, list) and all(isinstance(v, dict) for v in value),
                       f"{name} does not read as a list of records: {value!r}")
        corrupt = sorted(p.name for p in app.iterdir() if ".corrupt-" in p.name)
        self.check(not corrupt, f"files were set aside as unreadable: {corrupt}")
        if self.wan:
            key = app / "syncthing-api.key"
            if key.exists():
                self.check(re.fullmatch(r"[0-9a-f]{64}\n", key.read_text()) is not None,
                           f"the Syncthing key file holds {key.read_text()!r}")
            record = read_json(app / "wan-folders.json")
            self.check(record is None or isinstance(record, dict) and all(isinstance(v, str) for v in record.values()),
                       f"wan-folders.json does not read as backup and folder IDs: {record!r}")
            for path in (app / (st.WRAPPER_NAME + ".xml"), self.rig.syncthing_home / "config.xml"):
                try:
                    ET.parse(path)
                    self.checks += 1
                except (OSError, ET.ParseError) as e:
                    self.check(False, f"{path.name} does not parse: {e}")

    def check_folders(self, stored):
        m = self.model
        with m.lock:
            for fid, want in list(m.folders.items()):
                if fid in m.folders_unsure:
                    continue
                problem = folder_mismatch(stored.get(fid), want)
                self.check(problem is None, f"folder {fid} ({want['path']}) answered 2xx {problem}")
            for fid in m.folders_gone:
                self.check(fid not in stored, f"folder {fid} deleted with 2xx is back")
            # What a cut-off request did is what the file says now.
            for fid, f in stored.items():
                if fid in m.folders and fid not in m.folders_unsure:
                    continue
                if fid in m.folders_unsure:
                    m.folders[fid]["dest"] = folder_dest(f)
                elif self.check(f["path"] in m.adds_unsure and fid not in m.folders_gone,
                                f"folder {fid} ({f['path']}) appeared without a request for it"):
                    m.folders[fid] = {"path": f["path"], "dest": folder_dest(f)}
            for fid in m.folders_unsure:
                if fid not in stored and fid in m.folders:
                    del m.folders[fid]
                    m.folders_gone.add(fid)
            m.folders_unsure.clear()
            m.adds_unsure.clear()
            paths = [f["path"] for f in stored.values()]
            self.check(len(paths) == len(set(paths)), f"one path is stored twice: {sorted(paths)}")

    def check_connections(self, stored):
        m = self.model
        with m.lock:
            for device, want in m.connections.items():
                if device in m.connections_unsure:
                    continue
                got = stored.get(device)
                if want is None:
                    self.check(got is None, f"{device}, disconnected with 2xx, is connected again")
                else:
                    self.check(got is not None and (got["host"], got["port"]) == want,
                               f"{device}, connected with 2xx, reads {got}")
            for device in m.connections_unsure:
                got = stored.get(device)
                m.connections[device] = (got["host"], got["port"]) if got else None
            m.connections_unsure.clear()
            self.check(set(stored) <= set(m.connections), f"unknown connections stored: {sorted(stored)}")

    def check_backups(self):
        m = self.model
        state = self.rig.console.state()
        stored = {b["id"]: b for b in state.get("backups", [])}
        with m.lock:
            for bid, path in m.backups.items():
                if bid not in m.backups_unsure:
                    self.check(bid in stored, f"backup {bid} of {path}, created with 2xx, is not in the console")
            for bid in m.backups_gone:
                self.check(bid not in stored, f"backup {bid}, deleted with 2xx, is in the console")
            for bid, b in stored.items():
                if bid in m.backups or bid in m.backups_gone:
                    continue
                if self.check(b.get("source_path") in m.backup_adds_unsure,
                              f"backup {bid} appeared in the console without a request for it"):
                    m.backups[bid] = b.get("source_path")
            for bid in list(m.backups_unsure):
                if bid not in stored:
                    m.backups.pop(bid, None)
                    m.backups_gone.add(bid)
                    del m.backups_unsure[bid]
            for late in (m.backups_unsure, m.backup_adds_unsure):
                for key, cycle in list(late.items()):
                    if self.cycle - cycle >= LATE_CYCLES:
                        del late[key]

    def check_temp_files(self):
        """Start-up removed the killed daemon's leftovers; one seen now must be a write under way,
        gone a moment later."""
        def temps():
            return {p.name for p in self.rig.app.iterdir() if TEMP_FILE.fullmatch(p.name)}
        seen = temps()
        deadline = time.monotonic() + 5  # a write's flush can take a while on a busy machine
        while seen and time.monotonic() < deadline:
            time.sleep(0.02)
            seen &= temps()
        self.check(not seen, f"temporary files left behind: {sorted(seen)}")

    def check_processes(self, d):
        ours = {p for paths in self.sources for p in paths}
        copies = {}
        processes = rigs.live_processes()
        for pid, (ppid, cmd) in processes.items():
            if len(cmd) > 2 and cmd[0].endswith("rclone") and cmd[1] == "copy" and cmd[2] in ours:
                copies.setdefault(cmd[2], []).append(pid)
                self.check(ppid == d.proc.pid, f"a copy of {cmd[2]} (process {pid}) is not the running daemon's")
        for source, pids in copies.items():
            self.check(len(pids) == 1, f"{len(pids)} copies of {source} run at once")
        if self.wan:
            pids = self.rig.syncthing_instances(processes)
            self.check(len(pids) <= 1, f"{len(pids)} Syncthings run: {pids}")

    # -- the end --------------------------------------------------------------------------------

    def settle(self, d):
        """Left alone, every folder with a destination on a connected server gets synced, and
        Syncthing comes to hold exactly the console's paired backups."""
        deadline = time.monotonic() + 90
        pending = None
        while time.monotonic() < deadline:
            status, reply = call(d, self.token, "GET", "/api/folders")
            connected = {dev for dev, c in self.model.connections.items() if c}
            if status == 200:
                pending = [(f["id"], f["status"], f.get("last_error")) for f in reply["folders"]
                           if f.get("dest_device_id") in connected and f["status"] != "synced"]
                if not pending:
                    break
            time.sleep(0.5)
        self.check(not pending, f"folders never got synced after the run: {pending}")
        for f in read_json(self.rig.app / FOLDERS_FILE) or []:
            if f.get("status") == "synced":
                lan = next(s for s in self.rig.lans if s.device_id == f["dest_device_id"])
                copied = pathlib.Path(lan.data_dir) / "backups" / f["dest_path"].lstrip("/") / pathlib.Path(f["path"]).name
                self.check(same_tree(f["path"], copied), f"{copied} does not hold a copy of {f['path']}")
        if self.wan:
            key = self.rig.syncthing_api_key()
            want = None
            got = None
            deadline = time.monotonic() + 90
            while time.monotonic() < deadline:
                want = {b["syncthing_folder_id"] for b in self.rig.console.state().get("backups", [])
                        if b.get("syncthing_folder_id")}
                try:
                    status, body = st.rest(st.FIXED_REST_ADDRESS, key, "GET", "/rest/config/folders", timeout=5)
                    got = {f["id"] for f in body} if status == 200 else None
                except OSError:
                    got = None
                if got == want:
                    break
                time.sleep(0.5)
            self.check(got == want, f"Syncthing holds the folders {got}, the console's backups are {want}")
            running = self.rig.syncthing_instances()
            tracked = self.rig.syncthing_tracked()
            self.check(running == [tracked], f"Syncthing runs as {running}; its service wrapper knows of {tracked}")

    # -- the whole run --------------------------------------------------------------------------

    def run(self):
        self.make_sources()
        self.devices = [f"lan-dev-{i}" for i in range(2)]
        started = time.monotonic()
        with self.rig:
            self.model.connections = {dev: None for dev in self.devices}
            d = self.start_daemon()
            try:
                while self.kills < self.kills_wanted and time.monotonic() < self.deadline:
                    self.cycle += 1
                    with self.phase("requests until the kill"):
                        family = self.drive_and_kill(d)
                    with self.phase("checks after the death"):
                        syncing = self.after_death(d, family)
                    with self.phase("restart"):
                        d = self.start_daemon()
                    self.after_restart(d, syncing)
                    if self.kills % 25 == 0:
                        print(f"torture: {self.kills} kills, {len(self.failures)} failures, "
                              f"{time.monotonic() - started:.0f} s", file=self.out, flush=True)
                self.cycle += 1
                self.settle(d)
            finally:
                d.stop()
            if self.failures and not self.echo:
                tail = "\n".join(d.lines[-40:])
                print(f"torture: the last daemon's log ends:\n{tail}", file=self.out)
        if self.wan:
            left = self.rig.syncthing_instances()
            self.check(not left, f"Syncthing {left} outlived its service's stop")
            for pid in left:
                procs.kill_group(pid)
        return self.summary()

    def summary(self):
        timed_out = self.kills < self.kills_wanted
        lines = [f"torture: seed {self.seed}: {self.kills} kills{' (stopped at the time limit)' if timed_out else ''}, "
                 f"{self.restarts} restarts, {self.checks} checks, {len(self.failures)} failures"]
        if self.cycle:
            lines.append("  time per cycle: " + ", ".join(f"{name} {secs / self.cycle:.3f} s"
                                                         for name, secs in self.spent.items()))
        lines += [f"  cycle {c} (seed {self.seed}): {t}" for c, t in self.failures]
        text = "\n".join(lines)
        print(text, file=self.out, flush=True)
        return text


def read_json(path):
    try:
        return json.loads(pathlib.Path(path).read_text())
    except FileNotFoundError:
        return None
    except ValueError as e:
        return f"unreadable: {e}"


def folder_dest(f):
    return (f["dest_device_id"], f["dest_source"], f.get("dest_path", "")) if "dest_device_id" in f else None


def same_tree(a, b):
    def tree(root):
        root = pathlib.Path(root)
        return {str(p.relative_to(root)): (p.read_bytes() if p.is_file() else None) for p in sorted(root.rglob("*"))}
    return pathlib.Path(b).is_dir() and tree(a) == tree(b)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("kills", nargs="?", type=int, default=1000)
    parser.add_argument("--seed", type=int, default=None, help="random seed (default: a new one, printed)")
    parser.add_argument("--minutes", type=float, default=15, help="stop when this much time is up (default 15)")
    parser.add_argument("--no-syncthing", action="store_true",
                        help="leave the Internet backups and the daemon's Syncthing out")
    parser.add_argument("--keep", action="store_true", help="keep the work directory")
    parser.add_argument("--echo", action="store_true", help="copy the daemon's log to standard output")
    args = parser.parse_args(argv)
    seed = args.seed if args.seed is not None else random.SystemRandom().randrange(1 << 31)
    print(f"torture: seed {seed}, up to {args.kills} kills in {args.minutes:g} minutes", flush=True)
    workdir = tempfile.mkdtemp(prefix="cvb-torture-")
    run = Run(workdir, seed, args.kills, args.minutes, wan=not args.no_syncthing, echo=args.echo)
    try:
        run.run()
    finally:
        if args.keep:
            print(f"torture: work directory kept: {workdir}")
        else:
            shutil.rmtree(workdir, ignore_errors=True)
    return 1 if run.failures else 0


if __name__ == "__main__":
    sys.exit(main())
