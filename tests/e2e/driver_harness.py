"""Starting the real driver (env DRIVER_BINARY) for end-to-end tests.

A test case mixes DriverHarness into unittest.TestCase: it copies one of
the worlds in tests/mudlibs to a scratch directory, starts the driver on a
free port with its standard output and error in files (so that nothing it
prints can ever block it), waits until the backend loop runs, and at the
end stops it and checks that the sanitizer reported nothing.
"""

import os
import shutil
import socket
import subprocess
import tempfile
import time

DRIVER = os.environ.get("DRIVER_BINARY", "")
MUDLIBS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "mudlibs")
START_LIMIT = 60.0  # seconds start-up and shutdown may take


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening(port):
    """Whether a socket of this machine listens on the TCP port, as
    /proc/net tells (True when that cannot be read: nothing to wait for)."""
    readable = False
    for name in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(name) as f:
                lines = f.read().splitlines()[1:]
        except OSError:
            continue
        readable = True
        for line in lines:
            fields = line.split()
            if len(fields) > 3 and fields[3] == "0A" and int(fields[1].rsplit(":", 1)[1], 16) == port:
                return True
    return not readable


class DriverHarness:
    """Methods for a unittest.TestCase that runs the driver on a world."""

    def copy_world(self, world):
        """A scratch directory (self.work) holding a copy of
        tests/mudlibs/<world> as self.mudlib; no driver yet."""
        self.work = tempfile.TemporaryDirectory()
        self.addCleanup(self.work.cleanup)
        self.mudlib = os.path.join(self.work.name, "mudlib")
        shutil.copytree(os.path.join(MUDLIBS, world), self.mudlib)
        self.driver = None

    def work_file(self, name):
        with open(os.path.join(self.work.name, name), "rb") as f:
            return f.read()

    def stdout_text(self):
        return self.work_file("driver.out").decode("latin-1")

    def stderr_text(self):
        return self.work_file("driver.err").decode("latin-1")

    def start_driver(self, *extra):
        """Starts the driver on a free port (self.port) with the extra
        arguments and waits for its backend loop."""
        self.port = free_port()
        self.out = open(os.path.join(self.work.name, "driver.out"), "wb")
        self.err = open(os.path.join(self.work.name, "driver.err"), "wb")
        self.driver = subprocess.Popen(
            [DRIVER, "-m", self.mudlib, *extra, str(self.port)],
            cwd=self.work.name,
            stdin=subprocess.DEVNULL,
            stdout=self.out,
            stderr=self.err,
        )
        deadline = time.monotonic() + START_LIMIT
        while "Setting up ipc.\n" not in self.stdout_text():
            if self.driver.poll() is not None or time.monotonic() > deadline:
                self.fail("the driver did not reach its backend loop:\n" + self.stderr_text())
            time.sleep(0.05)
        # The listeners open just after that line: a client connecting at
        # once could otherwise be refused.
        while not listening(self.port) and self.driver.poll() is None and time.monotonic() < deadline:
            time.sleep(0.02)

    def stop_driver(self):
        """Ends a driver still running (SIGTERM, then SIGKILL after the
        limit) and checks its standard error for sanitizer reports."""
        if not self.driver:
            return
        if self.driver.poll() is None:
            self.driver.terminate()
            try:
                self.driver.wait(timeout=START_LIMIT)
            except subprocess.TimeoutExpired:
                self.driver.kill()
                self.driver.wait()
        self.out.close()
        self.err.close()
        self.assertNotIn("ERROR: AddressSanitizer", self.stderr_text())
