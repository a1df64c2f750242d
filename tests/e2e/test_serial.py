"""Serial lines as a caller on a terminal meets them.

Each case starts the real binary (env DRIVER_BINARY) with a copy of the
small world in tests/mudlibs/users and a serial configuration (named by
$SERIAL) whose lines name their devices in the fourth field. The devices
are pseudo-terminals: the driver opens the slave side through a symbolic
link, the case plays the caller on the master side. Closing the master is a
hang-up; pointing the link at a fresh pseudo-terminal puts a new line
there, which the driver opens again by itself.

Waits are bounded by generous limits and never decide an outcome: every
assertion is about bytes that arrived or about the driver's exit.
"""

import os
import select
import shutil
import socket
import subprocess
import tempfile
import time
import tty
import unittest

DRIVER = os.environ.get("DRIVER_BINARY", "")
WORLD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "mudlibs", "users")
LIMIT = 30.0
IAC = 255


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Caller:
    """The terminal end of one line: a pseudo-terminal master."""

    def __init__(self, link):
        self.master, slave = os.openpty()
        # The driver flushes the line when it opens it, so data select saw
        # may be gone by the time of the read.
        os.set_blocking(self.master, False)
        tty.setraw(slave)
        if os.path.lexists(link):
            os.unlink(link)
        os.symlink(os.ttyname(slave), link)
        # The driver opens the slave by name; this end needs only the master.
        self.slave = slave
        self.received = b""

    def let_go_of_slave(self):
        if self.slave is not None:
            os.close(self.slave)
            self.slave = None

    def send(self, data):
        deadline = time.monotonic() + LIMIT
        while data and time.monotonic() < deadline:
            try:
                data = data[os.write(self.master, data):]
            except BlockingIOError:
                time.sleep(0.05)

    def _read_some(self, wait):
        ready, _, _ = select.select([self.master], [], [], wait)
        if ready:
            try:
                self.received += os.read(self.master, 65536)
            except (BlockingIOError, OSError):
                pass

    def read_until(self, marker, limit=LIMIT):
        deadline = time.monotonic() + limit
        while marker not in self.received and time.monotonic() < deadline:
            self._read_some(0.2)
        return self.received

    def take(self):
        got, self.received = self.received, b""
        return got

    def hang_up(self):
        self.let_go_of_slave()
        os.close(self.master)
        self.master = None


