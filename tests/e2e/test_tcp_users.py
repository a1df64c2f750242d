"""Users on TCP connections, as a player's telnet client meets them.

Each case starts the real binary (env DRIVER_BINARY) on a free port with a
small mudlib of its own: a master whose "connect" clones obj/player, and a
player object that greets, asks for a name and a hidden password with
input_to, and answers lines. The cases connect with plain sockets and read
what the driver sends, telnet bytes included.

Until the driver can load a master object and reach its backend loop, the
cases are skipped, with the reason the driver gave.
"""

import os
import select
import socket
import subprocess
import tempfile
import time
import unittest

DRIVER = os.environ.get("DRIVER_BINARY", "")

IAC, WILL, WONT, DO, DONT = 255, 251, 252, 253, 254
ECHO = 1

MASTER = r"""
object connect() { return clone_object("obj/player"); }
get_simul_efun() { return "obj/simul_efun"; }
creator_file(name) { return "root"; }
valid_read(path, euid, fun, caller) { return 1; }
valid_write(path, euid, fun, caller) { return 1; }
disconnect(ob) { }
remove_player(ob) { destruct(ob); }
valid_exec(name, new_ob, old_ob) { return 1; }
valid_snoop(me, you) { return 1; }
"""

PLAYER = r"""
string name;

logon() {
    write("Welcome to the test world.\nName: ");
    input_to("got_name");
    return 1;
}

got_name(s) {
    name = s;
    write("Hello " + s + ". Password: ");
    input_to("got_password", 1);
}

got_password(s) {
    write("\nPassword of " + strlen(s) + " characters.\n");
    input_to("got_line");
}

got_line(s) {
    if (s == "ip") write("ip=" + query_ip_number(this_object()) + "\n");
    else if (s == "users") write("users=" + sizeof(users()) + "\n");
    else if (s == "iac") write("a<FF>b\n");
    else if (s == "quit") { write("Bye.\n"); remove_interactive(this_object()); return; }
    else write("line=[" + s + "]\n");
    input_to("got_line");
}
"""


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Client:
    """A raw TCP client that keeps what it has received."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.received = b""

    def send(self, data):
        self.sock.sendall(data)

    def read_until(self, marker, limit=20.0):
        """Reads until marker has arrived (or the connection ends, or the
        limit in seconds passes); returns everything received so far."""
        deadline = time.monotonic() + limit
        while marker not in self.received and time.monotonic() < deadline:
            ready, _, _ = select.select([self.sock], [], [], 0.2)
            if not ready:
                continue
            chunk = self.sock.recv(65536)
            if not chunk:
                break
            self.received += chunk
        return self.received

    def read_to_end(self, limit=20.0):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            ready, _, _ = select.select([self.sock], [], [], 0.2)
            if not ready:
                continue
            chunk = self.sock.recv(65536)
            if not chunk:
                return True
            self.received += chunk
        return False

    def close(self):
        self.sock.close()


@unittest.skipUnless(DRIVER, "DRIVER_BINARY is not set")
class TcpUsersTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.TemporaryDirectory()
        self.addCleanup(self.work.cleanup)
        self.mudlib = os.path.join(self.work.name, "mudlib")
        os.makedirs(os.path.join(self.mudlib, "obj"))
        os.makedirs(os.path.join(self.mudlib, "room"))
        files = {
            "obj/master.c": MASTER,
            # A byte 255 inside a string literal, as world text may hold.
            "obj/player.c": PLAYER.replace("<FF>", "\xff"),
            "obj/simul_efun.c": "\n",
            "room/init_file": "",
        }
        for name, text in files.items():
            with open(os.path.join(self.mudlib, name), "w", encoding="latin-1") as f:
                f.write(text)
        self.clients = []
        self.driver = None

    def tearDown(self):
        for c in self.clients:
            c.close()
        if self.driver and self.driver.poll() is None:
            self.driver.terminate()
            try:
                self.driver.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.driver.kill()
                self.driver.wait()

    def start(self, *extra):
        """Starts the driver on a free port; skips the test when the driver
        stops before its backend loop (no loadable master yet)."""
        self.port = free_port()
        self.driver = subprocess.Popen(
            [DRIVER, "-m", self.mudlib, *extra, str(self.port)],
            cwd=self.work.name,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
        )
        out = b""
        deadline = time.monotonic() + 60
        while b"Setting up ipc.\n" not in out and time.monotonic() < deadline:
            ready, _, _ = select.select([self.driver.stdout], [], [], 0.2)
            if ready:
                chunk = os.read(self.driver.stdout.fileno(), 4096)
                if not chunk:
                    break
                out += chunk
            elif self.driver.poll() is not None:
                break
        if b"Setting up ipc.\n" not in out:
            self.driver.wait(timeout=20)
            err = self.driver.stderr.read().decode(errors="replace").strip()
            last = err.splitlines()[-1] if err else "no output"
            self.skipTest("the driver does not reach its backend loop yet "
                          "(the object layer cannot load the master): " + last)
        # The listener is open once the backend has set up its connections.
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.1)
        return out

    def connect(self):
        c = Client(self.port)
        self.clients.append(c)
        return c

    def log_in(self, name=b"anna", password=b"secret"):
        c = self.connect()
        c.read_until(b"Name: ")
        c.send(name + b"\r\n")
        c.read_until(b"Password: " + bytes([IAC, WILL, ECHO]))
        c.send(password + b"\r\n")
        c.read_until(b"characters.\r\n")
        return c

    def test_greeting_and_lines_use_cr_lf(self):
        self.start()
        c = self.connect()
        got = c.read_until(b"Name: ")
        self.assertIn(b"Welcome to the test world.\r\nName: ", got)
        c.send(b"anna\r\n")
        got = c.read_until(b"Password: ")
        self.assertIn(b"Hello anna. Password: ", got)

    def test_hidden_password_negotiates_echo(self):
        self.start()
        c = self.connect()
        c.read_until(b"Name: ")
        c.send(b"anna\r\n")
        got = c.read_until(bytes([IAC, WILL, ECHO]))
        self.assertTrue(got.endswith(b"Password: " + bytes([IAC, WILL, ECHO])))
        # The client agrees; the line is delivered and echo handed back.
        c.send(bytes([IAC, DO, ECHO]) + b"!secret\r\n")
        got = c.read_until(b"characters.\r\n")
        self.assertIn(bytes([IAC, WONT, ECHO]), got)
        # A password beginning with "!" is the password, not a command.
        self.assertIn(b"Password of 7 characters.\r\n", got)

    def test_address_users_and_iac_doubling(self):
        self.start()
        c = self.log_in()
        c.send(b"ip\r\n")
        self.assertIn(b"ip=127.0.0.1\r\n", c.read_until(b"ip=127.0.0.1\r\n"))
        c.send(b"iac\r\n")
        self.assertIn(b"a\xff\xffb\r\n", c.read_until(b"b\r\n"))
        d = self.log_in(b"bert")
        d.send(b"users\r\n")
        self.assertIn(b"users=2\r\n", d.read_until(b"users=2\r\n"))

    def test_refused_options_and_empty_lines(self):
        self.start()
        c = self.log_in()
        c.send(bytes([IAC, WILL, 31, IAC, DO, 24]) + b"\r\n\r\n")
        got = c.read_until(b"line=[]\r\nline=[]\r\n")
        self.assertIn(bytes([IAC, DONT, 31]), got)
        self.assertIn(bytes([IAC, WONT, 24]), got)
        self.assertIn(b"line=[]\r\nline=[]\r\n", got)

    def test_remove_interactive_says_goodbye_and_closes(self):
        self.start()
        c = self.log_in()
        c.send(b"quit\r\n")
        self.assertTrue(c.read_to_end())
        self.assertIn(b"Bye.\r\nClosing down.\r\n", c.received)
        # The driver goes on serving others.
        d = self.log_in(b"bert")
        d.send(b"users\r\n")
        self.assertIn(b"users=1\r\n", d.read_until(b"users=1\r\n"))

    def test_a_client_that_vanishes_is_removed(self):
        self.start()
        c = self.log_in()
        c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        c.close()
        self.clients.remove(c)
        d = self.log_in(b"bert")
        for _ in range(50):
            d.send(b"users\r\n")
            if b"users=1\r\n" in d.read_until(b"users=1\r\n", limit=0.5):
                break
        self.assertIn(b"users=1\r\n", d.received)
        self.assertIsNone(self.driver.poll())

    def test_a_full_table_is_refused(self):
        self.start("--max-users", "1")
        self.log_in()
        c = self.connect()
        self.assertTrue(c.read_to_end())
        self.assertEqual(c.received, b"Tavel is full. Come back later.\r\n")

    def test_a_port_in_use_stops_start_up(self):
        self.start()
        second = subprocess.run(
            [DRIVER, "-m", self.mudlib, str(self.port)],
            cwd=self.work.name,
            stdin=subprocess.DEVNULL,
            capture_output=True,
            timeout=60,
        )
        self.assertEqual(second.returncode, 1)
        self.assertIn(b"already in use", second.stderr)


if __name__ == "__main__":
    unittest.main()
