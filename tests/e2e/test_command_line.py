"""The driver's command line and start-up, as an operator meets them.

Each case runs the real binary (env DRIVER_BINARY) in a fresh temporary
directory, mostly with a temporary mudlib given by -m, and checks standard
error (or output), the exit code and the files start-up leaves behind.
"""

import os
import signal
import subprocess
import tempfile
import unittest

DRIVER = os.environ.get("DRIVER_BINARY", "")

BANNER = (
    "\tMSDOS v0.5 Orvane 03.02@304 Compat Driver\n"
    "\tGame driver for Linux, built Sep 25 1994\n"
)
# Without a master file the load fails like any load of a missing file
# (the error is announced on standard output), then start-up gives up.
NO_MASTER = "Could not load descr for obj/master.c\nThe file obj/master must be loadable.\n"
ANOMALY = "]Anomaly in the fabric of world space.\n"
MUDLIB = "{mudlib}"  # replaced by the temporary mudlib's path


def run_driver(args, cwd, shell_prefix=None):
    command = [DRIVER] + args
    if shell_prefix:
        # Run through the shell so a descriptor can be closed before exec.
        command = ["sh", "-c", 'exec "$0" "$@" ' + shell_prefix] + command
    return subprocess.run(
        command,
        cwd=cwd,
        stdin=subprocess.DEVNULL,
        capture_output=True,
        text=True,
        timeout=60,
    )


