#!/usr/bin/env python3
"""Stand-in for the Corvane cloud console, for tests and the local demo.

It answers every request the daemon sends to the console, from in-memory data, and has a
control API under /_test/ (never a console path) through which tests set data, queue faults,
issue and kill tokens and read the requests that arrived. It binds to loopback addresses only.

    python3 testing/console/console.py --host 127.0.0.1 --port 0 [--state seed.json] [--verbose]

prints its base address on one line and serves until it is killed. Import it to run it inside a
test: ConsoleStandIn(...).start(), .url, .stop(), and methods mirroring the control API.

Control API (JSON in and out; a bad input is answered 400 {"detail": ...}):
  POST /_test/reset {"empty"?}            back to the starting data; failures, tokens, log cleared
  GET  /_test/state                       the data (tokens left out)
  POST /_test/state {collections}         upsert entries by key (id, device_id, machine_id)
  PUT  /_test/state {collections}         each named collection replaced whole
  POST /_test/settings {settings}         see DEFAULT_SETTINGS
  POST /_test/failures {rule} or [rules]  -> {"ids": [...]}; GET lists, DELETE clears, DELETE /{id}
  GET  /_test/requests?method=&path=      -> {"requests": [...]} (path is a glob); DELETE clears
  POST /_test/tokens {"user_id"|"email"}  -> a token pair, as a browser sign-in would give
  POST /_test/tokens/revoke, /_test/tokens/expire {"token"|"user_id"}
  POST /_test/upgrade {latest_version, platform, content_b64|content_text, signature, chunked,
                       fault, redirects, has_update, binaries}
  POST /_test/backups/{id}/pair {"peer_device_id"?, "syncthing_folder_id"?}
  POST /_test/fault {"mode": fail|hang|slow|garbage|refuse|null, "paths"?: [globs]}
                                          a lasting fault on console paths (testing/fixtures/faults.py);
                                          refuse closes the port until the mode changes

The real console's internals are not ours to copy; this one behaves like this:

- Tokens are opaque random strings, "cva_..." for access and "cvr_..." for refresh tokens. An
  access token lives `access_ttl` seconds (default 3600); refresh tokens live `refresh_ttl`
  seconds, 0 meaning until revoked. A missing, unknown, revoked or expired access token is
  answered 401 {"detail": ...}.
- POST /api/client/auth/refresh returns a new access token and, with `rotate_refresh_tokens`
  (default on), a new refresh token, revoking the one presented; with rotation off the same
  refresh token comes back. Access tokens issued earlier stay valid until they expire. The
  answer's `expires_at` is RFC 3339 UTC text.
- GET /client/signin?redirect_uri=... shows an account picker (the demo user preselected) with
  "Sign in" and "Cancel". The form posts back and is answered 303 to redirect_uri carrying
  access_token, refresh_token and expires_at (whole seconds since 1970) in the fragment, or
  error=access_denied with an error_description after "Cancel". Settings switch the hand-back to
  the query string, to an error, to an ISO expiry, or to redirect at once without the page.
  redirect_uri must be plain http to 127.0.0.1, localhost or [::1].
- A user sees the servers of the organisations they belong to; a server's `org` carries the
  user's role in that organisation.
- Machine registration is idempotent per (org_id, fingerprint): 201 the first time, then 200 with
  the same machine_id. A new backup is answered 201 and is paired at once (peer_device_id = the
  server's Syncthing device ID, a fresh syncthing_folder_id) unless `pair_on_create` is off.
  Backup deletion and the device ID report answer 204.
- Upgrade check: has_update when a build is loaded for the platform and latest_version is newer
  than current_version (dotted numbers; a current version that is not dotted numbers counts as
  older when it differs). binaries.corvane_client points at /downloads/<platform>/<file>; the
  build's detached signature is served at that address followed by ".sig". A build's `redirects`
  (n) makes that address /redirect/<n>/<platform>/<file>, which takes n redirects to reach the
  download (the signature's too). A build's `fault` spoils its download: "short" declares the
  whole length and closes after half, "long" declares the length but sends 1000 bytes more
  (chunked), "stall" declares the length, sends half and then nothing until the client leaves.
"""

import argparse
import base64
import copy
import fnmatch
import hashlib
import html
import ipaddress
import json
import os
import posixpath
import secrets
import select
import signal
import socket
import sys
import threading
import time
from datetime import datetime, timezone
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, quote, unquote, urlencode, urlsplit, urlunsplit

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from fixtures import faults  # noqa: E402

MAX_BODY = 64 * 1024 * 1024
REQUEST_LOG_LIMIT = 10000
DOWNLOAD_CHUNK = 32 * 1024
DOWNLOAD_FAULTS = (None, "short", "long", "stall")

DEFAULT_SETTINGS = {
    "access_ttl": 3600,
    "refresh_ttl": 0,
    "rotate_refresh_tokens": True,
    "refresh_omit": [],  # keys left out of the refresh answer
    "refresh_expires_format": "iso",  # "iso" or "epoch"
    "signin_delivery": "fragment",  # "fragment" or "query"
    "signin_error": None,  # {"error": ..., "error_description": ...} handed back instead of tokens
    "signin_omit": [],  # keys left out of the sign-in hand-back
    "signin_expires_format": "epoch",  # "epoch" or "iso"
    "signin_auto": False,  # redirect straight away as the default user, no page
    "default_user": "u-demo",
    "pair_on_create": True,
}

SETTING_CHOICES = {
    "refresh_expires_format": ("iso", "epoch"),
    "signin_delivery": ("fragment", "query"),
    "signin_expires_format": ("iso", "epoch"),
}

_B32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"


def _luhn32(chars):
    factor, total = 1, 0
    for ch in chars:
        addend = factor * _B32.index(ch)
        factor = 1 if factor == 2 else 2
        total += addend // 32 + addend % 32
    return _B32[(32 - total % 32) % 32]


def syncthing_device_id(raw):
    """A Syncthing device ID for 32 bytes, check characters included, so Syncthing accepts it."""
    encoded = base64.b32encode(raw).decode().rstrip("=")
    checked = "".join(encoded[i:i + 13] + _luhn32(encoded[i:i + 13]) for i in range(0, 52, 13))
    return "-".join(checked[i:i + 7] for i in range(0, 56, 7))


def demo_syncthing_device_id(name):
    """Stable Syncthing device ID for a seeded server, so demo data stays the same across runs."""
    return syncthing_device_id(hashlib.sha256(b"corvane-console-stand-in " + name.encode()).digest())


