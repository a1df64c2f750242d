"""The demo world in mudlib/, played over TCP as new users play it.

Each case starts the real binary (env DRIVER_BINARY) on a free port with a
copy of mudlib/, logs on with plain sockets, and checks what the world
answers: looking and walking, taking and dropping, talking between two
users, the wandering cat, the gate that swings shut, the wizard commands,
bad input, a thing whose init fails, typed text that tries to call
functions or to send terminal control codes, and a real telnet client. DemoWorld holds the set-up the
cases share (test_demo_world_restart uses it too). Waits are bounded by generous limits
and never decide an outcome: every assertion is about text that arrived.
"""

import os
import pty
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import termios
import time
import unittest

DRIVER = os.environ.get("DRIVER_BINARY", "")
REPOSITORY = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
WORLD = os.path.join(REPOSITORY, "mudlib")
RELEASE_DRIVER = os.path.join(REPOSITORY, "build", "release", "driver")
DEMO_PORT = 7680

IAC, WILL, WONT, ECHO = 255, 251, 252, 1
LIMIT = 30.0  # seconds any single wait may take before a case gives up


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_is_free(port):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


def telnet_session(port, fd_action):
    """Runs a real telnet client on a pseudo-terminal; fd_action(read_until,
    type_line, echo_is_off) plays the session. Returns the whole screen."""
    pid, fd = pty.fork()
    if pid == 0:
        os.execvp("telnet", ["telnet", "127.0.0.1", str(port)])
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

    def type_line(text, hidden=False):
        if hidden:
            # Typing waits until the client has turned the terminal's echo
            # off, as the driver asked it to.
            deadline = time.monotonic() + LIMIT
            while termios.tcgetattr(fd)[3] & termios.ECHO and time.monotonic() < deadline:
                read_until(b"never arrives", 0.1)
        os.write(fd, text + b"\r")

    try:
        fd_action(read_until, type_line, lambda: not termios.tcgetattr(fd)[3] & termios.ECHO)
    finally:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        os.close(fd)
    return screen


class Player:
    """One connection: sends lines, keeps what arrives (CR LF made LF)."""

    def __init__(self, port):
        deadline = time.monotonic() + LIMIT
        while True:
            try:
                self.sock = socket.create_connection(("127.0.0.1", port))
                break
            except ConnectionRefusedError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        self.raw = b""
        self.ended = False

    @property
    def text(self):
        return self.raw.replace(b"\r\n", b"\n").decode("latin-1")

    def _read_some(self, wait):
        ready, _, _ = select.select([self.sock], [], [], wait)
        if not ready:
            return
        try:
            chunk = self.sock.recv(1 << 16)
        except ConnectionResetError:
            chunk = b""
        if not chunk:
            self.ended = True
        self.raw += chunk

    def wait_for(self, *markers, limit=LIMIT):
        """Reads until one of the markers has arrived (or the connection
        ends, or the limit passes); returns everything so far."""
        deadline = time.monotonic() + limit
        while not any(m in self.text for m in markers) and not self.ended and time.monotonic() < deadline:
            self._read_some(0.2)
        return self.text

    def take(self):
        got = self.text
        self.raw = b""
        return got

    def send(self, line):
        self.sock.sendall(line.encode("latin-1") + b"\r\n")

    def ask(self, line, *markers, limit=LIMIT):
        """Sends a line and returns the answer, up to one of the markers."""
        self.take()
        self.send(line)
        return self.wait_for(*markers, limit=limit)

    def close(self):
        self.sock.close()