@unittest.skipUnless(DRIVER, "DRIVER_BINARY is not set")
class SerialLinesTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.TemporaryDirectory()
        self.addCleanup(self.work.cleanup)
        self.mudlib = os.path.join(self.work.name, "mudlib")
        shutil.copytree(WORLD, self.mudlib)
        self.driver = None
        self.callers = []

    def tearDown(self):
        if self.driver and self.driver.poll() is None:
            self.driver.terminate()
            try:
                self.driver.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.driver.kill()
                self.driver.wait()
        for c in self.callers:
            if c.master is not None:
                os.close(c.master)
            c.let_go_of_slave()
        if self.driver:
            self.out.close()
            self.assertNotIn("Sanitizer", self.output())

    def output(self):
        with open(self.out.name, "rb") as f:
            return f.read().decode("latin-1")

    def link(self, n):
        return os.path.join(self.work.name, "line%d" % n)

    def start(self, config, wait_for_ipc=True):
        path = os.path.join(self.work.name, "serial.conf")
        with open(path, "w") as f:
            f.write(config)
        env = dict(os.environ, SERIAL=path)
        self.port = free_port()
        self.out = open(os.path.join(self.work.name, "driver.out"), "wb")
        self.driver = subprocess.Popen(
            [DRIVER, "-m", self.mudlib, str(self.port)], cwd=self.work.name,
            stdin=subprocess.DEVNULL, stdout=self.out, stderr=subprocess.STDOUT, env=env)
        if not wait_for_ipc:
            return
        deadline = time.monotonic() + 60
        while "Setting up ipc.\n" not in self.output():
            if self.driver.poll() is not None or time.monotonic() > deadline:
                self.fail("the driver did not reach its backend loop:\n" + self.output())
            time.sleep(0.05)
        # Give the driver its devices before the callers let go of theirs.
        time.sleep(0.3)
        for c in self.callers:
            c.let_go_of_slave()

    def caller(self, n):
        c = Caller(self.link(n))
        self.callers.append(c)
        return c

    def log_on(self, c, name):
        c.send(name + b"\n")
        got = c.read_until(b"Password: ")
        self.assertIn(b"Welcome to the test world.\r\nName: ", got)
        c.send(b"secret\n")
        got = c.read_until(b"characters.\r\n")
        self.assertIn(b"Password of 6 characters.\r\n", got)
        return c.take()

    def test_caller_logs_on_without_seeing_the_password_and_hangs_up(self):
        c = self.caller(1)
        self.start("# a test line\n\n1 9600 n %s\n" % self.link(1))
        got = self.log_on(c, b"anna")
        # The name came back as typed; the password did not, and no telnet
        # command reached the terminal.
        self.assertIn(b"anna\r\n", got)
        self.assertIn(b"Hello anna. Password: ", got)
        self.assertNotIn(b"secret", got)
        self.assertNotIn(bytes([IAC]), got)
        c.send(b"ip\n")
        self.assertIn(b"ip=110.0.0.0\r\n", c.read_until(b"ip=110.0.0.0\r\n"))
        c.take()

        # A hang-up ends the session; the line is offered again once a
        # device is there again.
        c.hang_up()
        again = self.caller(1)
        again.let_go_of_slave()
        deadline = time.monotonic() + LIMIT
        while b"Welcome" not in again.received and time.monotonic() < deadline:
            again.send(b"b")
            again.read_until(b"Welcome", limit=0.5)
        self.assertIn(b"Welcome to the test world.", again.read_until(b"Name: "))
        again.send(b"ob\n")
        # One or more of the knocks may have arrived after the device was
        # open; they all belong to the first line.
        self.assertRegex(again.read_until(b"Password: "), rb"Hello b+ob\. Password: ")

    def test_quit_frees_the_line_for_the_next_character(self):
        c = self.caller(2)
        self.start("2 2400 n %s\n" % self.link(2))
        self.log_on(c, b"anna")
        c.send(b"quit\n")
        self.assertIn(b"Bye.\r\n", c.read_until(b"Bye.\r\n"))
        c.take()
        # The first character of the next caller starts the next session
        # and is the start of its first line; the top bit is cleared, and
        # the carriage return of a terminal's CR LF is dropped.
        c.send(b"\xe3arl\r\n")
        got = c.read_until(b"Password: ")
        self.assertIn(b"Welcome to the test world.", got)
        self.assertIn(b"Hello carl. Password: ", got)

    def test_a_slow_line_never_holds_up_other_users(self):
        c = self.caller(1)
        self.start("1 300 n %s\n" % self.link(1))
        self.log_on(c, b"anna")
        # 512 KiB for a caller that reads nothing: the queue goes over its
        # bound and the caller is let go, while a TCP user is served at once.
        c.send(b"blobs 64\n")
        time.sleep(0.5)
        with socket.create_connection(("127.0.0.1", self.port), timeout=LIMIT) as s:
            got = b""
            deadline = time.monotonic() + LIMIT
            while b"Name: " not in got and time.monotonic() < deadline:
                got += s.recv(4096)
            self.assertIn(b"Welcome to the test world.", got)
        self.assertIsNone(self.driver.poll())

    def test_configuration_errors(self):
        cases = [
            # (file, exits, message)
            ("1 9600\n", True, "ERROR: invalid line: 1 9600\n"),
            ("17 9600 n /dev/null\n", False, "ERROR: serial line number out of range (1-16): 17 9600 n"),
            ("# only comments\n\n", False, None),
        ]
        for config, exits, message in cases:
            with self.subTest(config=config):
                self.start(config, wait_for_ipc=not exits)
                if exits:
                    self.assertEqual(self.driver.wait(timeout=LIMIT), 1)
                else:
                    self.assertIsNone(self.driver.poll())
                if message:
                    self.assertIn(message, self.output())
                self.driver.terminate()
                self.driver.wait(timeout=LIMIT)
                self.out.close()
                self.driver = None

    def test_missing_configuration_means_no_lines(self):
        self.port = free_port()
        self.out = open(os.path.join(self.work.name, "driver.out"), "wb")
        env = dict(os.environ)
        env.pop("SERIAL", None)
        self.driver = subprocess.Popen(
            [DRIVER, "-m", self.mudlib, str(self.port)], cwd=self.work.name,
            stdin=subprocess.DEVNULL, stdout=self.out, stderr=subprocess.STDOUT, env=env)
        deadline = time.monotonic() + 60
        while "Setting up ipc.\n" not in self.output():
            if self.driver.poll() is not None or time.monotonic() > deadline:
                self.fail("the driver did not start without a serial file:\n" + self.output())
            time.sleep(0.05)
        self.assertNotIn("ERROR", self.output())


if __name__ == "__main__":
    unittest.main()