DEFAULT_SEED = {
    "orgs": [
        {"id": "org-acme", "name": "Acme Backups", "slug": "acme"},
        {"id": "org-other", "name": "Other Co", "slug": "other"},
    ],
    "users": [
        {"id": "u-demo", "email": "demo@corvane.test", "name": "Demo User", "orgs": {"org-acme": "admin"}},
        {"id": "u-sam", "email": "sam@corvane.test", "name": "Sam Other", "orgs": {"org-other": "member"}},
    ],
    "servers": [
        {"device_id": "dev-alpha", "name": "Alpha NAS", "status": "online", "role": "admin",
         "folder_path": "/volume1/backups", "org_id": "org-acme"},
        {"device_id": "dev-beta", "name": "Beta Vault", "status": "offline", "role": "member",
         "folder_path": "/data/backups", "org_id": "org-acme"},
        {"device_id": "dev-gamma", "name": "Gamma Store", "status": "online", "role": "member",
         "folder_path": "/srv/backups", "org_id": "org-other"},
    ],
    "sources": {
        "dev-alpha": [
            {"name": "backups", "path": "/volume1/backups", "shared": True},
            {"name": "archive", "path": "/volume2/archive", "shared": False},
        ],
        "dev-beta": [{"name": "data", "path": "/data", "shared": True}],
        "dev-gamma": [{"name": "store", "path": "/srv", "shared": True}],
    },
    "files": [
        {"device_id": "dev-alpha", "source": "backups", "path": "/", "entries": [
            {"name": "clients", "path": "/clients", "type": "folder"},
            {"name": "Projects", "path": "/Projects", "type": "Folder"},
            {"name": ".snapshots", "path": "/.snapshots", "type": "folder"},
            {"name": "README.txt", "path": "/README.txt", "type": "file"},
        ]},
        {"device_id": "dev-alpha", "source": "backups", "path": "/clients", "entries": [
            {"name": "pc1", "path": "/clients/pc1", "type": "folder"},
        ]},
        {"device_id": "dev-alpha", "source": "backups", "path": "/clients/pc1", "entries": []},
        {"device_id": "dev-alpha", "source": "backups", "path": "/Projects", "entries": []},
        {"device_id": "dev-alpha", "source": "archive", "path": "/", "entries": []},
        {"device_id": "dev-beta", "source": "data", "path": "/", "entries": []},
        {"device_id": "dev-gamma", "source": "store", "path": "/", "entries": []},
    ],
    "machines": [],
    "backups": [],
    "upgrade": {"latest_version": "1.0.0", "builds": {}},
}

BACKUP_KEYS = ("id", "is_enabled", "source_path", "role", "peer_device_id", "syncthing_folder_id",
               "server_device_id", "server_name")


class StandInError(ValueError):
    """Bad input to the control API or to a state method."""


# ---------------------------------------------------------------- small helpers


def _now():
    return time.time()


