#!/usr/bin/env python3
"""Runs the program for a person to try: the daemon in a demo install directory under build/demo,
the console stand-in on loopback (sign in with the preselected demo user) and, when run as root,
a LAN backup server stand-in in a network namespace, announced by DNS-SD, with a real SFTP side.
The daemon's own Syncthing runs sandboxed (all outside traffic off, loopback only), started by the
daemon through the Syncthing service wrapper of packaging/linux. Everything it started is stopped
on Ctrl-C."""

import contextlib
import os
import pathlib
import secrets
import shutil
import signal
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "testing"))
sys.path.insert(0, str(ROOT / "testing" / "console"))
sys.path.insert(0, str(ROOT / "testing" / "lan-server"))

from console import ConsoleStandIn  # noqa: E402
from fixtures import netns, procs  # noqa: E402
from fixtures import syncthing as st  # noqa: E402
from fixtures.avahi import AvahiDaemon  # noqa: E402
from fixtures.daemon import Daemon, write_client_yaml  # noqa: E402
from lan_server import LanServerProcess  # noqa: E402

PORT = int(os.environ.get("CVB_DEMO_PORT", "9002"))
# The console lists this server for the demo user, so a scan marks it as authorised.
LAN_DEVICE_ID, LAN_NAME = "dev-alpha", "Alpha NAS"
# The relay the daemon makes its Syncthing's only listen address. Relays are off in the sandbox, so
# Syncthing never dials it; it only shows the relay step at work.
DEMO_RELAY = "relay://127.0.0.1:22067"


def start_lan(stack, console, work):
    reason = "run the demo as root for a LAN server" if os.geteuid() != 0 else netns.unavailable_reason()
    if reason:
        print(f"demo: no LAN server stand-in ({reason})")
        return None
    ns = stack.enter_context(netns.LanNamespace())
    stack.enter_context(AvahiDaemon(ns.host_if))
    data = work / "lan-data"
    data.mkdir()
    lan = stack.enter_context(LanServerProcess(
        ["--host", ns.ns_addr, "--port", "8443", "--data", str(data), "--console", console.also_listen(ns.host_addr),
         "--name", LAN_NAME, "--device-id", LAN_DEVICE_ID, "--volume", "backups:shared", "--volume", "archive",
         "--announce", "--announce-address", ns.ns_addr],
        prefix=ns.command([]), log_path=str(work / "lan-server.log")))
    print(f"demo: LAN server \"{LAN_NAME}\" at http://{ns.ns_addr}:8443, its files in {data}")
    return lan


def prepare_syncthing(stack, app, work):
    """Installs the wrapper with a sandbox description, for the daemon to start at its start-up.
    The REST address is the fixed one, so a test run using it at the same time rules it out."""
    if not os.path.exists(st.SYNCTHING):
        print("demo: no Syncthing (install Debian's syncthing)")
        return
    lock = procs.FileLock(st.REST_PORT_LOCK)
    if not lock.acquire(blocking=False):
        print(f"demo: no Syncthing ({st.FIXED_REST_ADDRESS} is in use by a test run)")
        return
    stack.callback(lock.release)
    st.install_wrapper(app)
    home = work / "syncthing-home"
    st.write_home(home, st.FIXED_REST_ADDRESS, secrets.token_hex(16))
    st.write_service_xml(app, home)
    # Syncthing outlives the daemon by design: stop it after the daemon has gone.
    stack.callback(st.run_wrapper, app, "stop")
    print(f"demo: Syncthing sandbox in {home}, REST on {st.FIXED_REST_ADDRESS} once the daemon has started it")


def main():
    demo = ROOT / "build" / "demo"
    app = demo / "app"
    if (app / st.WRAPPER_NAME).exists():
        st.run_wrapper(app, "stop")  # the Syncthing of an earlier run that did not end cleanly
    shutil.rmtree(demo, ignore_errors=True)
    app.mkdir(parents=True)
    work = pathlib.Path(tempfile.mkdtemp(prefix="cvb-demo-", dir=demo))
    rclone = shutil.which("rclone")
    if rclone:
        (app / "rclone").symlink_to(rclone)

    with contextlib.ExitStack() as stack:
        console = stack.enter_context(ConsoleStandIn("127.0.0.1", 0))
        start_lan(stack, console, work)
        prepare_syncthing(stack, app, work)
        write_client_yaml(app, jwt_secret=secrets.token_hex(32), port=PORT, backend_url=console.url,
                          syncthing_relay_url=DEMO_RELAY)
        daemon = stack.enter_context(Daemon(app, port=PORT, echo=True))
        print(f"demo: console stand-in at {console.url}")
        print(f"demo: install directory {app}")
        print(f"\n  Open http://127.0.0.1:{PORT}/ in a browser.  Ctrl-C stops everything.\n")
        signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
        try:
            daemon.proc.wait()
            print("demo: the daemon ended:\n" + daemon.log())
        except KeyboardInterrupt:
            pass


if __name__ == "__main__":
    main()
