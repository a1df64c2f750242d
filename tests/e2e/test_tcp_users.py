"""Users on TCP connections, as players' telnet clients meet them.

Each case starts the real binary (env DRIVER_BINARY) on a free port with a
copy of the small world in tests/mudlibs/users: a master whose "connect"
clones obj/player, and a player object that greets, asks for a name and a
hidden password with input_to, and then answers lines (see its comment for
the words it knows). The cases connect with plain sockets and read what
the driver sends, telnet bytes included; one case drives the real telnet
client through a pseudo-terminal.

Waits are bounded by generous limits and never decide an outcome: every
assertion is about bytes that arrived, or about the end of a connection.
"""

import os
import pty
import select
import shutil
import signal
import socket
import subprocess
import termios
import time
import unittest

from driver_harness import DRIVER, DriverHarness

IAC, DONT, DO, WONT, WILL = 255, 254, 253, 252, 251
ECHO = 1
LIMIT = 30.0  # seconds any single wait may take before a case gives up
BLOB = (b"0123456789abcdef" * 512)  # one "blobs" piece: 8192 bytes
QUEUE_BOUND = 1 << 20


def sysctl_max(name):
    """The largest buffer size of a tcp_rmem/tcp_wmem triple."""
    try:
        with open("/proc/sys/net/ipv4/" + name) as f:
            return int(f.read().split()[2])
    except (OSError, ValueError, IndexError):
        return 8 << 20


class Client:
    """A raw TCP client that keeps everything it has received."""

    def __init__(self, port, receive_buffer=0):
        deadline = time.monotonic() + LIMIT
        while True:
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            if receive_buffer:
                # Before connecting, so the window offered stays small too.
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
            try:
                s.connect(("127.0.0.1", port))
                break
            except ConnectionRefusedError:
                s.close()
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        self.sock = s
        self.received = b""
        self.ended = False

    def send(self, data):
        self.sock.sendall(data)

    def _read_some(self, wait):
        ready, _, _ = select.select([self.sock], [], [], wait)
        if not ready:
            return
        try:
            chunk = self.sock.recv(1 << 20)
        except ConnectionResetError:
            chunk = b""
        if not chunk:
            self.ended = True
        self.received += chunk

    def read_until(self, marker, limit=LIMIT):
        """Reads until marker has arrived after the text already taken (or
        the connection ends, or the limit passes); returns what arrived."""
        deadline = time.monotonic() + limit
        while marker not in self.received and not self.ended and time.monotonic() < deadline:
            self._read_some(0.2)
        return self.received

    def read_to_end(self, limit=LIMIT):
        deadline = time.monotonic() + limit
        while not self.ended and time.monotonic() < deadline:
            self._read_some(0.2)
        return self.ended

    def take(self):
        """What has arrived so far; the next reads start empty."""
        got, self.received = self.received, b""
        return got

    def close(self):
        self.sock.close()


