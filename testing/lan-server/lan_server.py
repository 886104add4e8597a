#!/usr/bin/env python3
"""Stand-in for a LAN backup server, for tests and the local demo.

It speaks the server's sync API over plain HTTP:

    POST /api/sync/authorize   {"access_token": T[, "source": VOLUME]}
                               -> 200 {"port", "username", "password", "expires_at"}
    GET  /api/sync/volumes     ?access_token=T -> {"volumes": [{"name", "shared"}]}
    GET  /api/sync/browse      ?access_token=T&source=V&path=P -> {"path", "dirs": [{"name", "path"}]}

Access tokens are checked either with the console (GET <console>/api/users/me
with the token as Bearer; 200 accepts the user) or against a fixed list. An
unknown token is answered 401, a user on the deny list 403.

Each authorization starts its own real `rclone serve sftp` on this server's
address and a port of its own, accepting exactly the issued user name and
password. A credential for a volume (`source` given) starts in that volume's
folder, so the destination paths that browsing returns (relative to the volume)
are valid SFTP paths as they stand; the connect-time form without `source`
starts at the data folder, which holds one subfolder per volume. One instance
per credential keeps concurrent copies with different credentials apart, and
needs no restart that could cut a running copy. An instance ends once its
credential has expired and no connection is open to it.

With --announce it publishes `_corvane._tcp` (TXT name, version, device_id)
through avahi-publish, a D-Bus client of the host's avahi-daemon. The bus is a
socket in the file system, so this works the same when the stand-in runs in
the test namespace: the host's daemon (allow-interfaces=cvlan0) then holds the
records, with an explicit host record for --announce-address. Moving the port
re-announces the service.

Tests steer it through /_test/<method> (JSON body = keyword arguments, JSON
answer), served on the sync port and on a separate control port that keeps
answering while the sync port is made unreachable or moved. The same methods
exist on LanServer (in process) and RemoteLanServer (another process):

    fail(endpoint="*", status=500, error=None, garbage=False, body=None, sticky=False)
    clear_faults()
    fault(mode=fail|hang|slow|garbage|refuse|None, paths=[globs])   a lasting fault on the sync
                                             paths until switched off (testing/fixtures/faults.py)
    go_unreachable(mode="refuse"|"silent")   come_back()
    move_port(port=0) -> {"port", "url"}
    set_volumes(volumes=[{"name", "shared"}] or names)
    set_denied(users=[...])                  (user id, e-mail or token)
    force_credentials(username=None, password=None, sticky=False)
    expire_credentials()
    requests() -> [{method, path, query, query_pairs, headers, body, json}]
    clear_requests()   reset()   state()

Run standalone (prints one line "READY {json}" on stdout once serving):

    python3 testing/lan-server/lan_server.py --host 127.0.0.1 --port 0 --data DIR \\
        (--console URL | --tokens tok1,tok2=user2) [--name N --device-id D] [--announce]
"""

import argparse
import contextlib
import datetime
import http.server
import json
import os
import posixpath
import re
import secrets
import shutil
import signal
import socket
import socketserver
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.parse
import urllib.request
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
from fixtures import faults, procs  # noqa: E402
from fixtures.avahi import Announcement  # noqa: E402

SYNC_ENDPOINTS = {
    "/api/sync/authorize": ("authorize", "POST"),
    "/api/sync/volumes": ("volumes", "GET"),
    "/api/sync/browse": ("browse", "GET"),
}
FAULT_ENDPOINTS = ("authorize", "volumes", "browse", "*")
DEFAULT_VOLUMES = ({"name": "Backups", "shared": False}, {"name": "Shared", "shared": True})
NOT_PERMITTED = "this account is not permitted to sync to this server"
GARBAGE = "<html><body><h1>502 Bad Gateway</h1><p>upstream unavailable</p></body></html>"
CONTROL_METHODS = (
    "fail", "clear_faults", "fault", "go_unreachable", "come_back", "move_port", "set_volumes",
    "set_denied", "force_credentials", "expire_credentials", "requests", "clear_requests", "reset", "state",
)
READ_ONLY_METHODS = ("requests", "state")
# rclone keeps the SFTP host keys it generates here; generating them takes a
# while, so every stand-in on this machine shares one set.
HOST_KEY_CACHE = os.path.join(tempfile.gettempdir(), "corvane-lan-standin-hostkeys")
# Longest a "silent" server holds a request before dropping it unanswered.
SILENT_HOLD_SECONDS = 120