def _rfc3339(epoch):
    return datetime.fromtimestamp(int(epoch), timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def _format_expiry(epoch, fmt):
    return str(int(epoch)) if fmt == "epoch" else _rfc3339(epoch)


def _version_key(text):
    text = text.strip().lstrip("vV")
    parts = text.split(".")
    if not text or not all(p.isdigit() for p in parts):
        return None
    return [int(p) for p in parts]


def version_is_newer(latest, current):
    latest_key, current_key = _version_key(latest), _version_key(current)
    if latest_key is None:
        return False
    if current_key is None:
        return latest != current
    width = max(len(latest_key), len(current_key))
    return latest_key + [0] * (width - len(latest_key)) > current_key + [0] * (width - len(current_key))


def _clean_listing_path(path):
    cleaned = posixpath.normpath("/" + path.strip("/"))
    return "/" if cleaned in ("/", "//") else cleaned


def allowed_redirect(uri):
    """Only plain-http loopback targets: the daemon's callback, never anything that leaves the host."""
    if not isinstance(uri, str) or not uri or any(c in uri for c in "\\\r\n\t ") or not uri.isprintable():
        return False
    try:
        parts = urlsplit(uri)
        parts.port  # raises on a malformed port
    except ValueError:
        return False
    if parts.scheme != "http" or parts.username is not None or parts.password is not None:
        return False
    return parts.hostname in ("127.0.0.1", "localhost", "::1")


def _hand_back_url(redirect_uri, params, delivery):
    parts = urlsplit(redirect_uri)
    encoded = urlencode(params, quote_via=quote)
    if delivery == "query":
        query = parts.query + "&" + encoded if parts.query else encoded
        return urlunsplit((parts.scheme, parts.netloc, parts.path, query, ""))
    return urlunsplit((parts.scheme, parts.netloc, parts.path, parts.query, encoded))


def loopback_bind(host):
    """Address family and address to bind for host; anything but loopback is refused."""
    if host == "localhost":
        return socket.AF_INET, "127.0.0.1"
    try:
        ip = ipaddress.ip_address(host.strip("[]"))
    except ValueError:
        raise StandInError("host must be a loopback address, not %r" % host) from None
    if not ip.is_loopback:
        raise StandInError("refusing to listen on non-loopback address %s" % ip)
    return (socket.AF_INET6 if ip.version == 6 else socket.AF_INET), str(ip)


def _need_text(obj, key, required=True):
    value = obj.get(key, "")
    if not isinstance(value, str):
        raise StandInError("%s must be text" % key)
    if required and not value:
        raise StandInError("%s is required" % key)
    return value


class Reply:
    def __init__(self, status, body=b"", content_type=None, headers=None, chunked=False, fault=None):
        self.status = status
        self.body = body
        self.content_type = content_type
        self.headers = headers or {}
        self.chunked = chunked
        self.fault = fault  # one of DOWNLOAD_FAULTS


def json_reply(status, obj, headers=None):
    return Reply(status, json.dumps(obj, separators=(",", ":")).encode(), "application/json", headers)


def detail_reply(status, text):
    return json_reply(status, {"detail": text})


def html_reply(status, page):
    return Reply(status, page.encode(), "text/html; charset=utf-8", {"Cache-Control": "no-store"})


class Request:
    def __init__(self, method, raw_path, query, headers, body):
        self.method = method
        self.raw_path = raw_path
        self.query_text = query
        self.query = parse_qs(query, keep_blank_values=True)
        self.headers = headers
        self.body = body
        self.params = {}
        self.user = None

    def arg(self, key):
        values = self.query.get(key)
        return values[0] if values else ""

    def json_object(self):
        try:
            obj = json.loads(self.body.decode("utf-8") or "null")
        except (UnicodeDecodeError, ValueError):
            raise StandInError("request body is not valid JSON") from None
        if not isinstance(obj, dict):
            raise StandInError("request body must be a JSON object")
        return obj


def _route_table(routes):
    return [(method, pattern.strip("/").split("/"), handler, auth) for method, pattern, handler, auth in routes]


def _match(table, method, raw_path):
    """(handler, auth, params, path_known); handler is None when no route takes the method."""
    segments = raw_path.lstrip("/").split("/")
    path_known = False
    for route_method, pattern, handler, auth in table:
        if len(pattern) != len(segments):
            continue
        params = {}
        for want, got in zip(pattern, segments):
            if want.startswith("{"):
                if not got:
                    break
                params[want[1:-1]] = unquote(got)
            elif want != got:
                break
        else:
            path_known = True
            if route_method == method or (method == "HEAD" and route_method == "GET"):
                return handler, auth, params, True
    return None, False, None, path_known


# ---------------------------------------------------------------- the stand-in


class ConsoleStandIn:
    """The console stand-in: its data, its HTTP server and the test controls.

    Every public method may be called from any thread while the server runs; one lock guards
    all data.
    """

    def __init__(self, host="127.0.0.1", port=0, state=None, verbose=False):
        self._family, self._bind_host = loopback_bind(host)
        self._port = port
        self._verbose = verbose
        self._seed_layers = [DEFAULT_SEED] + ([state] if state else [])
        self._lock = threading.RLock()
        self._stopping = threading.Event()
        self._server = None
        self._thread = None
        self._bound_port = None
        self._fault = faults.FaultSwitch(on_refuse=self._stop_listening, on_restore=self._listen_again)
        self._failures = []
        self._next_failure_id = 1
        self._requests = []
        self._load_seed(empty=False)
        self._console_routes = _route_table([
            ("GET", "/", self._api_root, False),
            ("GET", "/client/signin", self._api_signin_page, False),
            ("POST", "/client/signin", self._api_signin_submit, False),
            ("POST", "/api/client/auth/refresh", self._api_refresh, False),
            ("GET", "/api/users/me", self._api_me, True),
            ("GET", "/api/client/servers", self._api_servers, True),
            ("GET", "/api/client/backups", self._api_list_backups, True),
            ("POST", "/api/client/backups", self._api_create_backup, True),
            ("DELETE", "/api/client/backups/{id}", self._api_delete_backup, True),
            ("POST", "/api/client/machines/register", self._api_register_machine, True),
            ("POST", "/api/client/machines/{id}/syncthing-device-id", self._api_report_device_id, True),
            ("GET", "/api/devices/{id}/sources", self._api_sources, True),
            ("GET", "/api/files", self._api_files, True),
            ("GET", "/api/installer/upgrade/check", self._api_upgrade_check, False),
            ("GET", "/downloads/{platform}/{name}", self._api_download, False),
            ("GET", "/redirect/{hops}/{platform}/{name}", self._api_download_redirect, False),
        ])
        self._control_routes = _route_table([
            ("POST", "/_test/reset", self._ctl_reset, False),
            ("GET", "/_test/state", self._ctl_get_state, False),
            ("POST", "/_test/state", self._ctl_merge_state, False),
            ("PUT", "/_test/state", self._ctl_replace_state, False),
            ("POST", "/_test/settings", self._ctl_settings, False),
            ("GET", "/_test/failures", self._ctl_list_failures, False),
            ("POST", "/_test/failures", self._ctl_add_failure, False),
            ("DELETE", "/_test/failures", self._ctl_clear_failures, False),
            ("DELETE", "/_test/failures/{id}", self._ctl_remove_failure, False),
            ("GET", "/_test/requests", self._ctl_requests, False),
            ("DELETE", "/_test/requests", self._ctl_clear_requests, False),
            ("POST", "/_test/tokens", self._ctl_issue_tokens, False),
            ("POST", "/_test/tokens/revoke", self._ctl_revoke, False),
            ("POST", "/_test/tokens/expire", self._ctl_expire, False),
            ("POST", "/_test/upgrade", self._ctl_upgrade, False),
            ("POST", "/_test/backups/{id}/pair", self._ctl_pair, False),
            ("POST", "/_test/fault", self._ctl_fault, False),
        ])

    # ------------------------------------------------------------ lifecycle

    def _serve(self, family, host, port):
        class Server(ThreadingHTTPServer):
            address_family = family
            daemon_threads = True
            block_on_close = False
            allow_reuse_address = True
            # The socketserver default of 5 drops connections under a burst (a SYN retried a
            # second later and more), which a real console's listen queue would accept.
            request_queue_size = 128

            def handle_error(self, request, client_address):
                # A client that hangs up mid-request (a daemon killed on purpose) is no fault.
                if not isinstance(sys.exc_info()[1], (ConnectionResetError, BrokenPipeError)):
                    super().handle_error(request, client_address)

        server = Server((host, port), _Handler)
        server.standin = self
        # A short poll keeps stop() quick; tests start and stop one stand-in each.
        thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05},
                                  name="console-stand-in", daemon=True)
        thread.start()
        return server, thread

    def start(self):
        self._stopping.clear()
        self._extra = []
        self._server, self._thread = self._serve(self._family, self._bind_host, self._port)
        self._bound_port = self._server.server_address[1]
        return self

    def _stop_listening(self):
        """The main address refuses connections (the namespace address, if any, stays)."""
        with self._lock:
            server, self._server = self._server, None
        if server is not None:
            server.shutdown()
            server.server_close()
            self._thread.join()

    def _listen_again(self):
        with self._lock:
            if self._server is None and not self._stopping.is_set():
                self._server, self._thread = self._serve(self._family, self._bind_host, self._bound_port)

    def also_listen(self, host):
        """Serves the same console on the test namespace's host-side address too, so that a LAN
        server stand-in inside the namespace (whose 127.0.0.1 is its own) can check tokens."""
        if ipaddress.ip_address(host) not in ipaddress.ip_network("10.254.0.0/30"):
            raise StandInError("only the test namespace's addresses may be added, not %r" % host)
        self._extra.append(self._serve(socket.AF_INET, host, self.port))
        return "http://%s:%d" % (host, self.port)

    def stop(self):
        if self._bound_port is None:
            return
        self._stopping.set()  # wakes handlers sleeping on a queued delay or held by a fault
        listening = [(self._server, self._thread)] if self._server is not None else []
        for server, thread in [*listening, *self._extra]:
            server.shutdown()
            server.server_close()
            thread.join()
        self._extra = []
        self._server = None
        self._bound_port = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    @property
    def port(self):
        return self._bound_port

    @property
    def url(self):
        host = self._bind_host
        return "http://%s:%d" % ("[%s]" % host if ":" in host else host, self.port)

    # ------------------------------------------------------------ state

    def _load_seed(self, empty):
        with self._lock:
            self._settings = dict(DEFAULT_SETTINGS)
            self._orgs, self._users, self._servers = {}, {}, {}
            self._sources, self._files, self._machines, self._backups = {}, {}, {}, {}
            self._upgrade = {"latest_version": "", "builds": {}, "has_update": None, "binaries": None}
            self._tokens = {}
            if not empty:
                for layer in self._seed_layers:
                    self._apply(layer, replace=True)

    def reset(self, empty=False):
        """Back to the starting data (or to nothing at all); failures, faults, tokens and the log
        are cleared."""
        self.fault(None)
        with self._lock:
            self._load_seed(empty)
            self._failures.clear()
            self._requests.clear()

    def fault(self, mode=None, paths=None):
        """A lasting fault on console paths (globs; all of them when none are given) until it is
        switched off with None: see testing/fixtures/faults.py for the modes."""
        return self._fault.set(mode, paths)

    def update_state(self, data):
        """Upsert: entries merge into existing ones with the same key; other entries stay."""
        with self._lock:
            self._apply(data, replace=False)

    def replace_state(self, data):
        """Each collection named in data replaces that collection whole; others stay."""
        with self._lock:
            self._apply(data, replace=True)

    def configure(self, **settings):
        with self._lock:
            self._apply({"settings": settings}, replace=False)
            return dict(self._settings)

    def _apply(self, data, replace):
        if not isinstance(data, dict):
            raise StandInError("state must be a JSON object")
        unknown = set(data) - {"settings", "orgs", "users", "servers", "sources", "files", "machines",
                               "backups", "upgrade"}
        if unknown:
            raise StandInError("unknown state keys: %s" % ", ".join(sorted(unknown)))
        with self._lock:
            saved = self._data_tables()
            try:
                self._apply_collections(data, replace)
            except (StandInError, TypeError, ValueError, AttributeError) as err:
                (self._settings, self._orgs, self._users, self._servers, self._sources, self._files,
                 self._machines, self._backups, self._upgrade) = saved
                raise StandInError(str(err)) from None

    def _data_tables(self):
        return copy.deepcopy((self._settings, self._orgs, self._users, self._servers, self._sources,
                              self._files, self._machines, self._backups, self._upgrade))

    def _apply_collections(self, data, replace):
        if "settings" in data:
            self._apply_settings(data["settings"], replace)
        keyed = (("orgs", self._orgs, "id", self._norm_org), ("users", self._users, "id", self._norm_user),
                 ("servers", self._servers, "device_id", self._norm_server),
                 ("machines", self._machines, "machine_id", self._norm_machine),
                 ("backups", self._backups, "id", self._norm_backup))
        for name, table, key, normalise in keyed:
            if name not in data:
                continue
            if not isinstance(data[name], list):
                raise StandInError("%s must be a list" % name)
            if replace:
                table.clear()
            for entry in data[name]:
                if not isinstance(entry, dict) or not isinstance(entry.get(key), str) or not entry[key]:
                    raise StandInError("every entry of %s needs a text %s" % (name, key))
                merged = dict(table.get(entry[key], {}))
                merged.update(entry)
                table[entry[key]] = normalise(merged)
        if "sources" in data:
            if not isinstance(data["sources"], dict):
                raise StandInError("sources must map device ids to lists")
            if replace:
                self._sources.clear()
            for device_id, sources in data["sources"].items():
                if not isinstance(sources, list):
                    raise StandInError("sources of %s must be a list" % device_id)
                self._sources[device_id] = copy.deepcopy(sources)
        if "files" in data:
            if not isinstance(data["files"], list):
                raise StandInError("files must be a list")
            if replace:
                self._files.clear()
            for listing in data["files"]:
                if not isinstance(listing, dict):
                    raise StandInError("every files entry must be an object")
                key = (_need_text(listing, "device_id"), _need_text(listing, "source"),
                       _clean_listing_path(_need_text(listing, "path", required=False)))
                entries = listing.get("entries", [])
                if entries is not None and not isinstance(entries, list):
                    raise StandInError("entries must be a list or null")
                self._files[key] = copy.deepcopy(entries)
        if "upgrade" in data:
            self._apply_upgrade(data["upgrade"], replace)

    def _apply_settings(self, settings, replace):
        if not isinstance(settings, dict):
            raise StandInError("settings must be an object")
        unknown = set(settings) - set(DEFAULT_SETTINGS)
        if unknown:
            raise StandInError("unknown settings: %s" % ", ".join(sorted(unknown)))
        for key, choices in SETTING_CHOICES.items():
            if key in settings and settings[key] not in choices:
                raise StandInError("%s must be one of %s" % (key, ", ".join(choices)))
        error = settings.get("signin_error")
        if error is not None and not (isinstance(error, dict) and all(isinstance(v, str) for v in error.values())):
            raise StandInError("signin_error must be null or an object of texts")
        if replace:
            self._settings = dict(DEFAULT_SETTINGS)
        self._settings.update(copy.deepcopy(settings))

    def _apply_upgrade(self, upgrade, replace):
        if not isinstance(upgrade, dict):
            raise StandInError("upgrade must be an object")
        if replace:
            self._upgrade = {"latest_version": "", "builds": {}, "has_update": None, "binaries": None}
        for key, value in upgrade.items():
            if key == "builds":
                if not isinstance(value, dict):
                    raise StandInError("builds must map platforms to builds")
                for platform, build in value.items():
                    self._upgrade["builds"][platform] = self._norm_build(build)
            elif key in ("latest_version", "has_update", "binaries"):
                self._upgrade[key] = copy.deepcopy(value)
            else:
                raise StandInError("unknown upgrade key: %s" % key)

    @staticmethod
    def _norm_build(build):
        if not isinstance(build, dict):
            raise StandInError("a build must be an object")
        if "content_b64" in build:
            content = base64.b64decode(build["content_b64"])
        elif "content_text" in build:
            content = build["content_text"].encode()
        elif isinstance(build.get("content"), (bytes, bytearray)):
            content = bytes(build["content"])
        else:
            raise StandInError("a build needs content_b64 or content_text")
        signature = build.get("signature")
        if signature is not None and not isinstance(signature, str):
            raise StandInError("signature must be text")
        fault, redirects = build.get("fault"), build.get("redirects", 0)
        if fault not in DOWNLOAD_FAULTS:
            raise StandInError("fault must be one of %s, or null" % ", ".join(DOWNLOAD_FAULTS[1:]))
        if not isinstance(redirects, int) or isinstance(redirects, bool) or redirects < 0:
            raise StandInError("redirects must be a whole number")
        return {"content": content, "signature": signature, "chunked": bool(build.get("chunked", False)),
                "file": build.get("file") or "corvane-auto-backup", "fault": fault, "redirects": redirects}

    def _norm_org(self, org):
        return {"id": org["id"], "name": org.get("name", ""), "slug": org.get("slug", "")}

    def _norm_user(self, user):
        orgs = user.get("orgs", {})
        if not isinstance(orgs, dict):
            raise StandInError("a user's orgs map org ids to roles")
        out = {"id": user["id"], "email": user.get("email", ""), "name": user.get("name", ""),
               "orgs": dict(orgs)}
        if user.get("avatar_url"):
            out["avatar_url"] = user["avatar_url"]
        return out

    def _norm_server(self, server):
        out = {k: server.get(k, "") for k in ("device_id", "name", "status", "role", "folder_path", "org_id")}
        if not out["org_id"] and isinstance(server.get("org"), dict):
            out["org_id"] = server["org"].get("id", "")
        out["syncthing_device_id"] = server.get("syncthing_device_id") or demo_syncthing_device_id(out["device_id"])
        return out

    def _norm_machine(self, machine):
        out = {k: machine.get(k, "") for k in ("machine_id", "org_id", "fingerprint", "name", "platform",
                                               "installer_version", "syncthing_device_id")}
        return out

    def _norm_backup(self, backup):
        out = {"id": backup["id"], "is_enabled": bool(backup.get("is_enabled", True))}
        for key in BACKUP_KEYS[2:] + ("machine_id", "destination_path"):
            out[key] = backup.get(key, "")
        if not out["role"]:
            out["role"] = "source"
        server = self._servers.get(out["server_device_id"])
        if not out["server_name"] and server:
            out["server_name"] = server["name"]
        return out

    def state(self):
        """A copy of the data, tokens left out; builds appear as size and digest."""
        with self._lock:
            upgrade = {k: copy.deepcopy(v) for k, v in self._upgrade.items() if k != "builds"}
            upgrade["builds"] = {
                platform: {"file": b["file"], "size": len(b["content"]),
                           "sha256": hashlib.sha256(b["content"]).hexdigest(),
                           "signature": b["signature"], "chunked": b["chunked"], "fault": b["fault"],
                           "redirects": b["redirects"]}
                for platform, b in self._upgrade["builds"].items()}
            return {
                "settings": copy.deepcopy(self._settings),
                "orgs": copy.deepcopy(list(self._orgs.values())),
                "users": copy.deepcopy(list(self._users.values())),
                "servers": copy.deepcopy(list(self._servers.values())),
                "sources": copy.deepcopy(self._sources),
                "files": [{"device_id": d, "source": s, "path": p, "entries": copy.deepcopy(e)}
                          for (d, s, p), e in self._files.items()],
                "machines": copy.deepcopy(list(self._machines.values())),
                "backups": copy.deepcopy(list(self._backups.values())),
                "upgrade": upgrade,
            }

    def set_upgrade(self, latest_version=None, platform="linux", content=None, signature=None, chunked=False,
                    fault=None, redirects=0, **answer):
        """Load a build (bytes) for platform and/or force the check's has_update or binaries."""
        upgrade = dict(answer)
        if latest_version is not None:
            upgrade["latest_version"] = latest_version
        if content is not None:
            upgrade["builds"] = {platform: {"content": content, "signature": signature, "chunked": chunked,
                                            "fault": fault, "redirects": redirects}}
        self.update_state({"upgrade": upgrade})

    def pair_backup(self, backup_id, peer_device_id=None, syncthing_folder_id=None):
        """What the console does once the server side is ready: fill in the peer and folder IDs."""
        with self._lock:
            backup = self._backups.get(backup_id)
            if backup is None:
                raise StandInError("no backup %s" % backup_id)
            server = self._servers.get(backup["server_device_id"])
            backup["peer_device_id"] = peer_device_id or (server["syncthing_device_id"] if server else
                                                          syncthing_device_id(secrets.token_bytes(32)))
            backup["syncthing_folder_id"] = syncthing_folder_id or self._new_folder_id()
            return dict(backup)

    @staticmethod
    def _new_folder_id():
        return "cvb-%s-%s" % (secrets.token_hex(3), secrets.token_hex(3))

    # ------------------------------------------------------------ tokens

    def issue_tokens(self, user_id=None, email=None):
        """A fresh token pair for a user, as a completed sign-in would give."""
        with self._lock:
            user = self._find_user(user_id, email)
            access, expires = self._new_token("access", user["id"])
            refresh, _ = self._new_token("refresh", user["id"])
            return {"access_token": access, "refresh_token": refresh, "expires_at": _rfc3339(expires),
                    "user_id": user["id"], "email": user["email"], "name": user["name"]}

    def _find_user(self, user_id=None, email=None):
        if email:
            for user in self._users.values():
                if user["email"].lower() == email.lower():
                    return user
            raise StandInError("no user with email %s" % email)
        user = self._users.get(user_id or self._settings["default_user"])
        if user is None:
            raise StandInError("no user %s" % (user_id or self._settings["default_user"]))
        return user

    def _new_token(self, kind, user_id):
        token = ("cva_" if kind == "access" else "cvr_") + secrets.token_urlsafe(32)
        ttl = self._settings["access_ttl"] if kind == "access" else self._settings["refresh_ttl"]
        expires = _now() + ttl if ttl else None
        self._tokens[token] = {"kind": kind, "user_id": user_id, "expires": expires, "revoked": False}
        return token, (expires if expires is not None else _now() + 365 * 86400)

    def _live_token(self, token, kind):
        record = self._tokens.get(token)
        if record is None or record["kind"] != kind or record["revoked"]:
            return None
        if record["expires"] is not None and record["expires"] <= _now():
            return None
        return record

    def user_for_token(self, access_token):
        """The user an access token belongs to, or None when the console would refuse it."""
        with self._lock:
            record = self._live_token(access_token, "access")
            return copy.deepcopy(self._users.get(record["user_id"])) if record else None

    def _tokens_for(self, token, user_id):
        if token:
            return [self._tokens[token]] if token in self._tokens else []
        if user_id:
            return [r for r in self._tokens.values() if r["user_id"] == user_id]
        raise StandInError("give a token or a user_id")

    def revoke(self, token=None, user_id=None):
        """Revoke one token (access or refresh) or every token of a user; returns how many."""
        with self._lock:
            records = self._tokens_for(token, user_id)
            for record in records:
                record["revoked"] = True
            return len(records)

    def expire(self, token=None, user_id=None):
        """Make tokens past their expiry, as if their time had run out."""
        with self._lock:
            records = self._tokens_for(token, user_id)
            for record in records:
                record["expires"] = _now() - 1
            return len(records)

    # ------------------------------------------------------------ failures and request log

    def fail(self, method="*", path="*", status=None, body=None, content_type=None, delay=0, drop=False,
             times=1):
        """Queue a fault for requests whose method and path (a glob on the raw path) match.

        status answers with that status and body (an object becomes JSON, text is sent as is);
        delay waits that many seconds first (alone: a slow but normal answer); drop closes the
        connection without answering. times is how often it fires; None keeps it for good.
        """
        rule = {"method": method, "path": path, "status": status, "body": body, "content_type": content_type,
                "delay": delay, "drop": drop, "times": times}
        return self._add_failure(rule)

    def _add_failure(self, rule):
        rule = dict(rule)
        rule.setdefault("method", "*")
        rule.setdefault("path", "*")
        rule.setdefault("times", 1)
        if not isinstance(rule["method"], str) or not isinstance(rule["path"], str):
            raise StandInError("method and path must be text")
        if rule.get("status") is None and not rule.get("drop") and not rule.get("delay"):
            raise StandInError("a failure needs a status, a delay or drop")
        if rule.get("status") is not None and not (isinstance(rule["status"], int) and 100 <= rule["status"] <= 599):
            raise StandInError("status must be an HTTP status code")
        if rule["times"] is not None and (not isinstance(rule["times"], int) or rule["times"] < 1):
            raise StandInError("times must be a positive whole number or null")
        if not isinstance(rule.get("delay") or 0, (int, float)):
            raise StandInError("delay must be a number of seconds")
        if rule["path"].startswith("/_test"):
            raise StandInError("control paths cannot be made to fail")
        with self._lock:
            rule["id"] = self._next_failure_id
            self._next_failure_id += 1
            self._failures.append(rule)
            return rule["id"]

    def failures(self):
        with self._lock:
            return copy.deepcopy(self._failures)

    def clear_failures(self, failure_id=None):
        with self._lock:
            self._failures = [f for f in self._failures if failure_id is not None and f["id"] != failure_id]

    def _take_failure(self, method, raw_path):
        with self._lock:
            for rule in self._failures:
                if rule["method"] not in ("*", method) or not fnmatch.fnmatchcase(raw_path, rule["path"]):
                    continue
                if rule["times"] is not None:
                    rule["times"] -= 1
                    if rule["times"] == 0:
                        self._failures.remove(rule)
                return dict(rule)
        return None

    def requests(self, method=None, path=None):
        """Requests received on console paths, oldest first; path is a glob on the raw path."""
        with self._lock:
            return [copy.deepcopy(r) for r in self._requests
                    if (method is None or r["method"] == method)
                    and (path is None or fnmatch.fnmatchcase(r["path"], path))]

    def clear_requests(self):
        with self._lock:
            self._requests.clear()

    def _log_request(self, request):
        body_text = request.body.decode("utf-8", "replace")
        try:
            parsed = json.loads(body_text) if body_text else None
        except ValueError:
            parsed = None
        entry = {"method": request.method, "path": request.raw_path, "query": request.query_text,
                 "args": {k: v[0] for k, v in request.query.items()}, "headers": dict(request.headers.items()),
                 "body": body_text, "json": parsed, "status": None, "time": _rfc3339(_now())}
        with self._lock:
            self._requests.append(entry)
            del self._requests[:-REQUEST_LOG_LIMIT]
        return entry

    # ------------------------------------------------------------ request handling

    def _handle(self, request):
        """The reply for a request, or None to drop the connection."""
        if request.raw_path == "/_test" or request.raw_path.startswith("/_test/"):
            return self._dispatch(self._control_routes, request)
        entry = self._log_request(request)
        rule = self._take_failure(request.method, request.raw_path)
        reply = None
        if rule:
            if rule.get("delay"):
                self._stopping.wait(rule["delay"])
            if rule.get("drop"):
                return None
            if rule.get("status") is not None:
                reply = self._failure_reply(rule)
        if reply is None:
            reply = self._dispatch(self._console_routes, request)
        with self._lock:
            entry["status"] = reply.status
        return reply

    @staticmethod
    def _failure_reply(rule):
        body = rule.get("body")
        if body is None:
            return Reply(rule["status"], b"", rule.get("content_type"))
        if isinstance(body, str):
            return Reply(rule["status"], body.encode(), rule.get("content_type") or "text/html; charset=utf-8")
        reply = json_reply(rule["status"], body)
        reply.content_type = rule.get("content_type") or reply.content_type
        return reply

    def _dispatch(self, table, request):
        handler, auth, params, path_known = _match(table, request.method, request.raw_path)
        if handler is None:
            return detail_reply(405, "method not allowed") if path_known else detail_reply(404, "not found")
        request.params = params
        if auth:
            with self._lock:
                record = self._live_token(self._bearer(request), "access")
                request.user = copy.deepcopy(self._users.get(record["user_id"])) if record else None
            if request.user is None:
                return detail_reply(401, "invalid or expired access token")
        try:
            return handler(request)
        except StandInError as err:
            return detail_reply(400, str(err))

    @staticmethod
    def _bearer(request):
        scheme, _, token = request.headers.get("Authorization", "").partition(" ")
        return token.strip() if scheme.lower() == "bearer" else ""

    # ------------------------------------------------------------ console: sign-in and tokens

    def _api_root(self, request):
        return html_reply(200, "<!doctype html><title>Corvane</title><p>Corvane console (test stand-in)</p>")

    def _api_signin_page(self, request):
        redirect_uri = request.arg("redirect_uri")
        if not allowed_redirect(redirect_uri):
            return html_reply(400, _message_page("Sign-in refused",
                                                 "redirect_uri must be an http address on 127.0.0.1, "
                                                 "localhost or [::1]."))
        with self._lock:
            if self._settings["signin_auto"]:
                if self._settings["default_user"] not in self._users:
                    return html_reply(400, _message_page("Sign-in refused", "Unknown account."))
                return self._hand_back(redirect_uri, self._settings["default_user"], cancelled=False)
            users = copy.deepcopy(list(self._users.values()))
            default_user = self._settings["default_user"]
        options = "".join('<option value="%s"%s>%s (%s)</option>' % (
            html.escape(u["id"]), " selected" if u["id"] == default_user else "", html.escape(u["name"]),
            html.escape(u["email"])) for u in users)
        return html_reply(200, _SIGNIN_PAGE % {"options": options, "redirect_uri": html.escape(redirect_uri)})

    def _api_signin_submit(self, request):
        form = parse_qs(request.body.decode("utf-8", "replace"), keep_blank_values=True)
        field = lambda key: (form.get(key) or [""])[0]  # noqa: E731
        redirect_uri = field("redirect_uri")
        if not allowed_redirect(redirect_uri):
            return html_reply(400, _message_page("Sign-in refused", "redirect_uri is not allowed."))
        with self._lock:
            if field("user_id") not in self._users and field("action") != "cancel":
                return html_reply(400, _message_page("Sign-in refused", "Unknown account."))
            return self._hand_back(redirect_uri, field("user_id"), cancelled=field("action") == "cancel")

    def _hand_back(self, redirect_uri, user_id, cancelled):
        settings = self._settings
        if cancelled:
            params = {"error": "access_denied", "error_description": "The sign-in was cancelled."}
        elif settings["signin_error"] is not None:
            params = dict(settings["signin_error"])
        else:
            access, expires = self._new_token("access", user_id)
            refresh, _ = self._new_token("refresh", user_id)
            params = {"access_token": access, "refresh_token": refresh,
                      "expires_at": _format_expiry(expires, settings["signin_expires_format"])}
            for key in settings["signin_omit"]:
                params.pop(key, None)
        location = _hand_back_url(redirect_uri, params, settings["signin_delivery"])
        return Reply(303, b"", None, {"Location": location, "Cache-Control": "no-store"})

    def _api_refresh(self, request):
        try:
            token = _need_text(request.json_object(), "refresh_token")
        except StandInError as err:
            return detail_reply(400, str(err))
        with self._lock:
            record = self._live_token(token, "refresh")
            if record is None:
                return detail_reply(401, "invalid or expired refresh token")
            settings = self._settings
            access, expires = self._new_token("access", record["user_id"])
            if settings["rotate_refresh_tokens"]:
                record["revoked"] = True
                token, _ = self._new_token("refresh", record["user_id"])
            answer = {"access_token": access, "refresh_token": token,
                      "expires_at": _format_expiry(expires, settings["refresh_expires_format"])}
            for key in settings["refresh_omit"]:
                answer.pop(key, None)
            return json_reply(200, answer)

    # ------------------------------------------------------------ console: reads

    def _api_me(self, request):
        user = request.user
        profile = {"id": user["id"], "email": user["email"], "name": user["name"]}
        if user.get("avatar_url"):
            profile["avatar_url"] = user["avatar_url"]
        return json_reply(200, profile)

    def _visible_servers(self, user):
        out = []
        for server in self._servers.values():
            role = user["orgs"].get(server["org_id"])
            if role is None:
                continue
            org = self._orgs.get(server["org_id"], {"id": server["org_id"], "name": "", "slug": ""})
            out.append({"device_id": server["device_id"], "name": server["name"], "status": server["status"],
                        "role": server["role"], "folder_path": server["folder_path"],
                        "org": {"id": org["id"], "name": org["name"], "slug": org["slug"], "role": role}})
        return out

    def _api_servers(self, request):
        with self._lock:
            return json_reply(200, {"servers": self._visible_servers(request.user)})

    def _visible_server(self, user, device_id):
        server = self._servers.get(device_id)
        return server if server and server["org_id"] in user["orgs"] else None

    def _api_sources(self, request):
        with self._lock:
            if not self._visible_server(request.user, request.params["id"]):
                return detail_reply(404, "device not found")
            return json_reply(200, {"sources": copy.deepcopy(self._sources.get(request.params["id"], []))})

    def _api_files(self, request):
        device_id, source = request.arg("device_id"), request.arg("source")
        if not device_id or not source:
            return detail_reply(400, "device_id and source are required")
        with self._lock:
            if not self._visible_server(request.user, device_id):
                return detail_reply(404, "device not found")
            if not any(s.get("name") == source for s in self._sources.get(device_id, [])):
                return detail_reply(404, "source not found")
            key = (device_id, source, _clean_listing_path(request.arg("path")))
            if key not in self._files:
                return detail_reply(404, "path not found")
            return json_reply(200, copy.deepcopy(self._files[key]))

    # ------------------------------------------------------------ console: machines and backups

    def _visible_machine(self, user, machine_id):
        machine = self._machines.get(machine_id)
        return machine if machine and machine["org_id"] in user["orgs"] else None

    def _api_register_machine(self, request):
        body = request.json_object()
        fields = {k: _need_text(body, k) for k in ("org_id", "fingerprint", "name", "platform")}
        for key in ("installer_version", "syncthing_device_id"):
            fields[key] = _need_text(body, key, required=False)
        with self._lock:
            if fields["org_id"] not in request.user["orgs"]:
                return detail_reply(404, "organisation not found")
            for machine in self._machines.values():
                if machine["org_id"] == fields["org_id"] and machine["fingerprint"] == fields["fingerprint"]:
                    machine.update({k: v for k, v in fields.items() if v})
                    return json_reply(200, {"machine_id": machine["machine_id"]})
            machine_id = "m-" + secrets.token_hex(8)
            self._machines[machine_id] = self._norm_machine(dict(fields, machine_id=machine_id))
            return json_reply(201, {"machine_id": machine_id})

    def _api_report_device_id(self, request):
        device_id = _need_text(request.json_object(), "syncthing_device_id")
        with self._lock:
            machine = self._visible_machine(request.user, request.params["id"])
            if machine is None:
                return detail_reply(404, "machine not found")
            machine["syncthing_device_id"] = device_id
            return Reply(204)

    @staticmethod
    def _public_backup(backup):
        out = {k: backup[k] for k in BACKUP_KEYS}
        out["machine_id"] = backup["machine_id"]
        out["destination_path"] = backup["destination_path"]
        return out

    def _api_list_backups(self, request):
        machine_id = request.arg("machine_id")
        if not machine_id:
            return detail_reply(400, "machine_id is required")
        with self._lock:
            if self._visible_machine(request.user, machine_id) is None:
                return detail_reply(404, "machine not found")
            return json_reply(200, {"backups": [self._public_backup(b) for b in self._backups.values()
                                                if b["machine_id"] == machine_id]})

    def _api_create_backup(self, request):
        body = request.json_object()
        fields = {k: _need_text(body, k) for k in ("server_device_id", "machine_id", "source_path")}
        fields["destination_path"] = _need_text(body, "destination_path", required=False)
        enabled = body.get("is_enabled", True)
        if not isinstance(enabled, bool):
            raise StandInError("is_enabled must be a boolean")
        with self._lock:
            server = self._visible_server(request.user, fields["server_device_id"])
            if server is None:
                return detail_reply(404, "server not found")
            machine = self._visible_machine(request.user, fields["machine_id"])
            if machine is None:
                return detail_reply(404, "machine not found")
            if machine["org_id"] != server["org_id"]:
                return detail_reply(400, "machine and server belong to different organisations")
            backup_id = "bk-" + secrets.token_hex(8)
            self._backups[backup_id] = self._norm_backup(dict(fields, id=backup_id, is_enabled=enabled))
            if self._settings["pair_on_create"]:
                self.pair_backup(backup_id)
            return json_reply(201, self._public_backup(self._backups[backup_id]))

    def _api_delete_backup(self, request):
        with self._lock:
            backup = self._backups.get(request.params["id"])
            if backup is None or self._visible_machine(request.user, backup["machine_id"]) is None:
                return detail_reply(404, "backup not found")
            del self._backups[backup["id"]]
            return Reply(204)

    # ------------------------------------------------------------ console: upgrades

    def _api_upgrade_check(self, request):
        platform, current = request.arg("platform"), request.arg("current_version")
        with self._lock:
            upgrade = self._upgrade
            build = upgrade["builds"].get(platform)
            binaries = upgrade["binaries"]
            if binaries is None:
                place = "redirect/%d" % build["redirects"] if build and build["redirects"] else "downloads"
                binaries = {"corvane_client": "%s/%s/%s/%s" % (self.url, place, quote(platform, safe=""),
                                                               quote(build["file"], safe=""))} if build else {}
            has_update = upgrade["has_update"]
            if has_update is None:
                has_update = bool(build) and version_is_newer(upgrade["latest_version"], current)
            answer = {"latest_version": upgrade["latest_version"], "current_version": current,
                      "has_update": has_update, "binaries": copy.deepcopy(binaries), "platform": platform}
        if request.arg("client"):
            answer["client"] = request.arg("client")
        return json_reply(200, answer)

    def _api_download(self, request):
        name, platform = request.params["name"], request.params["platform"]
        with self._lock:
            build = self._upgrade["builds"].get(platform)
            if build is None or name not in (build["file"], build["file"] + ".sig"):
                return detail_reply(404, "no such build")
            if name == build["file"] + ".sig":
                if build["signature"] is None:
                    return detail_reply(404, "no signature for this build")
                return Reply(200, build["signature"].encode(), "text/plain; charset=utf-8")
            return Reply(200, build["content"], "application/octet-stream", chunked=build["chunked"],
                         fault=build["fault"])

    def _api_download_redirect(self, request):
        hops = request.params["hops"]
        if not hops.isdigit() or int(hops) < 1:
            return detail_reply(404, "not found")
        rest = "%s/%s" % (quote(request.params["platform"], safe=""), quote(request.params["name"], safe=""))
        target = "/downloads/" + rest if int(hops) == 1 else "/redirect/%d/%s" % (int(hops) - 1, rest)
        return Reply(302, b"moved", "text/plain", {"Location": target})

    # ------------------------------------------------------------ control API

    def _ctl_reset(self, request):
        body = request.json_object() if request.body.strip() else {}
        self.reset(empty=bool(body.get("empty", False)))
        return json_reply(200, {"ok": True})

    def _ctl_get_state(self, request):
        return json_reply(200, self.state())

    def _ctl_merge_state(self, request):
        self.update_state(request.json_object())
        return json_reply(200, self.state())

    def _ctl_replace_state(self, request):
        self.replace_state(request.json_object())
        return json_reply(200, self.state())

    def _ctl_settings(self, request):
        return json_reply(200, self.configure(**request.json_object()))

    def _ctl_list_failures(self, request):
        return json_reply(200, {"failures": self.failures()})

    def _ctl_add_failure(self, request):
        try:
            body = json.loads(request.body.decode("utf-8") or "null")
        except (UnicodeDecodeError, ValueError):
            raise StandInError("request body is not valid JSON") from None
        rules = body if isinstance(body, list) else [body]
        if not all(isinstance(r, dict) for r in rules):
            raise StandInError("a failure is a JSON object")
        return json_reply(200, {"ids": [self._add_failure(r) for r in rules]})

    def _ctl_clear_failures(self, request):
        self.clear_failures()
        return json_reply(200, {"ok": True})

    def _ctl_remove_failure(self, request):
        if not request.params["id"].isdigit():
            raise StandInError("failure id must be a number")
        self.clear_failures(int(request.params["id"]))
        return json_reply(200, {"ok": True})

    def _ctl_requests(self, request):
        return json_reply(200, {"requests": self.requests(request.arg("method") or None,
                                                          request.arg("path") or None)})

    def _ctl_clear_requests(self, request):
        self.clear_requests()
        return json_reply(200, {"ok": True})

    def _ctl_issue_tokens(self, request):
        body = request.json_object() if request.body.strip() else {}
        return json_reply(200, self.issue_tokens(body.get("user_id"), body.get("email")))

    def _ctl_revoke(self, request):
        body = request.json_object()
        return json_reply(200, {"revoked": self.revoke(body.get("token"), body.get("user_id"))})

    def _ctl_expire(self, request):
        body = request.json_object()
        return json_reply(200, {"expired": self.expire(body.get("token"), body.get("user_id"))})

    def _ctl_upgrade(self, request):
        body = request.json_object()
        platform = body.pop("platform", "linux")
        build_keys = {"content_b64", "content_text", "signature", "chunked", "file", "fault", "redirects"}
        build = {k: body.pop(k) for k in list(body) if k in build_keys}
        if build:
            body["builds"] = {platform: build}
        self.update_state({"upgrade": body})
        return json_reply(200, self.state()["upgrade"])

    def _ctl_fault(self, request):
        body = request.json_object()
        try:
            return json_reply(200, self.fault(body.get("mode"), body.get("paths")))
        except ValueError as err:
            raise StandInError(str(err)) from None

    def _ctl_pair(self, request):
        body = request.json_object() if request.body.strip() else {}
        return json_reply(200, self.pair_backup(request.params["id"], body.get("peer_device_id"),
                                                body.get("syncthing_folder_id")))


