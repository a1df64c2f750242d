"""Tracing as a wizard sees it over a TCP connection.

The driver runs the small world in tests/mudlibs/trace: every connection
gets a tracer object that answers lines ("trace N", "run", "other", ...;
see its comment) and tells the master whether it may trace. The cases
turn trace flags on and check the trace lines that reach the client: the
call, argument, return, call_other, instruction and object-name lines, the
prefix filter, the master's refusal and turning tracing off again.
"""

import re
import socket
import select
import time
import unittest

from driver_harness import DRIVER, DriverHarness

LIMIT = 30.0

TR_CALLS, TR_CALL_OTHERS, TR_RETURNS, TR_ARGUMENTS = 1, 2, 4, 8
TR_INSTRUCTIONS, TR_OBJECT_NAMES = 0x10, 0x80


def head(depth, first, name, second, third):
    """The start of a trace line: "*** %d %*s %s %s %s%s"."""
    return "*** %d %*s %s %s %s%s" % (depth, depth, "", first, name, second, third)


@unittest.skipUnless(DRIVER, "DRIVER_BINARY is not set")
class TraceTest(DriverHarness, unittest.TestCase):
    def setUp(self):
        self.copy_world("trace")
        self.start_driver()
        self.sock = socket.create_connection(("127.0.0.1", self.port), timeout=LIMIT)
        self.pending = b""
        self.read_until("ready\n")

    def tearDown(self):
        self.sock.close()
        self.stop_driver()

    def read_until(self, marker):
        """Text up to and including marker, line ends as "\\n"."""
        deadline = time.monotonic() + LIMIT
        while marker.encode() not in self.pending.replace(b"\r\n", b"\n"):
            ready, _, _ = select.select([self.sock], [], [], 0.5)
            if ready:
                data = self.sock.recv(65536)
                if not data:
                    self.fail("the connection ended; got %r" % self.pending)
                self.pending += data
            if time.monotonic() > deadline:
                self.fail("no %r in %r" % (marker, self.pending))
        text = self.pending.replace(b"\r\n", b"\n").decode("latin-1")
        end = text.index(marker) + len(marker)
        self.pending = text[end:].replace("\n", "\r\n").encode("latin-1")
        return text[:end]

    def ask(self, line):
        """Sends a line; returns the answer up to its closing "end"."""
        self.sock.sendall(line.encode() + b"\r\n")
        return self.read_until("end\n")

    def trace_lines(self, text):
        return [l for l in text.split("\n") if l.startswith("*** ")]

    def call_line(self, text, function):
        """The call trace line of function, and its depth."""
        for line in self.trace_lines(text):
            m = re.match(r"\*\*\* (\d+) ", line)
            if m and "Call direct " in line and (" " + function + " ") in line + " ":
                return line, int(m.group(1))
        self.fail("no call line of %s in %r" % (function, text))

    def allow_and_set(self, flags):
        self.assertIn("allowed", self.ask("allow"))
        self.ask("trace %d" % flags)

    def test_the_master_decides_who_may_trace(self):
        self.assertIn("old=-1\n", self.ask("trace 1"))
        self.assertEqual(self.trace_lines(self.ask("run")), [])
        self.ask("allow")
        self.assertIn("old=0\n", self.ask("trace 1"))
        # The previous flags come back when they change again.
        self.assertIn("old=1\n", self.ask("trace 0"))

    def test_calls_with_and_without_arguments(self):
        self.allow_and_set(TR_CALLS)
        text = self.ask("run")
        self.assertIn("sum=5\n", text)
        line, depth = self.call_line(text, "add")
        self.assertEqual(line, head(depth, "Call direct ", "", "add", " "))
        self.ask("trace %d" % (TR_CALLS | TR_ARGUMENTS))
        line, depth = self.call_line(self.ask("run"), "add")
        self.assertEqual(line, head(depth, "Call direct ", "", "add", " ") + " with 2 arguments: 2 3 ")

    def test_returns_with_their_values(self):
        self.allow_and_set(TR_CALLS | TR_RETURNS | TR_ARGUMENTS)
        text = self.ask("run")
        _, depth = self.call_line(text, "add")
        # The return of add is one level up from its call's depth.
        self.assertIn(head(depth - 1, "Return", "", "", "") + " with value: 5", text.split("\n"))
        self.ask("trace %d" % TR_RETURNS)
        # The command that changed the flags still returns under the old
        # ones (they are merged in until the next command): let it pass.
        self.ask("allow")
        returns = [l for l in self.trace_lines(self.ask("run")) if "Return" in l]
        self.assertTrue(returns)
        self.assertTrue(all(" with value" not in l for l in returns), returns)

    def test_call_other_lines(self):
        self.allow_and_set(TR_CALL_OTHERS)
        text = self.ask("other")
        self.assertIn("sum=5\n", text)
        others = [l for l in self.trace_lines(text) if "Call other " in l]
        self.assertEqual(len(others), 1, text)
        depth = int(others[0].split()[1])
        self.assertEqual(others[0], head(depth, "Call other ", "", "add", ""))
        # A direct call is not a call_other.
        self.assertEqual([l for l in self.trace_lines(self.ask("run")) if "Call other" in l], [])

    def test_object_names_and_the_prefix_filter(self):
        self.allow_and_set(TR_CALLS | TR_OBJECT_NAMES)
        line, depth = self.call_line(self.ask("run"), "add")
        m = re.search(r"Call direct  (obj/tracer#\d+) add ", line)
        self.assertIsNotNone(m, line)
        self.assertEqual(line, head(depth, "Call direct ", m.group(1), "add", " "))
        # Only objects whose names begin with the prefix are traced.
        self.assertIn("old prefix=0\n", self.ask("prefix room/"))
        self.assertEqual(self.trace_lines(self.ask("run")), [])
        self.assertIn("old prefix=room/\n", self.ask("prefix obj/tra"))
        self.assertTrue(self.trace_lines(self.ask("run")))
        self.ask("prefix 0")
        self.assertTrue(self.trace_lines(self.ask("run")))

    def test_every_command_starts_at_depth_one(self):
        self.allow_and_set(TR_CALLS)
        depths = [self.call_line(self.ask("run"), "line")[1] for _ in range(4)]
        self.assertEqual(depths, [1, 1, 1, 1])

    def test_instructions_are_traced_and_still_run(self):
        self.allow_and_set(TR_INSTRUCTIONS)
        text = self.ask("run")
        self.assertIn("sum=5\n", text)
        execs = [l for l in self.trace_lines(text) if "Exec " in l]
        self.assertGreater(len(execs), 3, text)
        self.assertTrue(any(l.rstrip().endswith("Exec   return") or "return" in l for l in execs), execs)
        # Turned off again, nothing more is traced and the budget is whole.
        self.ask("trace 0")
        self.assertEqual(self.trace_lines(self.ask("run")), [])

    def test_a_bad_argument_is_an_error(self):
        self.ask("allow")
        self.assertIn("error=*Bad argument 1 to trace()\n", self.ask("bad"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