# Test traffic must never pick up a proxy from the environment.
_NO_PROXY = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def _log(message):
    print(f"lan-standin: {message}", file=sys.stderr, flush=True)


def _rfc3339(epoch):
    return datetime.datetime.fromtimestamp(int(epoch), datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def _host_port(host, port):
    return f"[{host}]:{port}" if ":" in host else f"{host}:{port}"


class Reply:
    def __init__(self, status, body, content_type="application/json"):
        self.status = status
        self.body = body if isinstance(body, bytes) else body.encode("utf-8")
        self.content_type = content_type


def json_reply(status, value):
    return Reply(status, json.dumps(value))


def _normalise_volumes(volumes):
    out = []
    for v in volumes:
        v = {"name": v, "shared": False} if isinstance(v, str) else {"name": v["name"], "shared": bool(v.get("shared"))}
        if v["name"] in ("", ".", "..") or "/" in v["name"] or "\\" in v["name"]:
            raise ValueError(f"not a usable volume name: {v['name']!r}")
        out.append(v)
    return out


class ConsoleUnavailable(Exception):
    pass


def _established_ports():
    """Local ports with an established TCP connection, in this network namespace."""
    ports = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    if fields[3] == "01":
                        ports.add(int(fields[1].rsplit(":", 1)[1], 16))
        except OSError:
            continue
    return ports


def _host_keys_made():
    """Whether rclone's host keys are in the shared cache, so that starts need not take turns."""
    folder = os.path.join(HOST_KEY_CACHE, "serve-sftp")
    return all(os.path.isfile(os.path.join(folder, k + ext)) for k in ("id_rsa", "id_ecdsa", "id_ed25519")
               for ext in ("", ".pub"))


class SftpInstances:
    """The running `rclone serve sftp` processes, one per issued credential."""

    def __init__(self, host, state_dir, rclone="rclone"):
        self.host = host
        self.rclone = rclone
        self._config = os.path.join(state_dir, "rclone.conf")  # never created: no remotes
        self._keys = os.path.join(state_dir, "authorized_keys")  # empty: passwords only
        self._log = os.path.join(state_dir, "rclone-serve.log")
        Path(self._keys).touch()
        self._instances = {}
        self._lock = threading.Lock()
        # Until the host keys are in the shared cache, start-ups take turns, across
        # stand-ins too: the first one writes them before any other reads them.
        self._start_lock = threading.Lock()
        self._keys_lock = procs.FileLock(os.path.join(HOST_KEY_CACHE, "lock"), timeout=60)

    def start(self, username, password, root, expires_at, abandon=None):
        """The port of a new instance, or None when abandon() turned true before it listened."""
        if abandon and abandon():
            return None
        # The credential goes through the environment: a command line is
        # readable by every local user.
        env = {k: v for k, v in os.environ.items() if not k.startswith("RCLONE_")}
        env.update(RCLONE_USER=username, RCLONE_PASS=password)
        cmd = [self.rclone, "serve", "sftp", "--addr", _host_port(self.host, 0),
               "--config", self._config, "--cache-dir", HOST_KEY_CACHE,
               "--authorized-keys", self._keys, root]
        with contextlib.ExitStack() as held:
            if not _host_keys_made():
                held.enter_context(self._start_lock)
                held.enter_context(self._keys_lock)
            proc = subprocess.Popen(cmd, env=env, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            watcher = procs.OutputWatcher(proc.stderr, self._log)
            try:
                m = watcher.wait_for(r"SFTP server listening on .*:(\d+)$", 30, "rclone serve sftp", abandon)
            except BaseException:
                procs.stop_process(proc)
                raise
            if m is None:
                procs.stop_process(proc)
                return None
        port = int(m.group(1))
        with self._lock:
            self._instances[port] = {"proc": proc, "username": username, "root": root,
                                     "expires": expires_at}
        return port

    def reap(self, now=None):
        """Ends instances whose credential has expired, unless a copy is still
        connected: the credential only gates the login."""
        now = time.time() if now is None else now
        busy = _established_ports()
        with self._lock:
            done = [p for p, i in self._instances.items() if i["expires"] <= now and p not in busy]
            ended = [self._instances.pop(p)["proc"] for p in done]
        for proc in ended:
            procs.stop_process(proc)

    def expire_all(self):
        now = time.time()
        with self._lock:
            for instance in self._instances.values():
                instance["expires"] = min(instance["expires"], now)
        self.reap(now)

    def stop_all(self):
        with self._lock:
            ended = [i["proc"] for i in self._instances.values()]
            self._instances.clear()
        for proc in ended:
            procs.stop_process(proc)

    def describe(self):
        with self._lock:
            return [{"port": p, "username": i["username"], "root": i["root"],
                     "expires_at": _rfc3339(i["expires"])} for p, i in sorted(self._instances.items())]


class _HTTPServer(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 128  # the default of 5 drops a burst's connections

    def __init__(self, host, port, standin, control_only):
        self.address_family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.standin = standin
        self.control_only = control_only
        super().__init__((host, port), _Handler)

    def server_bind(self):
        # HTTPServer.server_bind would resolve the address's name, which can
        # send a reverse DNS query off this machine.
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = self.server_address[:2]

    def handle_error(self, request, client_address):
        # A client that hangs up before its answer (a daemon killed on purpose) is no fault.
        if not isinstance(sys.exc_info()[1], (ConnectionResetError, BrokenPipeError)):
            super().handle_error(request, client_address)


class _Handler(http.server.BaseHTTPRequestHandler):
    server_version = "CorvaneLanStandin/1"

    def log_message(self, fmt, *args):
        pass  # request lines carry access tokens in their query strings

    def _handle(self):
        url = urllib.parse.urlsplit(self.path)
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        standin = self.server.standin
        self.close_connection = True
        if url.path.startswith("/_test/"):
            self._send(standin._control(self.command, url.path[len("/_test/"):], body))
        elif self.server.control_only:
            self._send(json_reply(404, {"error": "not found"}))
        else:
            faults.apply_fault(
                self, standin._fault, url.path,
                lambda: self._send(standin._serve_sync(self.command, url, self.headers, body, self._client_gone)),
                standin._stopping, on_fault=lambda mode: standin._record(self.command, url, self.headers, body))

    def _client_gone(self):
        """Whether the client has closed its end (an end of stream is waiting): it would never
        read the answer."""
        try:
            return self.connection.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) == b""
        except BlockingIOError:
            return False
        except OSError:
            return True

    def _send(self, reply):
        if reply is None:
            return  # dropped unanswered
        self.send_response(reply.status)
        self.send_header("Content-Type", reply.content_type)
        self.send_header("Content-Length", str(len(reply.body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(reply.body)

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = _handle


class _Listener:
    """One HTTP server socket with its serving thread."""

    def __init__(self, host, port, standin, control_only=False):
        self.server = _HTTPServer(host, port, standin, control_only)
        self.port = self.server.server_address[1]
        # A short poll keeps shutdown (unreachable, move, stop) quick.
        self._thread = threading.Thread(target=self.server.serve_forever, args=(0.05,), daemon=True)
        self._thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class LanServer(procs.Managed):
    """The stand-in in this process. Control methods take keyword arguments
    only, so that the HTTP control API can call them with a JSON object."""

    def __init__(self, data_dir, host="127.0.0.1", port=0, control_port=0,
                 name="Corvane Test Server", device_id="standin-0001", version="1.0.0",
                 console_url=None, tokens=None, volumes=DEFAULT_VOLUMES, denied=(),
                 credential_ttl=600, announce=False, instance=None, announce_host=None,
                 announce_address=None, rclone="rclone"):
        if not procs.is_test_address(host):
            raise ValueError(f"the stand-in binds only to loopback or the test namespace, not {host!r}")
        if (console_url is None) == (tokens is None):
            raise ValueError("give exactly one of console_url and tokens")
        if console_url is not None:
            console_host = urllib.parse.urlsplit(console_url).hostname or ""
            if not procs.is_test_address(console_host):
                raise ValueError(f"the console must be a local stand-in, not {console_url!r}")
            self._console = console_url.rstrip("/")
        else:
            self._console = None
            self._tokens = dict(tokens) if isinstance(tokens, dict) else {t: t for t in tokens}
        self.data_dir = os.path.abspath(data_dir)
        self.host = host
        self.name = name
        self.device_id = device_id
        self.version = version
        self._initial = {"volumes": _normalise_volumes(volumes), "denied": set(denied)}
        self._control_port = control_port
        self.credential_ttl = credential_ttl
        self._announce = announce
        self._instance = instance or name
        if announce_address is not None and announce_host is None:
            announce_host = "lan-" + re.sub(r"[^a-z0-9-]", "-", device_id.lower()) + ".local"
        self._announce_host = announce_host
        self._announce_address = announce_address
        self._rclone = rclone

        self._lock = threading.Lock()
        self._listen_lock = threading.Lock()
        self._fault = faults.FaultSwitch(on_refuse=lambda: self.go_unreachable(mode="refuse"),
                                         on_restore=self.come_back)
        self._volumes = list(self._initial["volumes"])
        self._denied = set(self._initial["denied"])
        self._faults = []
        self._requests = []
        self._forced = None
        self._silent = False
        self._back = threading.Event()
        self._back.set()
        self._port = port
        self._main = None
        self._control_listener = None
        self._announcement = None
        self._sftp = None
        self._state_dir = None
        self._stopping = threading.Event()
        self._reaper = None

    # -- life cycle -------------------------------------------------------

    def start(self):
        try:
            self._state_dir = tempfile.mkdtemp(prefix="lan-standin-")
            self._sftp = SftpInstances(self.host, self._state_dir, self._rclone)
            self._make_volume_dirs(self._volumes)
            self._main = _Listener(self.host, self._port, self)
            self._port = self._main.port
            self._control_listener = _Listener(self.host, self._control_port, self, control_only=True)
            self._reaper = threading.Thread(target=self._reap_loop, daemon=True)
            self._reaper.start()
            if self._announce:
                self._announcement = Announcement(
                    self._instance, self._port,
                    {"name": self.name, "version": self.version, "device_id": self.device_id},
                    host=self._announce_host, address=self._announce_address).start()
        except BaseException:
            self.stop()
            raise
        _log(f"serving {self.url} (control {self.control_url})")
        return self

    def stop(self):
        self._stopping.set()
        self._back.set()
        if self._announcement:
            self._announcement.stop()
            self._announcement = None
        for listener in (self._main, self._control_listener):
            if listener:
                listener.close()
        self._main = self._control_listener = None
        if self._sftp:
            self._sftp.stop_all()
        if self._state_dir:
            shutil.rmtree(self._state_dir, ignore_errors=True)
            self._state_dir = None

    def _reap_loop(self):
        while not self._stopping.wait(5):
            self._sftp.reap()

    @property
    def port(self):
        return self._port

    @property
    def url(self):
        return f"http://{_host_port(self.host, self._port)}"

    @property
    def control_url(self):
        return f"http://{_host_port(self.host, self._control_listener.port)}"

    def _make_volume_dirs(self, volumes):
        for v in volumes:
            os.makedirs(os.path.join(self.data_dir, v["name"]), exist_ok=True)

    # -- control methods ----------------------------------------------------

    def fail(self, *, endpoint="*", status=500, error=None, garbage=False, body=None, sticky=False):
        """The next request to endpoint (every one, when sticky) gets status
        with {"error": error}, {} without error, a non-JSON page when garbage,
        or the raw body text."""
        if endpoint not in FAULT_ENDPOINTS:
            raise ValueError(f"endpoint must be one of {', '.join(FAULT_ENDPOINTS)}")
        if not isinstance(status, int) or not 100 <= status <= 599:
            raise ValueError("status must be an HTTP status code")
        if garbage:
            reply = Reply(status, GARBAGE, "text/html")
        elif body is not None:
            reply = Reply(status, body)
        else:
            reply = json_reply(status, {} if error is None else {"error": error})
        with self._lock:
            self._faults.append({"endpoint": endpoint, "sticky": bool(sticky), "reply": reply})

    def clear_faults(self):
        with self._lock:
            self._faults.clear()

    def fault(self, *, mode=None, paths=None):
        """A lasting fault on the sync API's paths (globs; all when none are given) until it is
        switched off with mode None."""
        return self._fault.set(mode, paths)

    def go_unreachable(self, *, mode="refuse"):
        """refuse: the sync port stops listening; silent: it accepts but never
        answers until come_back()."""
        if mode not in ("refuse", "silent"):
            raise ValueError("mode must be refuse or silent")
        with self._listen_lock:
            if mode == "silent":
                self._silent = True
                self._back.clear()
            elif self._main is not None:
                self._main.close()
                self._main = None

    def come_back(self):
        with self._listen_lock:
            self._silent = False
            self._back.set()
            if self._main is None:
                self._main = _Listener(self.host, self._port, self)

    def move_port(self, *, port=0):
        """Serves the sync API on another port (0: any free one) and, when
        announced, announces the new port."""
        with self._listen_lock:
            if self._main is not None:
                self._main.close()
            self._main = _Listener(self.host, port, self)
            self._port = self._main.port
            if self._announcement:
                self._announcement.move(self._port)
        return {"port": self._port, "url": self.url}

    def set_volumes(self, *, volumes):
        volumes = _normalise_volumes(volumes)
        self._make_volume_dirs(volumes)
        with self._lock:
            self._volumes = volumes

    def set_denied(self, *, users):
        with self._lock:
            self._denied = set(users)

    def force_credentials(self, *, username=None, password=None, sticky=False):
        """The next credential (every one, when sticky) uses these texts in
        place of generated ones."""
        with self._lock:
            self._forced = {"username": username, "password": password, "sticky": bool(sticky)}

    def expire_credentials(self):
        """Every issued credential expires now; SFTP instances without an open
        connection end at once, the others when their last connection closes."""
        self._sftp.expire_all()

    def requests(self):
        with self._lock:
            return [dict(r) for r in self._requests]

    def clear_requests(self):
        with self._lock:
            self._requests.clear()

    def reset(self):
        """Back to the configuration it started with (the port stays)."""
        self.fault(mode=None)
        self.come_back()
        self.set_volumes(volumes=self._initial["volumes"])
        with self._lock:
            self._denied = set(self._initial["denied"])
            self._faults.clear()
            self._requests.clear()
            self._forced = None

    def state(self):
        with self._lock:
            return {
                "url": self.url, "port": self._port, "control_url": self.control_url,
                "host": self.host, "data_dir": self.data_dir, "name": self.name,
                "device_id": self.device_id, "version": self.version,
                "reachable": self._main is not None and not self._silent,
                "volumes": list(self._volumes), "denied": sorted(self._denied),
                "faults": [{"endpoint": f["endpoint"], "sticky": f["sticky"], "status": f["reply"].status}
                           for f in self._faults],
                "sftp": self._sftp.describe(),
                "announced": self._announcement.name if self._announcement else None,
            }

    def _control(self, method, name, body):
        if name not in CONTROL_METHODS:
            return json_reply(404, {"error": f"no control method {name!r}"})
        if method != "POST" and not (method == "GET" and name in READ_ONLY_METHODS):
            return json_reply(405, {"error": "method not allowed"})
        try:
            kwargs = json.loads(body) if body.strip() else {}
            if not isinstance(kwargs, dict):
                raise ValueError("the body must be a JSON object of keyword arguments")
            result = getattr(self, name)(**kwargs)
        except (TypeError, ValueError, KeyError) as err:
            return json_reply(400, {"error": str(err)})
        except (OSError, RuntimeError) as err:
            return json_reply(500, {"error": str(err)})
        return json_reply(200, {} if result is None else result)

    # -- sync API ---------------------------------------------------------------

    def _record(self, method, url, headers, body):
        text = body.decode("utf-8", errors="replace")
        try:
            parsed = json.loads(text) if text else None
        except ValueError:
            parsed = None
        with self._lock:
            self._requests.append({
                "method": method, "path": url.path, "query": url.query,
                "query_pairs": urllib.parse.parse_qsl(url.query, keep_blank_values=True),
                "headers": dict(headers.items()), "body": text, "json": parsed,
            })

    def _serve_sync(self, method, url, headers, body, client_gone=lambda: False):
        endpoint, allowed = SYNC_ENDPOINTS.get(url.path, (None, None))
        self._record(method, url, headers, body)
        if not self._back.is_set():
            self._back.wait(SILENT_HOLD_SECONDS)
            return None
        if endpoint is None:
            return json_reply(404, {"error": "not found"})
        fault = self._take_fault(endpoint)
        if fault is not None:
            return fault
        if method != allowed:
            return json_reply(405, {"error": "method not allowed"})
        if endpoint == "authorize":
            return self._authorize(body, client_gone)
        query = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
        refused = self._check_access(query.get("access_token"))
        if refused:
            return refused
        if endpoint == "volumes":
            with self._lock:
                return json_reply(200, {"volumes": list(self._volumes)})
        return self._browse(query.get("source", ""), query.get("path", ""))

    def _take_fault(self, endpoint):
        with self._lock:
            for f in self._faults:
                if f["endpoint"] in (endpoint, "*"):
                    if not f["sticky"]:
                        self._faults.remove(f)
                    return f["reply"]
        return None

    def _identities(self, token):
        """Who the token belongs to (token, user id, e-mail), or None if refused."""
        if self._console is None:
            user = self._tokens.get(token)
            return None if user is None else {token, user}
        req = urllib.request.Request(self._console + "/api/users/me",
                                     headers={"Authorization": "Bearer " + token})
        try:
            with _NO_PROXY.open(req, timeout=10) as resp:
                user = json.loads(resp.read() or b"{}")
        except urllib.error.HTTPError as err:
            if err.code in (401, 403):
                return None
            raise ConsoleUnavailable(f"console answered HTTP {err.code}") from None
        except (OSError, ValueError) as err:
            raise ConsoleUnavailable(str(err)) from None
        ids = {token}
        if isinstance(user, dict):
            ids |= {str(user[k]) for k in ("id", "email") if user.get(k)}
        return ids

    def _check_access(self, token):
        if not isinstance(token, str) or not token:
            return json_reply(401, {"error": "access token required"})
        try:
            ids = self._identities(token)
        except ConsoleUnavailable as err:
            _log(f"could not check an access token with the console: {err}")
            return json_reply(502, {"error": "could not check the access token with the console"})
        if ids is None:
            return json_reply(401, {"error": "invalid access token"})
        with self._lock:
            if ids & self._denied:
                return json_reply(403, {"error": NOT_PERMITTED})
        return None

    def _volume_dir(self, source):
        with self._lock:
            known = any(v["name"] == source for v in self._volumes)
        return os.path.join(self.data_dir, source) if known else None

    def _authorize(self, body, client_gone=lambda: False):
        try:
            request = json.loads(body)
        except ValueError:
            request = None
        if not isinstance(request, dict):
            return json_reply(400, {"error": "invalid request body"})
        refused = self._check_access(request.get("access_token"))
        if refused:
            return refused
        source = request.get("source") or ""
        root = self.data_dir
        if source:
            root = self._volume_dir(source) if isinstance(source, str) else None
            if root is None:
                return json_reply(404, {"error": f"unknown volume {source!r}"})
        with self._lock:
            forced = self._forced or {}
            if not forced.get("sticky"):
                self._forced = None
        username = forced.get("username") or "cv-" + secrets.token_hex(4)
        password = forced.get("password") or secrets.token_urlsafe(18)
        expires = time.time() + self.credential_ttl
        # An SFTP instance costs a whole rclone start; a client that hung up (killed mid-request)
        # would never learn of it.
        try:
            port = self._sftp.start(username, password, root, expires, abandon=client_gone)
        except (OSError, RuntimeError) as err:
            _log(f"could not start rclone serve sftp: {err}")
            return json_reply(500, {"error": "could not start the SFTP service"})
        if port is None:
            _log("the client hung up before its credential was issued")
            return None
        _log(f"issued an SFTP credential on port {port}, valid until {_rfc3339(expires)}")
        return json_reply(200, {"port": port, "username": username, "password": password,
                                "expires_at": _rfc3339(expires)})

    def _browse(self, source, path):
        if not source:
            return json_reply(400, {"error": "source is required"})
        top = self._volume_dir(source)
        if top is None:
            return json_reply(404, {"error": f"unknown volume {source!r}"})
        # Paths are relative to the volume; cleaning them as absolute paths
        # keeps ".." from climbing out of it.
        rel = posixpath.normpath("/" + path.replace("\\", "/")).lstrip("/")
        folder = os.path.join(top, rel)
        if not os.path.isdir(folder):
            return json_reply(404, {"error": f"no folder {rel!r} on volume {source!r}"})
        names = sorted(e.name for e in os.scandir(folder) if e.is_dir(follow_symlinks=False))
        return json_reply(200, {"path": rel, "dirs": [
            {"name": n, "path": posixpath.join(rel, n)} for n in names]})


class RemoteLanServer:
    """The control API of a stand-in running in another process (for example
    inside the test namespace), with LanServer's method names."""

    def __init__(self, control_url, timeout=30):
        self.control_url = control_url.rstrip("/")
        self.timeout = timeout

    def __getattr__(self, name):
        if name not in CONTROL_METHODS:
            raise AttributeError(name)
        return lambda **kwargs: self._call(name, kwargs)

    def _call(self, name, kwargs):
        req = urllib.request.Request(self.control_url + "/_test/" + name, method="POST",
                                     data=json.dumps(kwargs).encode(),
                                     headers={"Content-Type": "application/json"})
        try:
            with _NO_PROXY.open(req, timeout=self.timeout) as resp:
                return json.loads(resp.read())
        except urllib.error.HTTPError as err:
            raise RuntimeError(f"/_test/{name}: HTTP {err.code}: {err.read().decode(errors='replace')}") from None


class LanServerProcess(procs.Managed):
    """Runs this file as a child process (optionally behind a command prefix
    such as `ip netns exec NAME`) and waits for it to serve."""

    def __init__(self, args, prefix=(), log_path=None):
        self.args = list(args)
        self.prefix = list(prefix)
        self.log_path = log_path
        self.proc = None
        self.info = None
        self.control = None

    def start(self):
        stderr = open(self.log_path, "ab") if self.log_path else None
        try:
            self.proc = subprocess.Popen(
                [*self.prefix, sys.executable, os.path.abspath(__file__), *self.args],
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=stderr,
                start_new_session=True)
        finally:
            if stderr:
                stderr.close()
        watcher = procs.OutputWatcher(self.proc.stdout)
        try:
            m = watcher.wait_for(r"^READY (\{.*\})$", 60, "the LAN server stand-in")
        except BaseException:
            self.stop()
            raise
        self.info = json.loads(m.group(1))
        self.control = RemoteLanServer(self.info["control_url"])
        return self

    @property
    def url(self):
        return self.control.state()["url"]

    def stop(self):
        # SIGTERM lets it end its rclone and avahi-publish children itself.
        procs.stop_process(self.proc, timeout=15)
        self.proc = None


def _parse_args(argv):
    p = argparse.ArgumentParser(description="LAN backup server stand-in")
    p.add_argument("--host", default="127.0.0.1", help="loopback or the test namespace address")
    p.add_argument("--port", type=int, default=0, help="sync API port (0: any free port)")
    p.add_argument("--control-port", type=int, default=0, help="port of the /_test/ control API")
    p.add_argument("--data", required=True, help="folder holding one subfolder per volume")
    p.add_argument("--name", default="Corvane Test Server")
    p.add_argument("--instance", help="DNS-SD instance name (default: --name)")
    p.add_argument("--device-id", default="standin-0001")
    p.add_argument("--version", default="1.0.0")
    auth = p.add_mutually_exclusive_group(required=True)
    auth.add_argument("--console", help="console base URL that checks access tokens")
    auth.add_argument("--tokens", help="accepted tokens, comma-separated; TOKEN=USER names the user")
    p.add_argument("--deny", default="", help="refused users (id, e-mail or token), comma-separated")
    p.add_argument("--volume", action="append", help="NAME or NAME:shared; repeatable")
    p.add_argument("--credential-ttl", type=int, default=600, help="seconds an SFTP credential lasts")
    p.add_argument("--announce", action="store_true", help="announce by DNS-SD through avahi-publish")
    p.add_argument("--announce-host", help="host name of the explicit address record")
    p.add_argument("--announce-address", help="announce this address with an explicit host record")
    p.add_argument("--rclone", default="rclone")
    return p.parse_args(argv)


def main(argv):
    args = _parse_args(argv)
    tokens = None
    if args.tokens is not None:
        tokens = dict(t.partition("=")[::2] for t in args.tokens.split(",") if t)
        tokens = {t: user or t for t, user in tokens.items()}
    volumes = DEFAULT_VOLUMES
    if args.volume:
        volumes = [{"name": v.rsplit(":", 1)[0], "shared": True} if v.endswith(":shared") else v
                   for v in args.volume]
    stop = threading.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: stop.set())
    try:
        server = LanServer(
            args.data, host=args.host, port=args.port, control_port=args.control_port,
            name=args.name, device_id=args.device_id, version=args.version,
            console_url=args.console, tokens=tokens, volumes=volumes,
            denied=[d for d in args.deny.split(",") if d], credential_ttl=args.credential_ttl,
            announce=args.announce, instance=args.instance, announce_host=args.announce_host,
            announce_address=args.announce_address, rclone=args.rclone)
    except ValueError as err:
        _log(str(err))
        return 2
    with server:
        ready = {k: v for k, v in server.state().items() if k in ("url", "port", "control_url", "host", "data_dir")}
        print("READY " + json.dumps(ready), flush=True)
        stop.wait()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