_SIGNIN_PAGE = """<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Sign in to Corvane</title>
<style>
body{font-family:system-ui,sans-serif;background:#f3f4f6;margin:0;display:flex;justify-content:center}
form{background:#fff;margin-top:12vh;padding:2rem 2.5rem;border-radius:10px;box-shadow:0 2px 10px #0002;min-width:22rem}
h1{font-size:1.4rem;margin:0 0 .4rem} p{color:#555;margin:0 0 1.2rem}
label{display:block;font-weight:600;margin-bottom:.3rem} select{width:100%%;padding:.4rem;margin-bottom:1.4rem}
button{padding:.55rem 1.2rem;border-radius:6px;border:1px solid #2563eb;font-size:1rem;cursor:pointer}
#signin{background:#2563eb;color:#fff} #cancel{background:#fff;color:#2563eb;margin-left:.5rem}
</style></head>
<body><form method="post" action="/client/signin">
<h1>Sign in to Corvane</h1>
<p>Test console: choose the account to sign in with.</p>
<label for="user_id">Account</label>
<select id="user_id" name="user_id">%(options)s</select>
<input type="hidden" name="redirect_uri" value="%(redirect_uri)s">
<button id="signin" type="submit" name="action" value="signin">Sign in</button>
<button id="cancel" type="submit" name="action" value="cancel">Cancel</button>
</form></body></html>
"""


