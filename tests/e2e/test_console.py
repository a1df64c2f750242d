"""The console channels as the operator meets them at the terminal.

Each case starts the real binary (env DRIVER_BINARY) on a pseudo-terminal
that is its controlling terminal, with a copy of the small world in
tests/mudlibs/users, and plays the operator: function keys switch
channels, a key on a free channel logs a user on, Alt keys hang up, show
help and shut down. What the driver draws is fed into a small VT screen
emulator kept here, and the cases check the screen's rows: the status bar,
the output area, the history line.

Waits are bounded by generous limits and never decide an outcome: every
assertion is about what the screen shows.
"""

import fcntl
import os
import select
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import termios
import time
import unittest

DRIVER = os.environ.get("DRIVER_BINARY", "")
WORLD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "mudlibs", "users")
LIMIT = 30.0

F = {n: k for n, k in zip(range(1, 11), [b"\x1bOP", b"\x1bOQ", b"\x1bOR", b"\x1bOS", b"\x1b[15~",
                                         b"\x1b[17~", b"\x1b[18~", b"\x1b[19~", b"\x1b[20~", b"\x1b[21~"])}
PAGE_UP, PAGE_DOWN, HOME, END = b"\x1b[5~", b"\x1b[6~", b"\x1b[1~", b"\x1b[4~"
LEFT, INSERT = b"\x1b[D", b"\x1b[2~"


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Screen:
    """Just enough of a VT100/xterm to follow the driver: cursor moves,
    SGR (kept per cell as the raw parameter text), erase display and line,
    the alternate screen, BEL, and UTF-8 text."""

    def __init__(self, rows, columns):
        self.rows, self.columns = rows, columns
        self.reset()
        self.bells = 0
        self.alternate = False
        self.pending = b""

    def reset(self):
        self.chars = [[" "] * self.columns for _ in range(self.rows)]
        self.attrs = [[""] * self.columns for _ in range(self.rows)]
        self.row = self.col = 0
        self.sgr = ""

    def resize(self, rows, columns):
        self.rows, self.columns = rows, columns
        self.reset()

    def feed(self, data):
        data = self.pending + data
        self.pending = b""
        i = 0
        while i < len(data):
            b = data[i]
            if b == 0x1B:
                end = self._sequence_end(data, i)
                if end is None:
                    self.pending = data[i:]
                    return
                self._escape(data[i:end])
                i = end
                continue
            if b == 7:
                self.bells += 1
            elif b == 8:
                self.col = max(0, self.col - 1)
            elif b == 13:
                self.col = 0
            elif b == 10:
                self.row = min(self.rows - 1, self.row + 1)
            elif b >= 0x20:
                length = 1 if b < 0x80 else 2 if b < 0xE0 else 3 if b < 0xF0 else 4
                if i + length > len(data):
                    self.pending = data[i:]
                    return
                self._put(data[i:i + length].decode("utf-8", "replace"))
                i += length
                continue
            i += 1

    @staticmethod
    def _sequence_end(data, i):
        if i + 1 >= len(data):
            return None
        if data[i + 1] != ord("["):
            return i + 2
        j = i + 2
        while j < len(data):
            if 0x40 <= data[j] <= 0x7E:
                return j + 1
            j += 1
        return None

    def _escape(self, seq):
        if len(seq) < 3 or seq[1] != ord("["):
            return
        body, final = seq[2:-1].decode(), chr(seq[-1])
        if final == "H":
            parts = (body.split(";") + ["1", "1"])[:2]
            self.row = min(self.rows - 1, max(0, int(parts[0] or 1) - 1))
            self.col = min(self.columns - 1, max(0, int(parts[1] or 1) - 1))
        elif final == "m":
            self.sgr = body
        elif final == "J" and body == "2":
            self.chars = [[" "] * self.columns for _ in range(self.rows)]
            self.attrs = [[""] * self.columns for _ in range(self.rows)]
        elif final == "K":
            for c in range(self.col, self.columns):
                self.chars[self.row][c] = " "
        elif body == "?1049" and final == "h":
            self.alternate = True
            self.reset()
        elif body == "?1049" and final == "l":
            self.alternate = False

    def _put(self, ch):
        if self.col < self.columns:
            self.chars[self.row][self.col] = ch
            self.attrs[self.row][self.col] = self.sgr
        self.col = min(self.columns - 1, self.col + 1) if self.col < self.columns - 1 else self.columns

    def line(self, row):
        return "".join(self.chars[row])

    def text(self):
        return "\n".join(self.line(r) for r in range(self.rows))