@unittest.skipUnless(DRIVER, "DRIVER_BINARY is not set")
class TcpUsersTest(DriverHarness, unittest.TestCase):
    def setUp(self):
        self.copy_world("users")
        self.clients = []

    def tearDown(self):
        for c in self.clients:
            c.close()
        self.stop_driver()

    def debug_log(self):
        try:
            with open(os.path.join(self.mudlib, "debug.log"), "rb") as f:
                return f.read().decode("latin-1")
        except OSError:
            return ""

    def start(self, *extra):
        self.start_driver(*extra)

    def connect(self, receive_buffer=0):
        c = Client(self.port, receive_buffer)
        self.clients.append(c)
        return c

    def log_in(self, name=b"anna", password=b"secret", receive_buffer=0):
        c = self.connect(receive_buffer)
        self.assertIn(b"Name: ", c.read_until(b"Name: "))
        c.send(name + b"\r\n")
        c.read_until(b"Password: " + bytes([IAC, WILL, ECHO]))
        c.send(password + b"\r\n")
        self.assertIn(b"characters.\r\n", c.read_until(b"characters.\r\n"))
        c.take()
        return c

    def ask(self, client, line, answer):
        """Sends a line and returns what arrived up to the expected answer."""
        client.send(line + b"\r\n")
        got = client.read_until(answer)
        self.assertIn(answer, got)
        client.take()
        return got

    # --- Log-on and the telnet stream ------------------------------------------------

    def test_greeting_and_lines_use_cr_lf(self):
        self.start()
        c = self.connect()
        self.assertIn(b"Welcome to the test world.\r\nName: ", c.read_until(b"Name: "))
        c.send(b"anna\r\n")
        self.assertIn(b"Hello anna. Password: ", c.read_until(b"Password: "))
        # Several lines in one answer: every line feed goes out as CR LF.
        c.send(b"pw\r\n")
        c.read_until(b"characters.\r\n")
        c.take()
        got = self.ask(c, b"many 3", b"done\r\n")
        self.assertIn(b"line 1 of 3: ", got)
        self.assertEqual(got.count(b"\r\n"), 4)
        self.assertEqual(got.count(b"\n"), 4)

    def test_hidden_password_negotiates_echo(self):
        self.start()
        c = self.connect()
        c.read_until(b"Name: ")
        c.send(b"anna\r\n")
        got = c.read_until(bytes([IAC, WILL, ECHO]))
        self.assertTrue(got.endswith(b"Password: " + bytes([IAC, WILL, ECHO])), got)
        c.take()
        # The client agrees; the line is delivered and echo handed back.
        # A password beginning with "!" is the password, not a command.
        c.send(bytes([IAC, DO, ECHO]) + b"!secret\r\n")
        got = c.read_until(b"characters.\r\n")
        self.assertTrue(got.startswith(bytes([IAC, WONT, ECHO])), got)
        self.assertIn(b"Password of 7 characters.\r\n", got)
        self.assertNotIn(b"secret", got)

    def test_address_users_and_iac_doubling(self):
        self.start()
        c = self.log_in()
        self.ask(c, b"ip", b"ip=127.0.0.1\r\n")
        # A byte 255 in world text goes out doubled, as telnet data.
        self.assertIn(b"a\xff\xffb\r\n", self.ask(c, b"iac", b"b\r\n"))
        d = self.log_in(b"bert")
        self.ask(d, b"users", b"users=2\r\n")

    def test_refused_options_and_empty_lines(self):
        self.start()
        c = self.log_in()
        c.send(bytes([IAC, WILL, 31, IAC, DO, 24]) + b"\r\n\r\n")
        got = c.read_until(b"line=[]\r\nline=[]\r\n")
        self.assertIn(bytes([IAC, DONT, 31]), got)
        self.assertIn(bytes([IAC, WONT, 24]), got)
        self.assertIn(b"line=[]\r\nline=[]\r\n", got)

    def test_commands_reach_the_actions_and_get_a_prompt(self):
        self.start()
        c = self.log_in()
        self.ask(c, b"commands", b"Commands on.\r\n> ")
        self.ask(c, b"echo hi there", b"You said: hi there\r\n> ")
        self.ask(c, b"dance", b"What ?\r\n> ")

    # --- Leaving ---------------------------------------------------------------------------

    def test_remove_interactive_says_goodbye_and_closes(self):
        self.start()
        c = self.log_in()
        c.send(b"quit\r\n")
        self.assertTrue(c.read_to_end())
        self.assertIn(b"Bye.\r\nClosing down.\r\n", c.received)
        # The driver goes on serving others.
        d = self.log_in(b"bert")
        self.ask(d, b"users", b"users=1\r\n")

    def test_a_destructed_user_object_loses_its_connection(self):
        self.start()
        c = self.log_in()
        d = self.log_in(b"bert")
        c.send(b"die\r\n")
        self.assertTrue(c.read_to_end())
        self.assertIn(b"Dying.\r\nClosing down.\r\n", c.received)
        self.ask(d, b"users", b"users=1\r\n")

    def test_shutdown_tells_everyone_and_ends_cleanly(self):
        self.start()
        c = self.log_in()
        d = self.log_in(b"bert")
        self.driver.send_signal(signal.SIGTERM)
        for client in (c, d):
            self.assertTrue(client.read_to_end())
            self.assertIn(b"Closing down.\r\n", client.received)
        self.assertEqual(self.driver.wait(timeout=60), 0)
        self.assertIn("Shutting down ipc...\n", self.stdout_text())

    def test_a_client_that_vanishes_mid_output_is_removed(self):
        self.start()
        c = self.log_in()
        d = self.log_in(b"bert")
        c.send(b"blobs 200\r\n")
        c.read_until(b"0123456789abcdef")
        # Gone with a reset, in the middle of the output.
        c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        c.close()
        self.clients.remove(c)
        got = b""
        deadline = time.monotonic() + LIMIT
        while b"users=1\r\n" not in got and time.monotonic() < deadline:
            got = self.ask(d, b"users", b"\r\n")
        self.assertIn(b"users=1\r\n", got)
        self.assertIsNone(self.driver.poll())

    # --- Many users --------------------------------------------------------------------

    def test_a_full_table_is_refused(self):
        self.start("--max-users", "1")
        c = self.log_in()
        d = self.connect()
        self.assertTrue(d.read_to_end())
        self.assertEqual(d.received, b"Tavel is full. Come back later.\r\n")
        self.ask(c, b"users", b"users=1\r\n")

    def test_many_clients_log_on_at_once(self):
        self.start()
        clients = [self.connect() for _ in range(30)]
        for c in clients:
            c.read_until(b"Name: ")
        for i, c in enumerate(clients):
            c.send(b"user%d\r\n" % i)
        for c in clients:
            c.read_until(b"Password: ")
        for c in clients:
            c.send(b"pw\r\n")
        for c in clients:
            self.assertIn(b"characters.\r\n", c.read_until(b"characters.\r\n"))
            c.take()
        for c in clients:
            c.send(b"seq\r\n")
        numbers = []
        for c in clients:
            got = c.read_until(b"\r\n")
            self.assertTrue(got.startswith(b"seq="), got)
            numbers.append(int(got[4:got.index(b"\r\n")]))
        self.assertEqual(sorted(numbers), list(range(1, 31)))
        self.ask(clients[0], b"users", b"users=30\r\n")

    def test_users_typing_at_once_lose_nothing(self):
        self.start()
        a = self.log_in(b"anna")
        b = self.log_in(b"bert")
        a.send(b"".join(b"a%d\r\n" % i for i in range(40)))
        b.send(b"".join(b"b%d\r\n" % i for i in range(40)))
        want_a = b"".join(b"line=[a%d]\r\n" % i for i in range(40))
        want_b = b"".join(b"line=[b%d]\r\n" % i for i in range(40))
        self.assertEqual(a.read_until(want_a), want_a)
        self.assertEqual(b.read_until(want_b), want_b)

    def test_snoop_shows_lines_and_output_but_not_hidden_ones(self):
        self.start()
        anna = self.log_in(b"anna")
        wiz = self.log_in(b"wiz")
        self.ask(wiz, b"snoop anna", b"snoop=1\r\n")
        self.ask(anna, b"hello", b"line=[hello]\r\n")
        self.assertIn(b"% hello\r\n%line=[hello]\r\n", wiz.read_until(b"%line=[hello]\r\n"))
        wiz.take()
        # A snooper never sees what is typed with echo off.
        carl = self.connect()
        carl.read_until(b"Name: ")
        carl.send(b"carl\r\n")
        carl.read_until(bytes([IAC, WILL, ECHO]))
        self.ask(wiz, b"unsnoop", b"unsnoop=1\r\n")
        self.ask(wiz, b"snoop carl", b"snoop=1\r\n")
        carl.send(b"topsecret\r\n")
        carl.read_until(b"characters.\r\n")
        got = wiz.read_until(b"characters.\r\n")
        self.assertIn(b"Password of 9 characters.\r\n", got)
        self.assertNotIn(b"topsecret", got)
        # A loop of snoops is refused.
        self.ask(wiz, b"unsnoop", b"unsnoop=1\r\n")
        self.ask(anna, b"snoop wiz", b"snoop=1\r\n")
        self.ask(wiz, b"snoop anna", b"snoop=-1\r\n")

    def test_exec_moves_the_connection_to_another_object(self):
        self.start()
        c = self.log_in()
        got = self.ask(c, b"exec", b".\r\n")
        self.assertRegex(got, rb"^You are now obj/player#\d+\.\r\n$")
        self.ask(c, b"ip", b"ip=127.0.0.1\r\n")
        self.ask(c, b"users", b"users=1\r\n")

    # --- Slow and bad clients ----------------------------------------------------------------

    def test_a_slow_client_gets_everything_later(self):
        self.start()
        slow = self.log_in(b"slow", receive_buffer=4096)
        fast = self.log_in(b"fast")
        pieces = 64  # 512 KiB: under the queue bound whatever the kernel takes
        slow.send(b"blobs %d\r\n" % pieces)
        # Others are served while the slow client reads nothing.
        self.ask(fast, b"users", b"users=2\r\n")
        got = slow.read_until(b"done\r\n")
        self.assertEqual(got, BLOB * pieces + b"done\r\n")

    def test_a_client_that_never_reads_is_disconnected(self):
        self.start()
        stuck = self.log_in(b"stuck", receive_buffer=4096)
        other = self.log_in(b"other")
        # More than the kernel can hold on the driver's side plus the bound.
        pieces = (sysctl_max("tcp_wmem") + 2 * QUEUE_BOUND) // len(BLOB) + 1
        stuck.send(b"blobs %d\r\n" % pieces)
        deadline = time.monotonic() + LIMIT
        while "bytes of output waiting" not in self.debug_log() and time.monotonic() < deadline:
            self.ask(other, b"ip", b"ip=127.0.0.1\r\n")
        self.assertIn("bytes of output waiting; disconnecting the client", self.debug_log())
        self.assertTrue(stuck.read_to_end())
        self.assertLess(len(stuck.received), len(BLOB) * pieces)
        self.ask(other, b"users", b"users=1\r\n")

    def test_bad_input_hurts_nobody(self):
        self.start()
        bad = self.log_in(b"bad")
        good = self.log_in(b"good")
        garbage = bytes(range(256)) * 4 + bytes([IAC, IAC, IAC, 250, 24, 1, IAC, 240]) + b"\x00" * 100
        bad.send(garbage + b"\r\n")
        # An endless line: handed over in pieces when the buffer is full.
        bad.send(b"x" * 20000 + b"\r\n")
        self.ask(good, b"ip", b"ip=127.0.0.1\r\n")
        self.ask(bad, b"ip", b"ip=127.0.0.1\r\n")
        self.assertIsNone(self.driver.poll())
        # A half-open connection (the client's write side shut) still gets
        # its answers.
        bad.send(b"users\r\n")
        bad.sock.shutdown(socket.SHUT_WR)
        self.assertIn(b"users=2\r\n", bad.read_until(b"users=2\r\n"))
        self.ask(good, b"users", b"users=")

    def test_an_idle_driver_sleeps(self):
        self.start()
        for i in range(40):
            self.log_in(b"user%d" % i)

        def cpu_seconds():
            with open("/proc/%d/stat" % self.driver.pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

        before = cpu_seconds()
        time.sleep(5)
        used = cpu_seconds() - before
        # A busy loop would use the whole five seconds.
        self.assertLess(used, 0.5)

    def test_an_ipv6_peer_shows_its_address_as_text(self):
        self.start()
        try:
            sock = socket.create_connection(("::1", self.port), timeout=10)
        except OSError as e:
            self.skipTest("no IPv6 loopback here: %s" % e)
        c = Client.__new__(Client)
        c.sock, c.received, c.ended = sock, b"", False
        self.clients.append(c)
        c.read_until(b"Name: ")
        c.send(b"anna\r\n")
        c.read_until(b"Password: ")
        c.send(b"pw\r\n")
        c.read_until(b"characters.\r\n")
        c.take()
        self.ask(c, b"ip", b"ip=::1\r\n")

    def test_a_bind_address_chooses_the_listener(self):
        self.start("--bind", "127.0.0.1")
        c = self.log_in()
        self.ask(c, b"ip", b"ip=127.0.0.1\r\n")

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

    # --- A real telnet client ----------------------------------------------------------------

    @unittest.skipUnless(shutil.which("telnet"), "no telnet client installed")
    def test_a_telnet_client_hides_the_password(self):
        self.start()
        pid, fd = pty.fork()
        if pid == 0:
            os.execvp("telnet", ["telnet", "127.0.0.1", str(self.port)])
        screen = b""

        def read_until(marker, limit=LIMIT):
            nonlocal screen
            deadline = time.monotonic() + limit
            while marker not in screen and time.monotonic() < deadline:
                ready, _, _ = select.select([fd], [], [], 0.2)
                if ready:
                    try:
                        screen += os.read(fd, 65536)
                    except OSError:
                        break
            return screen

        try:
            self.assertIn(b"Name: ", read_until(b"Name: "))
            os.write(fd, b"anna\n")
            self.assertIn(b"Password: ", read_until(b"Password: "))
            # The client has been asked to let the driver echo: once it has
            # turned the terminal's echo off, nothing typed may appear on
            # the user's screen.
            deadline = time.monotonic() + LIMIT
            while termios.tcgetattr(fd)[3] & termios.ECHO and time.monotonic() < deadline:
                read_until(b"never arrives", 0.1)
            self.assertFalse(termios.tcgetattr(fd)[3] & termios.ECHO)
            os.write(fd, b"hunter2\r")
            self.assertIn(b"Password of 7 characters.", read_until(b"characters."))
            os.write(fd, b"ip\r")
            self.assertIn(b"ip=127.0.0.1", read_until(b"ip=127.0.0.1"))
            self.assertNotIn(b"hunter2", screen)
        finally:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            os.close(fd)


if __name__ == "__main__":
    unittest.main()