def _message_page(title, text):
    return ("<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>%s</title></head>"
            "<body><h1>%s</h1><p>%s</p></body></html>" % (html.escape(title), html.escape(title), html.escape(text)))


# ---------------------------------------------------------------- HTTP plumbing


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "CorvaneConsoleStandIn/1"
    timeout = 120  # a client that stalls mid-request must not hold a thread for ever

    def log_message(self, fmt, *args):
        pass  # request lines may carry sign-in data; --verbose logs method and path only

    def _serve(self):
        standin = self.server.standin
        body = self._read_body()
        if body is None:
            return
        raw_path, _, query = self.path.partition("?")
        if standin._verbose:
            sys.stderr.write("%s %s\n" % (self.command, raw_path))
        request = Request(self.command, raw_path, query, self.headers, body)

        def normal():
            reply = standin._handle(request)
            if reply is None:
                self.close_connection = True  # a dropped connection: close it without a byte
                return
            self._write(reply)

        if raw_path == "/_test" or raw_path.startswith("/_test/"):
            return normal()
        faults.apply_fault(self, standin._fault, raw_path, normal, standin._stopping,
                           on_fault=lambda mode: standin._log_request(request))

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = _serve

    def _read_body(self):
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            chunks = []
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline().strip():
                        pass
                    return b"".join(chunks)
                chunks.append(self.rfile.read(size))
                self.rfile.readline()
                if sum(map(len, chunks)) > MAX_BODY:
                    break
        else:
            try:
                length = int(self.headers.get("Content-Length") or 0)
            except ValueError:
                length = -1
            if 0 <= length <= MAX_BODY:
                return self.rfile.read(length)
        self.close_connection = True
        self._write(detail_reply(413, "request body too large or malformed"))
        return None

    def _write(self, reply):
        self.send_response(reply.status)
        for name, value in reply.headers.items():
            self.send_header(name, value)
        if reply.content_type:
            self.send_header("Content-Type", reply.content_type)
        no_body = self.command == "HEAD" or reply.status in (204, 304) or reply.status < 200
        if reply.fault and not no_body:
            return self._write_faulty(reply)
        if reply.chunked and not no_body:
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for start in range(0, len(reply.body), DOWNLOAD_CHUNK):
                piece = reply.body[start:start + DOWNLOAD_CHUNK]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            self.wfile.write(b"0\r\n\r\n")
            return
        if reply.status not in (204, 304) and reply.status >= 200:
            self.send_header("Content-Length", str(len(reply.body)))
        self.end_headers()
        if not no_body:
            self.wfile.write(reply.body)


    def _write_faulty(self, reply):
        """A download gone wrong in the way the build's fault names (the header is already begun)."""
        body, half = reply.body, len(reply.body) // 2
        self.send_header("Content-Length", str(len(body)))
        if reply.fault == "long":
            # The chunked framing carries more than the length declared beside it.
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            extra = body + b"x" * 1000
            self.wfile.write(b"%x\r\n%s\r\n0\r\n\r\n" % (len(extra), extra))
            return
        self.end_headers()
        self.wfile.write(body[:half])
        self.wfile.flush()
        self.close_connection = True
        if reply.fault == "stall":
            # Nothing more until the client gives up (or the stand-in stops).
            stopping = self.server.standin._stopping
            while not stopping.wait(0.2):
                try:
                    readable, _, _ = select.select([self.connection], [], [], 0)
                    if readable and not self.connection.recv(1, socket.MSG_PEEK):
                        break
                except OSError:
                    break


# ---------------------------------------------------------------- program


def main(argv=None):
    parser = argparse.ArgumentParser(description="Corvane cloud console stand-in (loopback only)")
    parser.add_argument("--host", default="127.0.0.1", help="loopback address to listen on")
    parser.add_argument("--port", type=int, default=0, help="port, 0 for any free one")
    parser.add_argument("--state", help="JSON file whose collections replace the built-in demo data")
    parser.add_argument("--verbose", action="store_true", help="log each request's method and path")
    args = parser.parse_args(argv)
    state = None
    if args.state:
        with open(args.state, encoding="utf-8") as f:
            state = json.load(f)
    try:
        standin = ConsoleStandIn(args.host, args.port, state=state, verbose=args.verbose)
        standin.start()
    except (StandInError, OSError) as err:
        print("console stand-in: %s" % err, file=sys.stderr)
        return 2
    done = threading.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: done.set())
    print(standin.url, flush=True)
    done.wait()
    standin.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
