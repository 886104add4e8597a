"""The Syncthing service wrapper of packaging/linux, run the way the daemon runs it, on the real
Syncthing in a sandbox (all outside traffic off). Here systemd is not in use, so the wrapper keeps
Syncthing as a background process."""

import importlib.machinery
import importlib.util
import os
import pathlib
import secrets
import subprocess

import pytest

from fixtures import syncthing as st


@pytest.fixture
def service(tmp_path):
    """An install directory with the wrapper and an XML file describing a sandbox on a free port."""
    app = tmp_path / "app"
    app.mkdir()
    st.install_wrapper(app)
    home = tmp_path / "home"
    address = f"127.0.0.1:{st.free_port()}"
    st.write_home(home, address, api_key=secrets.token_hex(16))  # a key the wrapper's callers never see
    key = secrets.token_hex(32)
    st.write_service_xml(app, home, api_key_value=key, gui_address=address)
    yield app, address, key
    st.run_wrapper(app, "stop")


def pid_of(app):
    text = (app / (st.WRAPPER_NAME + ".pid")).read_text()
    return int(text.split()[0])


def test_install_start_stop_and_their_exit_statuses(service):
    app, address, key = service
    assert st.run_wrapper(app, "install") == 0
    assert st.run_wrapper(app, "install") == 73

    assert st.run_wrapper(app, "start") == 0
    # Serving as soon as start returns, with the key of the XML file's STGUIAPIKEY entry.
    status, body = st.rest(address, key, "GET", "/rest/system/status")
    assert status == 200 and body["myID"]
    pid = pid_of(app)
    assert os.getsid(pid) == pid, "Syncthing must run in a session of its own, to outlive its starter"
    assert st.outside_sockets(st.process_tree(pid)) == []

    assert st.run_wrapper(app, "start") == 56
    assert pid_of(app) == pid

    assert st.run_wrapper(app, "stop") == 0
    with pytest.raises(OSError):
        st.rest(address, key, "GET", "/rest/system/status", timeout=2)
    assert not (app / (st.WRAPPER_NAME + ".pid")).exists()
    assert st.run_wrapper(app, "stop") == 62


def test_a_stale_pid_file_does_not_count_as_running(service):
    app, address, key = service
    # A process id that is alive but not the one recorded: ours, with another start time.
    (app / (st.WRAPPER_NAME + ".pid")).write_text(f"{os.getpid()} 1\n")
    assert st.run_wrapper(app, "stop") == 62
    assert st.run_wrapper(app, "start") == 0
    assert st.rest(address, key, "GET", "/rest/system/status")[0] == 200


def test_a_syncthing_whose_pid_file_was_never_written_is_found_again(service):
    # As when the daemon running start is killed after Syncthing started and before the pid file
    # was written: the next start must not run a second one, and stop must end it.
    app, address, key = service
    assert st.run_wrapper(app, "start") == 0
    pid = pid_of(app)
    (app / (st.WRAPPER_NAME + ".pid")).unlink()

    assert st.run_wrapper(app, "start") == 56
    assert pid_of(app) == pid
    (app / (st.WRAPPER_NAME + ".pid")).unlink()
    assert st.run_wrapper(app, "stop") == 0
    with pytest.raises(OSError):
        st.rest(address, key, "GET", "/rest/system/status", timeout=2)


@pytest.mark.parametrize("xml, install, start", [
    (None, 1, 2),
    ("<service><executable>/nonexistent/syncthing</executable></service>", 1, 2),
    ("<service><executable>/bin/false</executable>"
     "<env name=\"STGUIADDRESS\" value=\"127.0.0.1:9\"/></service>", 0, 2),
    ("<service><executable>/bin/true</executable><servicemanager>upstart</servicemanager></service>", 1, 2),
    ("<service><executable>", 1, 2),
], ids=["no XML", "no executable", "ends at once", "unknown manager", "malformed"])
def test_failures_never_exit_with_1_on_start(tmp_path, xml, install, start):
    # 1 from start would count as success for the daemon.
    app = tmp_path / "app"
    app.mkdir()
    st.install_wrapper(app)
    if xml is not None:
        (app / (st.WRAPPER_NAME + ".xml")).write_text(xml)
    assert st.run_wrapper(app, "install") == install
    assert st.run_wrapper(app, "start") == start
    assert st.run_wrapper(app, "stop") == 62
    log = (app / (st.WRAPPER_NAME + ".log")).read_text()
    assert "start: " in log  # the reason is kept for whoever looks


@pytest.mark.parametrize("args", [[], ["restart"], ["start", "now"]])
def test_usage(tmp_path, args):
    app = tmp_path / "app"
    app.mkdir()
    st.install_wrapper(app)
    r = subprocess.run([str(app / st.WRAPPER_NAME), *args], capture_output=True, text=True)
    assert r.returncode == 64
    assert "usage:" in r.stderr


def test_the_shipped_systemd_unit_is_what_install_writes():
    loader = importlib.machinery.SourceFileLoader("wrapper", str(st.WRAPPER))
    spec = importlib.util.spec_from_loader("wrapper", loader)
    wrapper = importlib.util.module_from_spec(spec)
    loader.exec_module(wrapper)
    shipped = (st.ROOT / "packaging" / "linux" / "CorvaneAutoBackupSyncthing.service").read_text()
    assert wrapper.unit_text("/opt/CorvaneAutoBackup/" + st.WRAPPER_NAME) == shipped
    assert "ExecStart=\"/opt/Corvane Backup/100%%/w\" run" in wrapper.unit_text("/opt/Corvane Backup/100%/w")


def test_the_shipped_xml_template_carries_the_key_placeholder():
    text = (st.ROOT / "packaging" / "linux" / (st.WRAPPER_NAME + ".xml")).read_text()
    assert '<env name="STGUIAPIKEY" value=""/>' in text
    assert '<env name="STGUIADDRESS" value="127.0.0.1:13182"/>' in text
