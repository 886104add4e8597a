"""The daemon's start-up provisioning of its Syncthing: the API key, the wrapper's XML file, the
service commands and the relay, with the real wrapper of packaging/linux and the real Syncthing
(a sandbox with all outside traffic off, on the fixed REST address 127.0.0.1:13182), and the
warnings that bad input gives while the daemon goes on serving."""

import pathlib
import re
import secrets
import stat

import pytest

from fixtures import procs
from fixtures import syncthing as st
from fixtures.daemon import Daemon, free_port, new_secret, write_client_yaml

PEER = "XW4UY46-VHRCAEN-OTRLIUX-BIIMJVP-KPVFKQW-4H5TU2H-MYSYKFX-S53S7AL"
RELAY_LINE = "info: syncthing: setting self-hosted relay as the only listenAddress"


def client_yaml(app, relay=""):
    values = {"jwt_secret": new_secret(), "backend_url": f"http://127.0.0.1:{free_port()}"}
    if relay:
        values["syncthing_relay_url"] = relay
    write_client_yaml(app, **values)


def messages(daemon):
    """The log lines without their time stamps."""
    return [line.split(" ", 2)[2] for line in daemon.lines if line.count(" ") >= 2]


def wrapper_pid(app):
    return int((app / (st.WRAPPER_NAME + ".pid")).read_text().split()[0])


def test_the_daemon_provisions_its_syncthing_and_points_it_at_the_relay(tmp_path):
    app = tmp_path / "app"
    app.mkdir()
    relay = f"relay://127.0.0.1:22067/?id={PEER}"
    client_yaml(app, relay)
    st.install_wrapper(app)
    home = tmp_path / "syncthing-home"
    # Syncthing's own configured key is one the daemon never learns: it must use the one it made.
    st.write_home(home, st.FIXED_REST_ADDRESS, secrets.token_hex(16))
    st.write_service_xml(app, home)
    xml_path = app / (st.WRAPPER_NAME + ".xml")

    with procs.FileLock(st.REST_PORT_LOCK):
        try:
            with Daemon(app) as d:
                assert d.wait_for_log(RELAY_LINE, timeout=60), d.log()
                key_text = (app / "syncthing-api.key").read_text()
                assert re.fullmatch(r"[0-9a-f]{64}\n", key_text)
                assert stat.S_IMODE((app / "syncthing-api.key").stat().st_mode) == 0o600
                key = key_text.strip()
                assert f'<env name="STGUIAPIKEY" value="{key}"/>' in xml_path.read_text()
                wanted = [
                    f"info: syncthing: generated new API key at {app / 'syncthing-api.key'}",
                    "info: syncthing: WAN sync service registered",
                    "info: syncthing: API key published, restarting the WAN sync service",
                    "info: syncthing: stop service (may not have been running): exit status 62",
                    RELAY_LINE,
                ]
                assert [m for m in messages(d) if "syncthing" in m] == wanted

                status, options = st.rest(st.FIXED_REST_ADDRESS, key, "GET", "/rest/config/options")
                assert status == 200
                assert options["listenAddresses"] == [relay]
                assert options["relaysEnabled"] is False
                pid = wrapper_pid(app)
                assert st.outside_sockets(st.process_tree(pid)) == []
                assert d.request("GET", "/")[0] == 200

            # The daemon has gone; its Syncthing, a service of its own, has not.
            assert st.rest(st.FIXED_REST_ADDRESS, key, "GET", "/rest/system/status")[0] == 200

            # The next start keeps the key, so Syncthing is not restarted; a new relay applies.
            relay2 = f"relay://127.0.0.2:22067/?id={PEER}"
            client_yaml(app, relay2)
            with Daemon(app) as d:
                assert d.wait_for_log(RELAY_LINE, timeout=60), d.log()
                assert [m for m in messages(d) if "syncthing" in m] == [RELAY_LINE]
                assert wrapper_pid(app) == pid
                assert st.rest(st.FIXED_REST_ADDRESS, key, "GET", "/rest/config/options")[1]["listenAddresses"] == [relay2]
                assert st.outside_sockets(st.process_tree(pid)) == []
        finally:
            st.run_wrapper(app, "stop")


def script(path, text):
    path.write_text("#!/bin/sh\n" + text + "\n")
    path.chmod(0o755)


BAD_INPUT = {
    "key file holds no key": (
        lambda app: (app / "syncthing-api.key").write_text("<html>oops</html>\n"),
        "warn: failed to provision WAN sync service: {app}/syncthing-api.key does not hold an API key: "),
    "XML without the placeholder": (
        lambda app: (app / (st.WRAPPER_NAME + ".xml")).write_text("<service><env name='STGUIAPIKEY' value=''/></service>"),
        "warn: failed to provision WAN sync service: {app}/" + st.WRAPPER_NAME + ".xml: no matching <env> placeholder to patch"),
    "wrapper missing": (
        lambda app: None,
        "warn: failed to provision WAN sync service: register WAN sync service: start {app}/" + st.WRAPPER_NAME
        + ": No such file or directory"),
    "wrapper not executable": (
        lambda app: (app / st.WRAPPER_NAME).write_text("#!/bin/sh\nexit 0\n"),
        "warn: failed to provision WAN sync service: register WAN sync service: start {app}/" + st.WRAPPER_NAME
        + ": Permission denied"),
    "wrapper fails to install": (
        lambda app: script(app / st.WRAPPER_NAME, "exit 9"),
        "warn: failed to provision WAN sync service: register WAN sync service: exit status 9"),
    "wrapper fails to start": (
        lambda app: script(app / st.WRAPPER_NAME, '[ "$1" = start ] && exit 3; exit 0'),
        "warn: syncthing: start service: exit status 3"),
}


@pytest.mark.parametrize("case", BAD_INPUT, ids=list(BAD_INPUT))
def test_bad_input_gives_a_warning_and_the_daemon_serves_on(tmp_path, case):
    setup, warning = BAD_INPUT[case]
    app = tmp_path / "app"
    app.mkdir()
    client_yaml(app)  # no relay: nothing here may reach the fixed Syncthing address
    (app / (st.WRAPPER_NAME + ".xml")).write_text('<service><env name="STGUIAPIKEY" value=""/></service>\n')
    setup(app)
    with Daemon(app) as d:
        assert d.wait_for_log(warning.format(app=app), timeout=20), d.log()
        assert d.request("GET", "/")[0] == 200
        assert d.proc.poll() is None