@unittest.skipUnless(DRIVER, "DRIVER_BINARY is not set")
class ConsoleTest(unittest.TestCase):
    ROWS = 25

    def setUp(self):
        self.work = tempfile.TemporaryDirectory()
        self.addCleanup(self.work.cleanup)
        self.mudlib = os.path.join(self.work.name, "mudlib")
        shutil.copytree(WORLD, self.mudlib)
        self.driver = None
        self.master = None

    def tearDown(self):
        if self.driver and self.driver.poll() is None:
            self.driver.terminate()
            try:
                self.driver.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.driver.kill()
                self.driver.wait()
        if self.master is not None:
            os.close(self.master)
        out = self.driver_out()
        self.assertNotIn("ERROR: AddressSanitizer", out)

    def driver_out(self):
        try:
            with open(os.path.join(self.mudlib, "driver.out"), "rb") as f:
                return f.read().decode("latin-1")
        except OSError:
            return ""

    def set_size(self, fd, rows, columns):
        fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", rows, columns, 0, 0))

    def start(self, rows=25, columns=80, extra_env=None, args=()):
        self.master, slave = os.openpty()
        os.set_blocking(self.master, False)
        self.set_size(slave, rows, columns)
        self.screen = Screen(rows, columns)
        env = dict(os.environ)
        for name in ("MUD_MODE", "MUD_SCREEN", "MUD_BAR", "MUD_BOLD", "COMSPEC", "MUD_EDITOR",
                     "MUD_FILEMANAGER", "SERIAL"):
            env.pop(name, None)
        env.update(extra_env or {})

        def take_terminal():
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)

        self.driver = subprocess.Popen(
            [DRIVER, "-m", self.mudlib, *args, str(free_port())],
            cwd=self.work.name, stdin=slave, stdout=slave, stderr=slave, env=env,
            start_new_session=True, preexec_fn=take_terminal)
        os.close(slave)
        self.wait_for(lambda: "[AVAILABLE]" in self.screen.line(rows - 2), "the status bar")

    def pump(self, wait):
        ready, _, _ = select.select([self.master], [], [], wait)
        if not ready:
            return False
        try:
            data = os.read(self.master, 65536)
        except OSError:
            return False
        self.screen.feed(data)
        self.raw += data
        return True

    raw = b""

    def wait_for(self, condition, what, limit=LIMIT):
        deadline = time.monotonic() + limit
        while not condition():
            if time.monotonic() > deadline:
                self.fail("the screen never showed %s:\n%s" % (what, self.screen.text()))
            if not self.pump(0.2) and self.driver.poll() is not None:
                if condition():
                    return
                self.fail("the driver ended (%s) before showing %s:\n%s\n%s" %
                          (self.driver.returncode, what, self.screen.text(), self.driver_out()))
        # Whatever is still on its way belongs to this step.
        while self.pump(0.05):
            pass

    def press(self, keys):
        os.write(self.master, keys)

    def bar(self):
        return self.screen.line(self.screen.rows - 2)

    def current(self):
        return self.screen.line(self.screen.rows - 3)

    def output_area(self):
        return "\n".join(self.screen.line(r) for r in range(self.screen.rows - 2))

    def log_on(self, name):
        self.press(b"x")
        self.wait_for(lambda: "[CONNECTED]" in self.bar() and "Name: " in self.current(), "the log-on")
        self.press(name + b"\r")
        self.wait_for(lambda: "Password: " in self.current(), "the password question")
        self.press(b"secret\r")
        self.wait_for(lambda: "Password of 6 characters." in self.output_area(), "the password answer")

    # --- The cases ------------------------------------------------------------------------

    def test_status_bar_and_log_on_of_two_channels(self):
        self.start()
        self.assertTrue(self.bar().startswith(" #1  [AVAILABLE]   MSDOS v0.5 Orvane03.02@304 Compat Driver "
                                              "(Help: Alt-Z)"), self.bar())
        self.log_on(b"anna")
        area = self.output_area()
        self.assertIn("Welcome to the test world.", area)
        # The name was echoed, the hidden password was not.
        self.assertIn("Name: anna", area)
        self.assertIn("Hello anna. Password: ", area)
        self.assertNotIn("secret", self.screen.text())
        # The first key opened the channel and is not part of the name.
        self.assertNotIn("Name: xanna", area)
        self.assertIn(" #1  [CONNECTED]", self.bar())
        # The name went into the history line, the password did not.
        self.assertEqual(self.screen.line(self.screen.rows - 1).rstrip(), "anna")

        self.press(F[2])
        self.wait_for(lambda: " #2  [AVAILABLE]" in self.bar(), "channel 2")
        self.assertNotIn("anna", self.output_area())
        self.log_on(b"bob")
        self.press(b"users\r")
        self.wait_for(lambda: "users=2" in self.output_area(), "two users")

        self.press(F[1])
        self.wait_for(lambda: " #1  [CONNECTED]" in self.bar(), "channel 1 again")
        self.assertIn("Hello anna.", self.output_area())
        self.assertNotIn("bob", self.output_area())
        self.press(b"ip\r")
        self.wait_for(lambda: "ip=100.0.0.0" in self.output_area(), "channel 1's address")

    def test_scroll_back_and_end(self):
        self.start()
        self.log_on(b"anna")
        self.press(b"many 60\r")
        self.wait_for(lambda: "done" in self.output_area(), "the long output")
        self.assertNotIn("line 10 of 60:", self.output_area())
        self.press(PAGE_UP + PAGE_UP)
        self.wait_for(lambda: "line 10 of 60:" in self.output_area(), "earlier lines")
        self.assertEqual(self.bar()[78], "#")
        self.press(HOME)
        self.wait_for(lambda: "Welcome to the test world." in self.output_area(), "the top of the buffer")
        self.press(END)
        self.wait_for(lambda: "line 10 of 60:" not in self.output_area() and "done" in self.output_area(),
                      "the end of the buffer")
        # Output while scrolled back toggles the marker instead of scrolling.
        self.press(PAGE_UP)
        self.wait_for(lambda: "done" not in self.output_area(), "scrolled back again")
        # Any ordinary key leaves scroll-back and is typed.
        self.press(b"ip\r")
        self.wait_for(lambda: "ip=100.0.0.0" in self.output_area(), "the answer after leaving scroll-back")
        self.assertEqual(self.bar()[78], " ")

    def test_hang_up_with_alt_h_frees_the_channel(self):
        self.start()
        self.log_on(b"anna")
        self.press(b"\x1bh")
        self.wait_for(lambda: " #1  [AVAILABLE]" in self.bar(), "the hang-up")
        # The channel can be taken again.
        self.log_on(b"carl")
        self.assertIn(" #1  [CONNECTED]", self.bar())

    def test_help_screen_and_back(self):
        self.start()
        self.log_on(b"anna")
        self.press(b"\x1bz")
        self.wait_for(lambda: "-=[ Help ]=-" in self.screen.line(0), "the help screen")
        text = self.screen.text()
        for entry in ("Alt-h........Hang Up", "F1-F10.......Virtual Consoles", "Press Key to Continue."):
            self.assertIn(entry, text)
        self.press(b" ")
        self.wait_for(lambda: "Hello anna." in self.output_area(), "the channel after help")
        self.assertNotIn("Help ]", self.screen.text())
        # The key that ended the help screen was not typed.
        self.press(b"ip\r")
        self.wait_for(lambda: "ip=100.0.0.0" in self.output_area(), "an answer")
        self.assertNotIn("line=[ ip]", self.output_area())

    def test_history_insert_types_the_line_again(self):
        self.start()
        self.log_on(b"anna")
        self.press(b"ip\r")
        self.wait_for(lambda: "ip=100.0.0.0" in self.output_area(), "the first answer")
        self.press(b"users\r")
        self.wait_for(lambda: "users=1" in self.output_area(), "the second answer")
        self.assertEqual(self.screen.line(self.screen.rows - 1).rstrip(), "users")
        self.press(LEFT)
        self.wait_for(lambda: self.screen.line(self.screen.rows - 1).rstrip() == "ip", "the older line")
        self.press(INSERT + b"\r")
        self.wait_for(lambda: self.output_area().count("ip=100.0.0.0") == 2, "the inserted line's answer")

    def test_backspace_at_the_line_start_rings_the_bell(self):
        self.start()
        self.log_on(b"anna")
        bells = self.screen.bells
        # The echo of DEL is "\b \b": its first backspace finds column 0.
        self.press(b"\x7f")
        self.wait_for(lambda: self.screen.bells > bells, "the bell")
        self.press(b"ip\r")
        self.wait_for(lambda: "ip=100.0.0.0" in self.output_area(), "the answer")

    def test_colour_attributes_reach_the_terminal(self):
        self.start(extra_env={"MUD_BAR": "bB"})
        # Blue on blue for the bar: PC blue is ANSI 4 both ways.
        bar_row = self.screen.rows - 2
        self.assertEqual(self.screen.attrs[bar_row][1], "0;34;44")
        self.assertEqual(self.screen.attrs[0][0], "0;37;40")

    def test_alt_x_shuts_down_and_restores_the_terminal(self):
        self.start()
        self.log_on(b"anna")
        self.press(b"\x1bx")
        deadline = time.monotonic() + LIMIT
        while self.driver.poll() is None and time.monotonic() < deadline:
            self.pump(0.2)
        while self.pump(0.1):
            pass
        self.assertEqual(self.driver.wait(timeout=LIMIT), 0)
        self.assertFalse(self.screen.alternate)
        tail = self.raw[self.raw.rfind(b"\x1b[?1049l"):]
        self.assertIn(b"[DETACHED]", tail)
        self.assertNotIn(b"Sanitizer", tail)
        self.assertIn("Shutting down ipc...", self.driver_out())

    def test_program_escapes_get_the_terminal_and_the_screen_comes_back(self):
        marker = os.path.join(self.work.name, "ran")
        script = os.path.join(self.work.name, "program.sh")
        with open(script, "w") as f:
            f.write("#!/bin/sh\n"
                    "if [ -t 0 ] && [ -t 1 ]; then t=terminal; else t=none; fi\n"
                    "echo \"$1 $t $(stty -a | grep -o -- '-\\?icanon' | head -1)\" >> %s\n"
                    "echo PROGRAM-SCREEN\n" % marker)
        os.chmod(script, 0o755)
        self.start(extra_env={"MUD_EDITOR": script + " editor", "COMSPEC": script + " shell",
                              "MUD_FILEMANAGER": script + " files"})
        self.log_on(b"anna")
        def runs():
            try:
                with open(marker) as f:
                    return f.read()
            except OSError:
                return ""

        for key, word in ((b"\x1be", "editor"), (b"\x1bs", "shell"), (b"\x1bf", "files")):
            with self.subTest(program=word):
                self.press(key)
                self.wait_for(lambda: word in runs(), "the program run")
                self.wait_for(lambda: "Hello anna." in self.output_area() and " #1  [CONNECTED]" in self.bar(),
                              "the channel redrawn")
        # Each program had the terminal, in its normal (canonical) mode.
        self.assertEqual(runs().split("\n")[:3], ["editor terminal icanon", "shell terminal icanon", "files terminal icanon"])
        self.assertTrue(self.screen.alternate)
        self.assertIn(b"PROGRAM-SCREEN", self.raw)
        # The keyboard still works afterwards.
        self.press(b"ip\r")
        self.wait_for(lambda: "ip=100.0.0.0" in self.output_area(), "an answer after the escapes")

    def test_video_toggle_between_25_rows_and_full_height(self):
        self.start(rows=40)
        self.assertIn("[AVAILABLE]", self.screen.line(38))
        self.press(b"\x1bm")
        self.wait_for(lambda: "[AVAILABLE]" in self.screen.line(23) and "[AVAILABLE]" not in self.screen.line(38),
                      "the 25-row layout")
        self.press(b"\x1bm")
        self.wait_for(lambda: "[AVAILABLE]" in self.screen.line(38) and "[AVAILABLE]" not in self.screen.line(23),
                      "the full height again")

    def test_terminal_restored_on_every_exit(self):
        # An orderly shutdown by signal, the abort of a fatal error, a crash.
        for signal_number, orderly in ((signal.SIGTERM, True), (signal.SIGABRT, False), (signal.SIGSEGV, False)):
            with self.subTest(signal=signal_number):
                self.raw = b""
                self.start()
                self.log_on(b"anna")
                mark = len(self.raw)
                os.kill(self.driver.pid, signal_number)
                deadline = time.monotonic() + LIMIT
                while self.driver.poll() is None and time.monotonic() < deadline:
                    self.pump(0.2)
                while self.pump(0.1):
                    pass
                code = self.driver.wait(timeout=LIMIT)
                self.assertEqual(code == 0, orderly, code)
                self.assertIn(b"\x1b[?1049l", self.raw[mark:])
                self.assertFalse(self.screen.alternate)
                os.close(self.master)
                self.master = None

    def test_small_and_resized_terminal_keep_the_layout(self):
        self.start(rows=20, columns=60)
        # 25 rows of layout on a 20-row terminal: the bottom rows show.
        self.assertIn("#1  [AVAILABLE]", self.screen.line(18))
        self.log_on(b"anna")
        self.set_size(self.master, 40, 100)
        self.screen.resize(40, 100)
        os.killpg(self.driver.pid, signal.SIGWINCH)
        self.wait_for(lambda: "[CONNECTED]" in self.screen.line(38), "the bar on the taller screen")
        self.assertIn("Hello anna.", self.screen.text())
        self.press(b"ip\r")
        self.wait_for(lambda: "ip=100.0.0.0" in self.output_area(), "output on the taller screen")
        self.assertIn("ip", self.screen.line(39))

    def test_no_console_option_leaves_the_terminal_alone(self):
        self.master, slave = os.openpty()
        os.set_blocking(self.master, False)
        self.set_size(slave, 25, 80)
        self.screen = Screen(25, 80)

        def take_terminal():
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)

        self.driver = subprocess.Popen(
            [DRIVER, "-m", self.mudlib, "--no-console", str(free_port())],
            cwd=self.work.name, stdin=slave, stdout=slave, stderr=slave,
            start_new_session=True, preexec_fn=take_terminal)
        os.close(slave)
        self.wait_for(lambda: "Setting up ipc." in self.raw.decode("latin-1"), "the start-up text")
        self.press(b"x")
        time.sleep(0.5)
        while self.pump(0.1):
            pass
        self.assertNotIn(b"\x1b[?1049h", self.raw)
        self.assertNotIn(b"AVAILABLE", self.raw)


if __name__ == "__main__":
    unittest.main()
