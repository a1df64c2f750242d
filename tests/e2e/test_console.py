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
import sys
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


# A stand-in for an interactive shell with job control, run as
# "python3 -c JOB_SHELL REPORT_FD COMMAND_FD PROGRAM ARGS...": it leads a
# new session on its standard input (a terminal), runs the program as a
# foreground job in a process group of its own and, like a shell, takes the
# terminal back when the job stops. It reports on REPORT_FD, one line each:
# "pid N", "stopped SIGNAL", "exit WAIT_STATUS". Commands on COMMAND_FD, one
# a line: "fg" (the job gets the terminal and SIGCONT) and "bg" (SIGCONT
# only). SIGTERM is passed on to the job.
JOB_SHELL = r"""
import fcntl, os, select, signal, sys, termios
report, command = int(sys.argv[1]), int(sys.argv[2])
os.setsid()
fcntl.ioctl(0, termios.TIOCSCTTY, 0)
signal.signal(signal.SIGTTOU, signal.SIG_IGN)
pid = os.fork()
if pid == 0:
    os.setpgid(0, 0)
    os.tcsetpgrp(0, os.getpid())
    for s in (signal.SIGTTOU, signal.SIGPIPE, signal.SIGXFSZ):
        signal.signal(s, signal.SIG_DFL)
    os.close(report)
    os.close(command)
    os.execv(sys.argv[3], sys.argv[3:])
try:
    os.setpgid(pid, pid)
except OSError:
    pass
try:
    os.tcsetpgrp(0, pid)
except OSError:
    pass

def say(text):
    os.write(report, (text + "\n").encode())

def pass_on(*_):
    os.kill(pid, signal.SIGTERM)
    os.kill(pid, signal.SIGCONT)

signal.signal(signal.SIGTERM, pass_on)
say("pid %d" % pid)
pending = b""
while True:
    ready, _, _ = select.select([command], [], [], 0.05)
    if ready:
        pending += os.read(command, 100)
        while b"\n" in pending:
            line, pending = pending.split(b"\n", 1)
            if line == b"fg":
                os.tcsetpgrp(0, pid)
            os.killpg(pid, signal.SIGCONT)
    done, status = os.waitpid(pid, os.WNOHANG | os.WUNTRACED)
    if done == 0:
        continue
    if os.WIFSTOPPED(status):
        os.tcsetpgrp(0, os.getpgrp())
        say("stopped %d" % os.WSTOPSIG(status))
        continue
    say("exit %d" % status)
    break
"""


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
        self.slave = None
        self.reports = None
        self.commands = None

    def tearDown(self):
        if self.driver and self.driver.poll() is None:
            self.driver.terminate()
            try:
                self.driver.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.driver.kill()
                self.driver.wait()
        for fd in (self.master, self.slave, self.reports, self.commands):
            if fd is not None:
                os.close(fd)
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

    def start(self, rows=25, columns=80, extra_env=None, args=(), keep_terminal=False):
        """Starts the driver as the leader of a new session on a fresh
        pseudo-terminal. With keep_terminal the test keeps the terminal side
        open too (self.slave), to read its settings from outside, and
        self.saved_settings holds them as they were before the start."""
        self.master, slave = os.openpty()
        os.set_blocking(self.master, False)
        self.set_size(slave, rows, columns)
        self.saved_settings = termios.tcgetattr(slave)
        self.screen = Screen(rows, columns)
        self.port = free_port()

        def take_terminal():
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)

        self.driver = subprocess.Popen(
            [DRIVER, "-m", self.mudlib, *args, str(self.port)],
            cwd=self.work.name, stdin=slave, stdout=slave, stderr=slave, env=self.environment(extra_env),
            start_new_session=True, preexec_fn=take_terminal)
        if keep_terminal:
            self.slave = slave
        else:
            os.close(slave)
        self.wait_for(lambda: "[AVAILABLE]" in self.screen.line(rows - 2), "the status bar")

    @staticmethod
    def environment(extra_env):
        env = dict(os.environ)
        for name in ("MUD_MODE", "MUD_SCREEN", "MUD_BAR", "MUD_BOLD", "COMSPEC", "MUD_EDITOR",
                     "MUD_FILEMANAGER", "SERIAL"):
            env.pop(name, None)
        env.update(extra_env or {})
        return env

    def start_under_job_control(self, rows=25, columns=80):
        """Starts the driver the way an interactive shell does: a small
        stand-in shell (JOB_SHELL) leads the session on the pseudo-terminal
        and runs the driver as a job in a process group of its own, in the
        foreground. The test then plays the shell's user through
        self.job(command) and reads what the shell saw with self.job_report().
        The test keeps the terminal side open (self.slave) to read its
        settings."""
        self.master, self.slave = os.openpty()
        os.set_blocking(self.master, False)
        self.set_size(self.slave, rows, columns)
        self.saved_settings = termios.tcgetattr(self.slave)
        self.screen = Screen(rows, columns)
        self.port = free_port()
        report_read, report_write = os.pipe()
        command_read, command_write = os.pipe()
        self.driver = subprocess.Popen(
            [sys.executable, "-c", JOB_SHELL, str(report_write), str(command_read),
             DRIVER, "-m", self.mudlib, str(self.port)],
            cwd=self.work.name, stdin=self.slave, stdout=self.slave, stderr=self.slave,
            env=self.environment(None), pass_fds=(report_write, command_read))
        os.close(report_write)
        os.close(command_read)
        self.reports, self.commands = report_read, command_write
        self.report_text = b""
        self.driver_pid = int(self.job_report("pid").split()[1])
        self.wait_for(lambda: "[AVAILABLE]" in self.screen.line(rows - 2), "the status bar")

    def job(self, command):
        os.write(self.commands, command.encode() + b"\n")

    def job_report(self, word):
        """The next line the stand-in shell reports that begins with word;
        the screen is followed meanwhile."""
        deadline = time.monotonic() + LIMIT
        while True:
            lines = self.report_text.split(b"\n")
            for i, line in enumerate(lines[:-1]):
                if line.split(b" ")[0] == word.encode():
                    self.report_text = b"\n".join(lines[i + 1:])
                    return line.decode()
            if time.monotonic() > deadline:
                self.fail("the shell never reported %s (%r)" % (word, self.report_text))
            ready, _, _ = select.select([self.reports, self.master], [], [], 0.2)
            if self.reports in ready:
                data = os.read(self.reports, 4096)
                if not data:
                    self.fail("the shell ended before reporting %s (%r)" % (word, self.report_text))
                self.report_text += data
            if self.master in ready:
                self.pump(0)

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
        # An orderly shutdown by signal, the abort of a fatal error, a crash,
        # and signals the driver does not use, whose default action ends the
        # process: the terminal gets its settings back as they were before
        # the start, the normal screen comes back, and the exit status stays
        # the signal's. (A fault's status may be a sanitizer's exit code.)
        cases = ((signal.SIGTERM, 0), (signal.SIGABRT, None), (signal.SIGSEGV, None),
                 (signal.SIGQUIT, -signal.SIGQUIT), (signal.SIGUSR1, -signal.SIGUSR1),
                 (signal.SIGUSR2, -signal.SIGUSR2), (signal.SIGALRM, -signal.SIGALRM),
                 (signal.SIGXFSZ, -signal.SIGXFSZ), (signal.SIGRTMIN + 3, -(signal.SIGRTMIN + 3)))
        for signal_number, want in cases:
            with self.subTest(signal=signal_number):
                self.raw = b""
                self.start(keep_terminal=True)
                self.log_on(b"anna")
                self.assertFalse(termios.tcgetattr(self.slave)[3] & (termios.ECHO | termios.ICANON))
                mark = len(self.raw)
                os.kill(self.driver.pid, signal_number)
                deadline = time.monotonic() + LIMIT
                while self.driver.poll() is None and time.monotonic() < deadline:
                    self.pump(0.2)
                while self.pump(0.1):
                    pass
                code = self.driver.wait(timeout=LIMIT)
                if want is None:
                    self.assertNotEqual(code, 0)
                else:
                    self.assertEqual(code, want)
                self.assertIn(b"\x1b[?1049l", self.raw[mark:])
                self.assertFalse(self.screen.alternate)
                settings = termios.tcgetattr(self.slave)
                self.assertEqual(settings[3] & (termios.ECHO | termios.ICANON), termios.ECHO | termios.ICANON)
                self.assertEqual(settings, self.saved_settings)
                for fd in (self.master, self.slave):
                    os.close(fd)
                self.master = self.slave = None

    def test_stop_gives_the_terminal_back_and_continue_takes_it_again(self):
        self.start_under_job_control()
        self.log_on(b"anna")
        raw_mode = termios.tcgetattr(self.slave)
        self.assertFalse(raw_mode[3] & (termios.ECHO | termios.ICANON))

        def stop():
            mark = len(self.raw)
            os.kill(self.driver_pid, signal.SIGTSTP)
            self.assertEqual(self.job_report("stopped"), "stopped %d" % signal.SIGTSTP)
            while self.pump(0.1):
                pass
            # While stopped the terminal is as it was before the driver
            # started, on its normal screen.
            self.assertIn(b"\x1b[?1049l", self.raw[mark:])
            self.assertFalse(self.screen.alternate)
            self.assertEqual(termios.tcgetattr(self.slave), self.saved_settings)

        def comes_back():
            # The console takes the terminal again and draws all of it.
            self.wait_for(lambda: self.screen.alternate and " #1  [CONNECTED]" in self.bar() and
                          "Hello anna." in self.output_area(), "the channel redrawn")
            self.assertEqual(termios.tcgetattr(self.slave), raw_mode)
            self.press(b"ip\r")
            self.wait_for(lambda: "ip=100.0.0.0" in self.output_area(), "an answer after the stop")

        # Stopped, then continued in the foreground (ctrl-Z and fg).
        stop()
        self.job("fg")
        comes_back()

        # Stopped, then continued in the background (bg): the driver serves
        # its users on, but the terminal is the shell's and stays untouched.
        stop()
        self.job("bg")
        with socket.create_connection(("127.0.0.1", self.port), timeout=LIMIT) as client:
            received = b""
            for line, marker in ((None, b"Name: "), (b"bob\r\n", b"Password: ")):
                if line:
                    client.sendall(line)
                while marker not in received:
                    data = client.recv(4096)
                    self.assertTrue(data, received)
                    received += data
            while self.pump(0.1):
                pass
            self.assertFalse(self.screen.alternate)
            self.assertEqual(termios.tcgetattr(self.slave), self.saved_settings)
            # Brought to the foreground again (fg), it takes the terminal back.
            self.job("fg")
            comes_back()

        os.kill(self.driver_pid, signal.SIGTERM)
        self.assertEqual(self.job_report("exit"), "exit 0")
        while self.pump(0.1):
            pass
        self.assertFalse(self.screen.alternate)
        self.assertEqual(termios.tcgetattr(self.slave), self.saved_settings)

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
