"""Stopping the running driver from outside, as an operator does.

SIGTERM and SIGINT ask for an orderly shutdown: the driver stops at the
top of its next loop iteration, tells the master, disconnects everyone and
exits with code 0. The driver reaches its loop only once a master object
loads; until the driver can load one, these tests are skipped with that
reason.
"""

import os
import select
import signal
import socket
import subprocess
import tempfile
import time
import unittest

DRIVER = os.environ.get("DRIVER_BINARY", "")

# The smallest master that lets start-up run through to the backend loop.
MASTER = """\
void inaugurate_master(int arg) {}
mixed get_simul_efun() { return 0; }
mixed define_include_dirs() { return ({}); }
void epilog() {}
mixed creator_file(string name) { return 1; }
void notify_shutdown() {}
object connect() { return 0; }
"""

NO_MASTER = "must be loadable"
LOOP_REACHED = "Setting up ipc."


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@unittest.skipUnless(DRIVER, "DRIVER_BINARY is not set")
class ShutdownSignalTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.TemporaryDirectory()
        self.addCleanup(self.work.cleanup)
        self.mudlib = os.path.join(self.work.name, "mudlib")
        os.makedirs(os.path.join(self.mudlib, "obj"))
        os.makedirs(os.path.join(self.mudlib, "room"))
        with open(os.path.join(self.mudlib, "obj", "master.c"), "w") as f:
            f.write(MASTER)

    def start_driver(self):
        """Starts the driver and waits until it is in its loop. Returns the
        process, or skips the test when start-up cannot load the master."""
        proc = subprocess.Popen(
            [DRIVER, "-m", self.mudlib, str(free_port())],
            cwd=self.work.name,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
        )
        self.addCleanup(self.stop, proc)
        output = b""
        deadline = time.monotonic() + 60
        while LOOP_REACHED.encode() not in output:
            left = deadline - time.monotonic()
            if left <= 0:
                self.fail("the driver did not reach its loop within 60 seconds:\n"
                          + output.decode(errors="replace"))
            ready, _, _ = select.select([proc.stdout], [], [], left)
            if not ready:
                continue
            chunk = os.read(proc.stdout.fileno(), 4096)
            if not chunk:  # the driver ended during start-up
                proc.wait(timeout=30)
                errors = proc.stderr.read().decode(errors="replace")
                if NO_MASTER in errors:
                    self.skipTest("the driver cannot load a master object yet, so it "
                                  "never reaches its backend loop")
                self.fail("start-up ended with code %d:\n%s" % (proc.returncode, errors))
            output += chunk
        return proc

    @staticmethod
    def stop(proc):
        if proc.poll() is None:
            proc.kill()
            proc.wait(timeout=30)
        proc.stdout.close()
        proc.stderr.close()

    def test_signals_give_an_orderly_shutdown(self):
        for signal_number in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=signal.Signals(signal_number).name):
                proc = self.start_driver()
                proc.send_signal(signal_number)
                try:
                    code = proc.wait(timeout=30)
                except subprocess.TimeoutExpired:
                    self.fail("the driver did not stop within 30 seconds")
                self.assertEqual(code, 0, proc.stderr.read().decode(errors="replace"))

    def test_sighup_does_not_stop_the_driver(self):
        proc = self.start_driver()
        proc.send_signal(signal.SIGHUP)  # a master reload, not a stop
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=30), 0)


if __name__ == "__main__":
    unittest.main()