class DemoWorld:
    """Set-up for a unittest.TestCase that plays a scratch copy of the demo
    world: start (and stop) the driver on it, connect, make characters."""

    def setUp(self):
        self.work = tempfile.TemporaryDirectory()
        self.addCleanup(self.work.cleanup)
        self.mudlib = os.path.join(self.work.name, "mudlib")
        # What a world writes while it runs is left behind.
        written = shutil.ignore_patterns("debug.log", "driver.out", "OBJ_DUMP", "passwd", "passwd.imported",
                                         "players", "SHOUTS", "compile", "heart_beats")
        shutil.copytree(WORLD, self.mudlib, ignore=written)
        self.players = []
        self.driver = None

    def tearDown(self):
        self.stop()

    def stop(self):
        """Closes the connections and ends the driver (SIGTERM: the orderly
        shutdown), checking that the sanitizers reported nothing."""
        for p in self.players:
            p.close()
        self.players = []
        if self.driver:
            if self.driver.poll() is None:
                # A fresh connection that is greeted shows that the driver
                # has seen the others close.
                greeted = Player(self.port)
                greeted.wait_for("What is your name: ")
                greeted.close()
                self.driver.terminate()
                try:
                    self.driver.wait(timeout=60)
                except subprocess.TimeoutExpired:
                    self.driver.kill()
                    self.driver.wait()
            self.out.close()
            self.err.close()
            self.driver = None
            self.assertNotIn("ERROR: AddressSanitizer", self.read(self.err.name))

    def read(self, path):
        try:
            with open(path, "rb") as f:
                return f.read().decode("latin-1")
        except OSError:
            return ""

    def start(self, wizards=()):
        if wizards:
            with open(os.path.join(self.mudlib, "secure", "wizards"), "a") as f:
                f.write("".join(name + "\n" for name in wizards))
        self.port = free_port()
        self.out = open(os.path.join(self.work.name, "driver.out"), "wb")
        self.err = open(os.path.join(self.work.name, "driver.err"), "wb")
        self.driver = subprocess.Popen(
            [DRIVER, "-m", self.mudlib, str(self.port)],
            cwd=self.work.name,
            stdin=subprocess.DEVNULL,
            stdout=self.out,
            stderr=self.err,
        )
        deadline = time.monotonic() + 60
        while "Setting up ipc.\n" not in self.read(self.out.name):
            if self.driver.poll() is not None or time.monotonic() > deadline:
                self.fail("the driver did not reach its backend loop:\n" + self.read(self.err.name))
            time.sleep(0.05)
        # Preloading the start room brought the cat and the coin.
        self.assertIn("Preloading: room/square", self.read(self.out.name))

    def connect(self):
        p = Player(self.port)
        self.players.append(p)
        return p

    def new_player(self, name, password="secret1"):
        p = self.connect()
        self.assertIn("What is your name: ", p.wait_for("What is your name: "))
        # The password is typed with the echo off: the driver offers to echo.
        will_echo = bytes([IAC, WILL, ECHO]).decode("latin-1")
        self.assertIn("Choose a password: " + will_echo, p.ask(name, will_echo))
        self.assertIn("to be sure: ", p.ask(password, "to be sure: "))
        got = p.ask(password, "\n> ")
        self.assertIn("Welcome to Tavel, " + name.capitalize(), got)
        self.assertIn("The village square.", got)
        p.take()
        return p

    def log_on(self, name, password):
        """A returning character: the name, then the password; returns the
        connection and what the world answered to the password."""
        p = self.connect()
        p.wait_for("What is your name: ")
        self.assertIn("Password: ", p.ask(name, "Password: "))
        return p, p.ask(password, "\n> ", "Password: ", "Goodbye.")

    def save_file(self, name):
        return os.path.join(self.mudlib, "secure", "players", name + ".o")