@unittest.skipUnless(DRIVER, "DRIVER_BINARY is not set")
class CommandLineTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.TemporaryDirectory()
        self.addCleanup(self.work.cleanup)
        self.cwd = os.path.join(self.work.name, "cwd")
        self.mudlib = os.path.join(self.work.name, "mudlib")
        os.mkdir(self.cwd)
        os.mkdir(self.mudlib)

    def run_with(self, args, **kwargs):
        args = [a.replace(MUDLIB, self.mudlib) for a in args]
        return run_driver(args, self.cwd, **kwargs)

    def test_table_of_command_lines(self):
        long_name = "m" * 100
        # (arguments, expected standard error after the banner, exit code)
        cases = [
            (["-m", MUDLIB], NO_MASTER, 1),
            (["-m" + MUDLIB], NO_MASTER, 1),
            (["-m", MUDLIB, "-o"],
             "-o is an obsolete flag. Use COMPAT_MODE in\nconfig.\n", 0),
            (["-m", MUDLIB, "-M" + long_name],
             "Too long master name '%s'\n" % long_name, 1),
            (["-m", MUDLIB, "-M", "obj/other"],
             "Could not load descr for obj/other.c\nThe file obj/other must be loadable.\n", 1),
            (["-M"], "Bad mudlib directory: /tavel/mudlib\n", 1),
            (["-m", MUDLIB, "-M"], "Could not load descr for .c\nThe file  must be loadable.\n", 1),
            (["-m", "/nonexistent/lib"], "Bad mudlib directory: /nonexistent/lib\n", 1),
            (["-m"], "Bad mudlib directory: \n", 1),
            ([], "Bad mudlib directory: /tavel/mudlib\n", 1),
            (["-m", MUDLIB, "--frobnicate"], "Unknown flag: --frobnicate\n", 1),
            (["-m", MUDLIB, "70000"], "Bad port number: 70000\n", 1),
            (["-m", MUDLIB, "-7"], "Bad port number: -7\n", 1),
            (["-m", MUDLIB, "65535"], NO_MASTER, 1),
            (["-m", MUDLIB, "-E0"], "Bad evaluation cost limit: 0\n", 1),
            (["-m", MUDLIB, "-E2145380189"],
             "Bad evaluation cost limit: 2145380189\n", 1),
            (["-m", MUDLIB, "-E2145380188"], NO_MASTER, 1),
            (["-m", MUDLIB, "--max-users", "50"], NO_MASTER, 1),
            (["-m", MUDLIB, "--max-users", "0"], "Bad number of users: 0\n", 1),
            # Reported only once the master has loaded.
            (["-m", MUDLIB, "-x"], NO_MASTER, 1),
            (["-m", MUDLIB, "--bind", "127.0.0.1"], NO_MASTER, 1),
            (["-m", MUDLIB, "--bind", "::1"], NO_MASTER, 1),
            (["-m", MUDLIB, "--bind", "example.org"],
             "Bad bind address: example.org\n", 1),
            (["-m", MUDLIB, "0"], NO_MASTER, 1),
            (["-m", MUDLIB, "-D"], NO_MASTER, 1),
            (["-m", MUDLIB, "-rs0", "-r5000", "-ru5000", "-rm0x100",
              "--max_malloced", "0x4000000", "--gcollect_outfd", "2", "-fx",
              "-DFOO=1", "-s-1", "-d", "-t", "-e", "-c", "-N", "12abc"],
             NO_MASTER, 1),
        ]
        for args, errors, code in cases:
            with self.subTest(args=args):
                result = self.run_with(args)
                self.assertEqual(result.stderr, BANNER + errors)
                self.assertEqual(result.returncode, code)
                failed_load = errors.endswith("must be loadable.\n")
                self.assertEqual(result.stdout, ANOMALY if failed_load else "")

    def test_version_prints_on_standard_output(self):
        result = self.run_with(["--version"])
        self.assertEqual(result.returncode, 0)
        self.assertEqual(
            result.stdout,
            "Version 03.02@304\nRelease date: Thu Sep 8 23:20:02 MET DST 1994\n"
            "compiled Sep 25 1994\n")
        self.assertEqual(result.stderr, BANNER)

    def test_help_lists_every_option(self):
        result = self.run_with(["--help"])
        self.assertEqual(result.returncode, 0)
        self.assertTrue(result.stdout.startswith("Usage: "))
        for option in ["-m DIR", "-M FILE", "-DNAME", "-EN", "-rN", "-ruN",
                       "-rmN", "-rsN", "-o", "-fTEXT", "-d", "-c", "-t", "-e",
                       "-sN", "-N", "--max_malloced", "--max_small_malloced",
                       "--version", "--gcollect_outfd", "--max-users",
                       "--tokens FILE", "--disassemble FILE", "--bind ADDRESS",
                       "--help"]:
            self.assertIn(option, result.stdout)

    def test_zero_max_malloced_is_fatal(self):
        result = self.run_with(["-m", MUDLIB, "--max_mallocedfoo"])
        self.assertEqual(result.returncode, -signal.SIGABRT)
        self.assertTrue(result.stderr.startswith(BANNER + "0 max_malloced\n"))
        # -m came first, so the fatal error's log line is in the mudlib.
        with open(os.path.join(self.mudlib, "debug.log")) as log:
            self.assertIn("0 max_malloced\n", log.read())

    def test_debug_log_is_created_in_the_mudlib(self):
        log_path = os.path.join(self.mudlib, "debug.log")
        with open(log_path, "w") as log:
            log.write("left over from the last run\n")
        result = self.run_with(["-m", MUDLIB])
        self.assertEqual(result.returncode, 1)
        # Created afresh (truncated) in the mudlib, not where we started.
        with open(log_path) as log:
            self.assertNotIn("left over", log.read())
        self.assertEqual(os.listdir(self.cwd), [])

    def test_relative_mudlib_directory(self):
        result = run_driver(["-m", "../mudlib"], self.cwd)
        self.assertEqual(result.stderr, BANNER + NO_MASTER)
        self.assertTrue(os.path.exists(os.path.join(self.mudlib, "debug.log")))

    def test_closed_standard_error_does_not_take_the_debug_log(self):
        # With descriptor 2 closed, the debug log would otherwise become
        # descriptor 2 and collect every message meant for standard error.
        result = self.run_with(["-m", MUDLIB], shell_prefix="2>&-")
        self.assertEqual(result.returncode, 1)
        with open(os.path.join(self.mudlib, "debug.log")) as log:
            text = log.read()
        self.assertNotIn("must be loadable", text)
        self.assertNotIn("Could not load descr", text)

    def test_closed_standard_input_and_output(self):
        result = self.run_with(["-m", MUDLIB], shell_prefix="0<&- 1>&-")
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr, BANNER + NO_MASTER)


if __name__ == "__main__":
    unittest.main()
