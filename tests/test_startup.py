"""The program as a process: the command line, start-up's exit statuses and log lines, and the
bookkeeping it writes into .client.yaml."""

import re
import socket
import subprocess

import pytest

from fixtures.daemon import BINARY, Daemon, free_port, write_client_yaml

LOG_PREFIX = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ")


def run(*args, timeout=10):
    return subprocess.run([str(BINARY), *args], capture_output=True, text=True, timeout=timeout,
                          stdin=subprocess.DEVNULL)


def test_version_needs_no_configuration(tmp_path):
    r = run("version", "-app-dir", str(tmp_path))
    assert (r.returncode, r.stdout) == (0, "corvane-auto-backup version: 1.0.2\n")


@pytest.mark.parametrize("yaml_text, fragment", [
    (None, "failed to load config: read .client.yaml: "),
    ("jwt_secret: [unclosed", "failed to load config: parse .client.yaml: "),
    ("port: 9100\n", "failed to load config: .client.yaml: jwt_secret is required"),
])
def test_unusable_configuration_ends_with_status_1(tmp_path, yaml_text, fragment):
    if yaml_text is not None:
        (tmp_path / ".client.yaml").write_text(yaml_text)
    r = run("serve", "-app-dir", str(tmp_path))
    assert r.returncode == 1
    line = r.stderr.strip().splitlines()[-1]
    assert LOG_PREFIX.match(line) and fragment in line, r.stderr
    if yaml_text is not None:
        assert (tmp_path / ".client.yaml").read_text() == yaml_text


@pytest.mark.parametrize("args, status", [(["-h"], 0), (["-nope"], 2), (["serve", "-port", "x"], 2)])
def test_option_errors_and_help(args, status):
    r = run(*args)
    assert r.returncode == status
    assert "Usage of serve:" in r.stderr and r.stdout == ""


def test_port_option_overrides_file_and_reaches_next_save(tmp_path):
    write_client_yaml(tmp_path, jwt_secret="s", port=free_port(), backend_url="http://127.0.0.1:9")
    port = free_port()
    with Daemon(tmp_path, port=port) as d:
        assert d.wait_for_log(f"corvane-auto-backup 1.0.2 listening on http://127.0.0.1:{port}")
        for line in d.lines:
            assert LOG_PREFIX.match(line), line
    text = (tmp_path / ".client.yaml").read_text()
    # The first start records the version, a save that carries the override with it.
    assert f"port: {port}" in text and "installer_version" in text
    assert re.search(r"machine_fingerprint: \"?[0-9a-f-]{36}", text)
    assert (tmp_path / ".client.yaml").stat().st_mode & 0o777 == 0o600


def test_first_word_that_is_not_an_option_stops_parsing(tmp_path):
    # "start" ends option parsing, so the -app-dir after it is ignored and the default is used.
    r = run("start", "-app-dir", str(tmp_path))
    assert r.returncode == 1
    assert "read .client.yaml" in r.stderr and "/opt/CorvaneAutoBackup" not in r.stdout


def test_port_taken_is_a_server_error(tmp_path):
    write_client_yaml(tmp_path, jwt_secret="s", backend_url="http://127.0.0.1:9")
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        s.listen()
        port = s.getsockname()[1]
        r = run("serve", "-app-dir", str(tmp_path), "-port", str(port))
    assert r.returncode == 1
    # Background tasks (the Syncthing provisioning here) may log at any moment; their lines carry a
    # level word, the listening and fatal lines none.
    lines = [line for line in r.stderr.strip().splitlines() if not re.search(r"\d (info|warn|error): ", line)]
    assert "listening on http://127.0.0.1:%d" % port in lines[-2]
    assert "server error: listen tcp 127.0.0.1:%d: bind: Address already in use" % port in lines[-1]