@unittest.skipUnless(DRIVER, "DRIVER_BINARY is not set")
class DemoWorldTest(DemoWorld, unittest.TestCase):
    # --- One player -----------------------------------------------------------------

    def test_log_on_look_walk_take_drop_and_quit(self):
        self.start()
        p = self.new_player("alice")
        got = p.ask("look", "\n> ")
        self.assertIn("The village square.\nCobbles", got)
        self.assertIn("Exits: east, north.", got)
        self.assertIn("A gold coin.", got)
        self.assertIn("You take a gold coin.", p.ask("take coin", "\n> "))
        self.assertIn("You carry:\n  A gold coin.", p.ask("i", "\n> "))
        self.assertIn("There is no coin here.", p.ask("take coin", "\n> "))
        # "n" is spelled out by the driver; the room gives "north".
        got = p.ask("n", "\n> ")
        self.assertIn("The Sleeping Dragon.", got)
        self.assertIn("A burning torch.", got)
        self.assertIn("You drop a gold coin.", p.ask("drop coin", "\n> "))
        self.assertIn("A gold coin.", p.ask("look", "\n> "))
        self.assertIn("A torch of pitch-soaked wood", p.ask("look at torch", "\n> "))
        self.assertIn("The village square.", p.ask("go south", "\n> "))
        self.assertIn("You cannot go west from here.", p.ask("go west", "\n> "))
        self.assertIn("What ?", p.ask("dance", "\n> "))
        # A notify_fail message replaces "What ?" for one failing command.
        self.assertIn("Take what?", p.ask("take", "\n> "))
        self.assertIn("What ?", p.ask("dance", "\n> "))
        got = p.ask("quit", "Goodbye")
        self.assertIn("Goodbye, Alice.", got)
        p.wait_for("never arrives", limit=LIMIT)
        self.assertTrue(p.ended)

    def test_a_returning_player_needs_the_password(self):
        self.start()
        p = self.new_player("bert", "hunter22")
        p.ask("quit", "Goodbye")
        p.wait_for("never arrives")
        saved = self.read(self.save_file("bert"))
        self.assertIn('name "bert"\n', saved)
        self.assertNotIn("hunter22", saved)

        q = self.connect()
        q.wait_for("What is your name: ")
        self.assertIn("Password: ", q.ask("bert", "Password: "))
        self.assertIn("Wrong password. Password: ", q.ask("hunter", "Password: "))
        got = q.ask("hunter22", "\n> ")
        self.assertIn("Welcome back, Bert.", got)
        self.assertNotIn("hunter", got)

    def test_the_gate_swings_shut_by_itself(self):
        self.start()
        p = self.new_player("carla")
        self.assertIn("The gate is closed.", p.ask("e", "\n> "))
        self.assertIn("The gate is closed.", p.ask("n", "\n> "))
        self.assertIn("You open the gate.", p.ask("open gate", "\n> "))
        # The shed is dark without a light; the way back is still there.
        self.assertIn("It is dark here.", p.ask("north", "\n> "))
        self.assertIn("The gate swings shut.", p.wait_for("The gate swings shut."))
        self.assertIn("An overgrown garden.", p.ask("s", "\n> "))
        # With the tavern's torch the shed can be seen.
        p.ask("w", "\n> ")
        p.ask("n", "\n> ")
        self.assertIn("You take a burning torch.", p.ask("take torch", "\n> "))
        p.ask("s", "\n> ")
        p.ask("e", "\n> ")
        self.assertIn("You open the gate.", p.ask("open gate", "\n> "))
        got = p.ask("n", "\n> ")
        self.assertIn("A garden shed.", got)
        self.assertIn("A gold coin.", got)

    def test_the_cat_wanders(self):
        self.start()
        p = self.new_player("dora")
        got = p.wait_for("The cat leaves", "The cat arrives", limit=60)
        self.assertRegex(got, "The cat (leaves (north|east|south|west)|arrives)")

    # --- Two players -----------------------------------------------------------------

    def test_two_players_talk(self):
        self.start()
        a = self.new_player("anna")
        b = self.new_player("boris")
        self.assertIn("Boris enters the world.", a.wait_for("Boris enters the world."))
        self.assertIn("You say: hello there", b.ask("say hello there", "\n> "))
        self.assertIn("Boris says: hello there", a.wait_for("Boris says: hello there"))
        b.ask("'again", "\n> ")
        self.assertIn("Boris says: again", a.wait_for("Boris says: again"))
        b.ask(":waves.", "\n> ")
        self.assertIn("Boris waves.", a.wait_for("Boris waves."))
        a.take()
        self.assertIn("You tell Boris: psst", a.ask("tell boris psst", "\n> "))
        self.assertIn("Anna tells you: psst", b.wait_for("Anna tells you: psst"))
        got = a.ask("who", "\n> ")
        self.assertIn("Anna", got)
        self.assertIn("Boris", got)
        # Shouts reach the others wherever they are, and are logged.
        b.ask("north", "\n> ")
        a.take()
        b.ask("shout fire\tin the tavern", "\n> ")
        self.assertIn("Boris shouts: fire in the tavern", a.wait_for("Boris shouts"))
        log = self.read(os.path.join(self.mudlib, "log", "SHOUTS"))
        self.assertIn("boris: Boris shouts: fire in the tavern\n", log)
        # Leaving is seen by the one who stays, and what the leaver carried
        # stays in the room.
        a.ask("n", "\n> ")
        self.assertIn("You take a burning torch.", a.ask("take torch", "\n> "))
        b.take()
        a.ask("quit", "Goodbye")
        self.assertIn("Anna leaves the world.", b.wait_for("Anna leaves the world."))
        self.assertIn("A burning torch.", b.ask("look", "\n> "))
        # So is a connection that just ends.
        c = self.new_player("cleo")
        c.ask("n", "\n> ")
        b.take()
        c.close()
        self.assertIn("Cleo has lost the connection and fades away.", b.wait_for("fades away"))
        self.assertNotIn("Cleo", b.ask("who", "\n> "))

    def test_bad_input_gets_an_answer_and_disturbs_no_one(self):
        self.start()
        a = self.new_player("emil")
        b = self.new_player("fay")
        a.take()
        b.take()
        for line in ["", " ", "x" * 1990, "\x01\x02\x7f", "look " + "y" * 1500, "%s%d%n", "' ", "who"]:
            b.send(line)
        got = b.wait_for("In the world now:")
        self.assertIn("What ?", got)
        self.assertIn("The village square.", got)
        self.assertIn("Say what?", got)
        self.assertNotIn("%s%d", got)
        # The other player saw none of it, and the world goes on.
        self.assertNotIn("What ?", a.take())
        self.assertIn("The village square.", a.ask("look", "\n> "))

    def test_typed_text_calls_no_function(self):
        # A failing command's answer holds what was typed; the driver
        # expands "@@function:object@@" in such answers, so typed "@@"
        # must come out inert. Jane's player object is one of the first
        # clones; every one of them is tried: her name is never shown, she
        # is not thrown out, and Kurt, no wizard, does not end the world.
        self.start()
        a = self.new_player("jane")
        b = self.new_player("kurt")
        answers = {}
        for function in ["query_real_name", "quit", "wiz_shutdown"]:
            for number in range(1, 16):
                target = "%s:obj/player#%d" % (function, number)
                answers[target] = b.ask("take @@%s@@" % target, "\n> ", "shutting down")
        self.assertNotIn("jane", "".join(answers.values()))
        self.assertNotIn("shutting down", b.text)
        self.assertIsNone(self.driver.poll())
        self.assertFalse(a.ended)
        for target, got in answers.items():
            self.assertIn("There is no @%s@ here.\n" % target, got)
        for line, answer in [
            ("examine @@@query_real_name@@@", "You see no @query_real_name@ here.\n"),
            ("drop @@query_real_name@@", "You carry no @query_real_name@.\n"),
            ("get a@@b@@@@c", "There is no a@b@c here.\n"),
        ]:
            self.assertIn(answer, b.ask(line, "\n> "), line)
        # Jane is still there and hears Kurt; the driver still runs.
        b.ask("say still here?", "\n> ")
        self.assertIn("Kurt says: still here?", a.wait_for("Kurt says"))
        self.assertNotIn("Goodbye", a.text)
        self.assertNotIn("shuts the world down", a.text)
        self.assertFalse(a.ended)
        self.assertIsNone(self.driver.poll())
        self.assertIn("Jane", b.ask("who", "\n> "))

    def test_control_characters_do_not_reach_others_raw(self):
        self.start()
        a = self.new_player("lena")
        b = self.new_player("mats")
        a.wait_for("Mats enters the world.")
        cases = [
            ("say a\x1b[2Jb", "Mats says: a [2Jb\n"),
            ("'x\x1b[31mred\x07", "Mats says: x [31mred \n"),
            (":\x1b]0;pwn\x07 waves", "Mats ]0;pwn  waves\n"),
            ("emote \x1bcgrins", "Mats cgrins\n"),
            ("tell lena hi\x1b[5m\x0e there", "Mats tells you: hi [5m  there\n"),
            ("shout \x1b[2Jfire", "Mats shouts: [2Jfire\n"),
        ]
        for line, heard in cases:
            a.take()
            b.ask(line, "\n> ")
            got = a.wait_for(heard)
            self.assertIn(heard, got, line)
            self.assertNotIn("\x1b", got, line)
            self.assertNotIn("\x07", got, line)
            self.assertNotIn("\x0e", got, line)

    def test_a_failing_init_disturbs_no_one(self):
        # A thing whose init fails whenever a player who is no wizard meets
        # it (so that a wizard can bring it).
        os.makedirs(os.path.join(self.mudlib, "obj"), exist_ok=True)
        with open(os.path.join(self.mudlib, "obj", "trap.c"), "w") as f:
            f.write('inherit "std/item";\n'
                    'int zero;\n'
                    'void reset(int a) { name = "trap"; short_desc = "a trap"; }\n'
                    'void init() {\n'
                    '  if (interactive(this_player()) && !this_player()->query_wizard()) zero = 1 / zero;\n'
                    '}\n')
        self.start(wizards=["nina"])
        w = self.new_player("nina")
        h = self.new_player("otto")
        self.assertIn("The Sleeping Dragon.", h.ask("n", "\n> "))
        self.assertIn("You clone obj/trap#", w.ask("clone obj/trap", "\n> "))
        self.assertIn("You drop a trap.", w.ask("drop trap", "\n> "))
        # Otto walks into the trap's room: the failing init ends his
        # command, he is told, and he has arrived.
        got = h.ask("s", "is not right")
        self.assertIn("Something in the fabric of the world is not right.", got)
        got = h.ask("look", "\n> ")
        self.assertIn("The village square.", got)
        self.assertIn("A trap.", got)
        self.assertIn("Nina the wizard.", got)
        # The world goes on for both of them.
        self.assertIn("The Sleeping Dragon.", h.ask("n", "\n> "))
        self.assertIn("Otto", w.ask("who", "\n> "))
        self.assertIn("You tell Nina: still here", h.ask("tell nina still here", "\n> "))
        self.assertIn("Otto tells you: still here", w.wait_for("Otto tells you"))
        self.assertIsNone(self.driver.poll())

    # --- Wizards ----------------------------------------------------------------------

    def test_wizard_commands(self):
        with open(os.path.join(WORLD, "obj", "player.c")) as f:
            self.assertIn("wiz_update", f.read())
        # A thing whose action fails: the error must not take anything down.
        os.makedirs(os.path.join(self.mudlib, "obj"), exist_ok=True)
        with open(os.path.join(self.mudlib, "obj", "fault.c"), "w") as f:
            f.write('inherit "std/item";\n'
                    'void reset(int a) { name = "fault"; short_desc = "a fault"; }\n'
                    'void init() { add_action("crash", "crash"); }\n'
                    'int crash() { return 1 / (name == "x"); }\n')
        self.start(wizards=["gina"])
        w = self.new_player("gina")
        h = self.new_player("hal")
        self.assertIn("clone <file>", w.ask("help", "\n> "))
        self.assertIn("What ?", h.ask("clone obj/torch", "\n> "))
        self.assertIn("You clone obj/torch#", w.ask("clone obj/torch", "\n> "))
        self.assertIn("A burning torch.", w.ask("i", "\n> "))
        self.assertIn("You destruct obj/torch#", w.ask("destruct torch", "\n> "))
        self.assertIn("Loaded room/void.", w.ask("load /room/void.c", "\n> "))
        self.assertIn("Cannot load room/nowhere", w.ask("load room/nowhere", "\n> "))
        self.assertIn("You clone obj/fault#", w.ask("clone obj/fault", "\n> "))
        self.assertIn("Error: Division by zero", w.ask("crash", "Division by zero"))
        self.assertIn("The village square.", w.ask("look", "\n> "))
        # Updating the room both stand in brings them back into the new one.
        got = w.ask("update room/square", "Updated room/square.")
        self.assertIn("The world shifts around you.", got)
        self.assertIn("The village square.", h.ask("look", "\n> "))
        self.assertIn("The village square.", w.ask("look", "\n> "))
        # The driver's own wizard commands are the wizard's only.
        self.assertIn("What ?", h.ask("dumpallobj", "\n> "))
        self.assertIn("done.", w.ask("dumpallobj", "done."))
        self.assertTrue(os.path.exists(os.path.join(self.mudlib, "OBJ_DUMP")))
        w.take()
        h.take()
        w.send("shutdown")
        self.assertIn("Gina shuts the world down.", h.wait_for("shuts the world down"))
        self.assertIn("Game driver shouts: Tavel shutting down immediately.", h.wait_for("immediately."))
        self.assertEqual(self.driver.wait(timeout=60), 0)

    # --- A real telnet client ----------------------------------------------------------

    @unittest.skipUnless(shutil.which("telnet"), "no telnet client installed")
    def test_a_telnet_client_logs_on_and_looks(self):
        self.start()
        self.play_with_telnet(self.port, "ivo")

    def play_with_telnet(self, port, name):
        def session(read_until, type_line, echo_is_off):
            self.assertIn(b"What is your name: ", read_until(b"What is your name: "))
            type_line(name.encode())
            self.assertIn(b"Choose a password: ", read_until(b"Choose a password: "))
            type_line(b"sesame12", hidden=True)
            self.assertTrue(echo_is_off())
            self.assertIn(b"to be sure: ", read_until(b"to be sure: "))
            type_line(b"sesame12", hidden=True)
            self.assertIn(b"The village square.", read_until(b"The village square."))
            type_line(b"look")
            self.assertIn(b"Exits: east, north.", read_until(b"Exits: east, north."))

        screen = telnet_session(port, session)
        self.assertNotIn(b"sesame12", screen)


