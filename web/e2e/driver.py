"""The Python side of driver.mjs: one Node process holding one headless Chromium, to which
tests and benchmarks hand browser routines by name while they keep the daemon and the
console stand-in in their own hands."""

import json
import pathlib
import select
import shutil
import subprocess
import tempfile

E2E_DIR = pathlib.Path(__file__).resolve().parent


class BrowserRoutines:
    """Runs the routines that a script (served through driver.mjs's serve) exports."""

    def __init__(self, script):
        self.script = str(script)
        self.proc = None
        self._stderr = None

    def _start(self):
        node = shutil.which("node")
        if not node:
            raise RuntimeError("node is not installed")
        self._stderr = tempfile.TemporaryFile(mode="w+")
        self.proc = subprocess.Popen([node, self.script], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self._stderr, text=True)

    def run(self, routine, timeout=90, **args):
        """The routine's result; a failure in the browser raises AssertionError with its stack."""
        if self.proc is None:
            self._start()
        self.proc.stdin.write(json.dumps({"routine": routine, "args": args}) + "\n")
        self.proc.stdin.flush()
        if not select.select([self.proc.stdout], [], [], timeout)[0]:
            # Its late answer must not pass for the next routine's: the next run starts afresh.
            self.close(stop=True)
            raise TimeoutError(f"browser routine {routine} did not finish within {timeout} s")
        line = self.proc.stdout.readline()
        if not line:
            self.proc.wait(timeout=10)
            self._stderr.seek(0)
            message = f"browser driver exited with {self.proc.returncode}:\n{self._stderr.read()}"
            self.close()
            raise RuntimeError(message)
        reply = json.loads(line)
        if not reply["ok"]:
            raise AssertionError(f"{routine} failed in the browser:\n{reply['error']}")
        return reply["result"]

    def close(self, stop=False):
        if self.proc is None:
            return
        try:
            if stop:
                self.proc.terminate()  # Playwright closes its browser on SIGTERM
            self.proc.stdin.close()
            self.proc.wait(timeout=20)
        except (OSError, subprocess.TimeoutExpired):
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()
        self._stderr.close()
        self.proc = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