@unittest.skipUnless(DRIVER and os.path.exists(RELEASE_DRIVER) and os.path.samefile(DRIVER, RELEASE_DRIVER),
                     "runs with the release build only (the README's command uses it)")
@unittest.skipUnless(shutil.which("telnet"), "no telnet client installed")
class ReadmeCommandTest(unittest.TestCase):
    """The README's first command, exactly as written, serves the world on
    port 7680 to a telnet client."""

    def test_sh_tools_demo_serves_a_telnet_client(self):
        if not port_is_free(DEMO_PORT):
            self.skipTest("port %d is in use" % DEMO_PORT)
        with open(os.path.join(REPOSITORY, "README.md")) as f:
            self.assertIn("sh tools/demo", f.read())
        # The real world's secure/ gets the test's character (a save file,
        # and an old accounts file may be read and renamed); it is put back
        # as it was afterwards.
        secure = os.path.join(WORLD, "secure")

        def files():
            found = {}
            for top, _, names in os.walk(secure):
                for name in names:
                    path = os.path.join(top, name)
                    with open(path, "rb") as f:
                        found[path] = f.read()
            return found

        before = files()

        def restore():
            for path in set(files()) - set(before):
                os.remove(path)
            for path, data in before.items():
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "wb") as f:
                    f.write(data)

        self.addCleanup(restore)
        work = tempfile.TemporaryDirectory()
        self.addCleanup(work.cleanup)
        out = open(os.path.join(work.name, "demo.out"), "wb")
        self.addCleanup(out.close)
        demo = subprocess.Popen(["sh", "tools/demo"], cwd=REPOSITORY, stdin=subprocess.DEVNULL,
                                stdout=out, stderr=subprocess.STDOUT)

        def stop():
            if demo.poll() is None:
                demo.terminate()
                try:
                    demo.wait(timeout=60)
                except subprocess.TimeoutExpired:
                    demo.kill()
                    demo.wait()

        self.addCleanup(stop)
        deadline = time.monotonic() + 300
        while b"Setting up ipc.\n" not in open(out.name, "rb").read():
            if demo.poll() is not None or time.monotonic() > deadline:
                self.fail("sh tools/demo did not start the world:\n" + open(out.name, "rb").read().decode("latin-1"))
            time.sleep(0.1)
        name = "readme" + "".join(chr(ord("a") + int(c)) for c in str(os.getpid() % 10000))
        DemoWorldTest.play_with_telnet(self, DEMO_PORT, name)

if __name__ == "__main__":
    unittest.main()
