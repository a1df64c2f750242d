"""The driver booting the test mudlib in tests/mudlibs/boot, as an operator
runs it: start-up messages in order, -f options reaching the master's
"flag", the Vesk-level tests the master runs from the backend loop,
preloading that goes on past failing lines, the signals (SIGTERM for an
orderly shutdown, SIGHUP for a master reload), and masters that cannot be
loaded, destruct themselves or fail inside an apply.

Each test works on its own copy of the mudlib, so it may break files.
Waits have a generous deadline only as a guard against a hung driver.
"""

import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

DRIVER = os.environ.get("DRIVER_BINARY", "")
MUDLIB = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "mudlibs", "boot")
DEADLINE = 120  # seconds; only ever reached when the driver hangs


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@unittest.skipUnless(DRIVER, "DRIVER_BINARY is not set")
class BootTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.TemporaryDirectory()
        self.addCleanup(self.work.cleanup)
        self.mudlib = os.path.join(self.work.name, "boot")
        shutil.copytree(MUDLIB, self.mudlib)
        self.out_path = os.path.join(self.work.name, "stdout")
        self.err_path = os.path.join(self.work.name, "stderr")

    # --- Running the driver -------------------------------------------------------

    def write_file(self, name, text):
        with open(os.path.join(self.mudlib, name), "w") as f:
            f.write(text)

    def start(self, *flags):
        out = open(self.out_path, "wb")
        err = open(self.err_path, "wb")
        self.addCleanup(out.close)
        self.addCleanup(err.close)
        proc = subprocess.Popen(
            [DRIVER, "-m", self.mudlib, *flags, str(free_port())],
            cwd=self.work.name, stdin=subprocess.DEVNULL, stdout=out, stderr=err)
        self.addCleanup(self.stop, proc)
        return proc

    def stop(self, proc):
        if proc.poll() is None:
            proc.kill()
            proc.wait()

    def output(self):
        with open(self.out_path, "rb") as f:
            out = f.read().decode(errors="replace")
        with open(self.err_path, "rb") as f:
            err = f.read().decode(errors="replace")
        return out, err

    def finish(self, proc):
        """Waits for the driver to end: its exit code, stdout and stderr."""
        try:
            code = proc.wait(timeout=DEADLINE)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
            out, err = self.output()
            self.fail("the driver did not end:\n" + out + err)
        out, err = self.output()
        return code, out, err

    def run_driver(self, *flags):
        return self.finish(self.start(*flags))

    def wait_for(self, proc, text, stream="out", count=1):
        """Waits until `text` has appeared `count` times on the stream; fails
        if the driver ends or hangs first."""
        deadline = time.monotonic() + DEADLINE
        while True:
            out, err = self.output()
            if (out if stream == "out" else err).count(text) >= count:
                return
            if proc.poll() is not None or time.monotonic() > deadline:
                self.fail("%r never appeared (exit %s):\n%s%s" % (text, proc.poll(), out, err))
            time.sleep(0.05)

    def start_to_loop(self, *flags):
        proc = self.start(*flags)
        self.wait_for(proc, "Setting up ipc.")
        return proc

    def assert_in_order(self, text, *pieces):
        at = 0
        for piece in pieces:
            found = text.find(piece, at)
            self.assertNotEqual(found, -1, "%r missing (or out of order) in:\n%s" % (piece, text))
            at = found + len(piece)

    def shut_down(self, proc):
        proc.send_signal(signal.SIGTERM)
        code, out, err = self.finish(proc)
        self.assertEqual(code, 0, out + err)
        self.assert_in_order(out, "]notify_shutdown", "Shutting down ipc...")
        return out, err

    # --- Start-up ---------------------------------------------------------------------

    def test_vesk_tests_run_by_the_master_pass(self):
        code, out, err = self.run_driver("-ftest")
        self.assertEqual(code, 0, out + err)
        self.assertIn("]tests done: ", out)
        self.assertNotIn("]FAIL ", out)
        self.assertIn(" 0 failed", out)
        self.assertIn("]PASS test/reload: it was inaugurated with 3", out)

    def test_start_up_messages_come_in_order(self):
        proc = self.start_to_loop()
        out, err = self.shut_down(proc)
        self.assert_in_order(err, "\tMSDOS v0.5 Orvane 03.02@304 Compat Driver\n", "Sep 25 1994\n")
        self.assert_in_order(
            out, "]inaugurate_master 0", "Loading init file room/init_file", "Preloading: room/start",
            "]room/start loaded", "Preloading: room/after", "]epilog", "Setting up ipc.")

    def test_flags_reach_the_master_in_order_and_shutdown_ends_start_up(self):
        code, out, err = self.run_driver("-fone", "-f", "-ftwo words", "-fshutdown", "-fnever")
        self.assertEqual(code, 0, out + err)
        self.assert_in_order(out, "]inaugurate_master 0", "]flag one", "]flag \n", "]flag two words",
                             "]flag shutdown")
        self.assertIn("Shutdown by master object.\n", err)
        # The driver stops right after that flag: nothing later runs.
        for later in ("flag never", "Loading init file", "epilog", "Setting up ipc."):
            self.assertNotIn(later, out)

    def test_unknown_flags_and_stray_words_are_reported_once_the_master_is_inaugurated(self):
        for bad, message in (("-x", "Unknown flag: -x\n"), ("0", "Bad argument 0\n"),
                             ("stray", "Bad argument stray\n")):
            with self.subTest(argument=bad):
                code, out, err = self.run_driver("-fbefore", bad, "-fafter")
                self.assertEqual(code, 1, out + err)
                self.assertTrue(err.endswith(message), err)
                # The master was loaded and inaugurated, and the flags before
                # the bad argument reached it; nothing after it ran.
                self.assert_in_order(out, "]inaugurate_master 0", "]flag before")
                for later in ("flag after", "Loading init file", "epilog", "Setting up ipc."):
                    self.assertNotIn(later, out)

    def test_a_long_option_value_is_skipped_and_the_next_flag_still_reaches_the_master(self):
        code, out, err = self.run_driver("--gcollect_outfd", "2", "-fx", "-fshutdown")
        self.assertEqual(code, 0, out + err)
        self.assert_in_order(out, "]inaugurate_master 0", "]flag x", "]flag shutdown")
        self.assertNotIn("flag 2", out)
        self.assertNotIn("Bad argument", err)

    def test_preloading_goes_on_after_failing_lines(self):
        # An overlong line is skipped whole: its tail is no second name.
        self.write_file("room/init_file",
                        "room/start\n" + "x" * 1000 + "room/tail\n" + "room/broken\nroom/crash\n"
                        "room/missing\nroom/after\n")
        proc = self.start_to_loop()
        out, err = self.shut_down(proc)
        self.assert_in_order(
            out, "Preloading: room/start", "]room/start loaded",
            "Preloading: skipped a line longer than 999 characters",
            "Preloading: room/broken", "]runtime_error Error in loading object",
            "]Anomaly in the fabric of world space.",
            "Preloading: room/crash", "]runtime_error Division by zero",
            "]  in room/crash.c (room/crash) line 4", "]Anomaly in the fabric of world space.",
            "Preloading: room/missing", "]runtime_error Failed to load file.",
            "]Anomaly in the fabric of world space.",
            "Preloading: room/after", "]room/after loaded", "]epilog")
        self.assertNotIn("room/tail", out)
        self.assertIn("room/broken.c: ", err)  # the compile error itself

    def test_preloading_is_skipped_with_e_and_without_init_file(self):
        proc = self.start_to_loop("-e")
        out, _ = self.shut_down(proc)
        self.assertNotIn("Loading init file", out)
        os.remove(os.path.join(self.mudlib, "room", "init_file"))
        proc = self.start_to_loop()
        out, _ = self.shut_down(proc)
        self.assertIn("Loading init file room/init_file", out)
        self.assertNotIn("Preloading:", out)

    def test_with_heart_beats_disabled_call_outs_never_run(self):
        # "-ftest" runs the tests from a call out; with -t no tick ever comes.
        proc = self.start_to_loop("-t", "-ftest")
        time.sleep(4)
        out, err = self.shut_down(proc)
        self.assertIn("]flag test", out)
        self.assertNotIn("tests done", out)

    # --- Masters that fail --------------------------------------------------------------

    def test_a_shutdown_asked_for_before_the_simul_efun_step_ends_start_up_with_code_1(self):
        self.write_file("obj/master.c", """
void inaugurate_master(int how) { write("inaugurate_master " + how + "\\n"); shutdown(); }
mixed get_simul_efun() { write("get_simul_efun\\n"); return 0; }
mixed define_include_dirs() { write("define_include_dirs\\n"); return ({ "sys/%s" }); }
void epilog() { write("epilog\\n"); }
""")
        code, out, err = self.run_driver()
        self.assertEqual(code, 1, out + err)
        # The simul_efun object is still asked for; nothing after it runs.
        self.assert_in_order(out, "]inaugurate_master 0", "]get_simul_efun")
        for later in ("define_include_dirs", "Loading init file", "epilog", "Setting up ipc."):
            self.assertNotIn(later, out)
        self.assertNotIn("Shutdown by master object.", err)

    def test_a_master_that_does_not_compile_ends_start_up(self):
        self.write_file("obj/master.c", "void inaugurate_master(int how) { syntax error }\n")
        code, out, err = self.run_driver()
        self.assertEqual(code, 1, out + err)
        self.assertIn("The file obj/master must be loadable.\n", err)
        self.assertIn("]Anomaly in the fabric of world space.", out)
        self.assertNotIn("Setting up ipc.", out)

    def test_a_master_that_destructs_itself_while_created_ends_start_up(self):
        self.write_file("obj/master.c", "void reset(int arg) { destruct(this_object()); }\n")
        code, out, err = self.run_driver()
        self.assertEqual(code, 1, out + err)
        self.assertIn("The file obj/master must be loadable.\n", err)

    def test_a_master_that_destructs_itself_is_reloaded_by_the_next_apply(self):
        code, out, err = self.run_driver("-fdestruct", "-fafter", "-fshutdown")
        self.assertEqual(code, 0, out + err)
        self.assert_in_order(out, "]inaugurate_master 0", "]flag destruct", "]master destructed itself",
                             "]inaugurate_master 3", "]flag after", "]flag shutdown")
        self.assert_in_order(err, "assert_master_ob_loaded: Reloading master.c\n", "Reloading done.\n",
                             "Shutdown by master object.\n")

    def test_errors_inside_a_master_apply_go_to_runtime_error(self):
        code, out, err = self.run_driver("-ferror", "-fafter", "-fshutdown")
        self.assertEqual(code, 0, out + err)
        self.assert_in_order(
            out, "]flag error", "error in apply_master_ob: Division by zero\n",
            "program: obj/master.c, object: obj/master line ", "Error in master_ob->flag()\n",
            "]runtime_error Division by zero\n", "]  in obj/master.c (obj/master) line ",
            "]flag after", "]flag shutdown")
        with open(os.path.join(self.mudlib, "debug.log")) as f:
            log = f.read()
        self.assert_in_order(log, "Division by zero\n", "Error in master_ob->flag()\n")

    # --- Signals -------------------------------------------------------------------------

    def test_sigterm_and_sigint_shut_down_in_order(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=sig):
                proc = self.start_to_loop()
                proc.send_signal(sig)
                code, out, err = self.finish(proc)
                self.assertEqual(code, 0, out + err)
                self.assert_in_order(out, "Setting up ipc.", "]notify_shutdown", "Shutting down ipc...")

    def test_sighup_reloads_the_master_each_time(self):
        proc = self.start_to_loop()
        for n in (1, 2):
            proc.send_signal(signal.SIGHUP)
            self.wait_for(proc, "Reloading done.\n", "err", count=n)
            self.wait_for(proc, "]external_master_reload", count=n)
        # The new master answers: the driver keeps running and shuts down.
        out, err = self.shut_down(proc)
        self.assert_in_order(err, "assert_master_ob_loaded: Reloading master.c\n", "Reloading done.\n",
                             "assert_master_ob_loaded: Reloading master.c\n", "Reloading done.\n")
        self.assert_in_order(out, "Setting up ipc.", "]inaugurate_master 3", "]external_master_reload",
                             "]inaugurate_master 3", "]external_master_reload", "]notify_shutdown")

    def test_sighup_with_a_broken_master_brings_the_old_one_back(self):
        proc = self.start_to_loop()
        with open(os.path.join(self.mudlib, "obj", "master.c"), "a") as f:
            f.write("\nthis is no longer code\n")
        proc.send_signal(signal.SIGHUP)
        self.wait_for(proc, "Old master reactivated.\n", "err")
        # The old master, variables intact, hears of the failed reload.
        self.wait_for(proc, "]runtime_error Error in loading object")
        out, err = self.shut_down(proc)
        self.assert_in_order(out, "Setting up ipc.", "]reactivate_destructed_master 1 kept 42",
                             "]inaugurate_master 1", "]runtime_error Error in loading object",
                             "]notify_shutdown")
        self.assertNotIn("Reloading done.", err)

    def test_a_released_old_master_comes_back_with_its_variables_cleared(self):
        proc = self.start_to_loop("-fwatch")
        with open(os.path.join(self.mudlib, "obj", "master.c"), "a") as f:
            f.write("\nthis is no longer code\n")
        self.write_file("destruct_master", "")
        self.wait_for(proc, "]master destructs itself")
        self.wait_for(proc, "Old master reactivated.\n", "err")
        out, err = self.shut_down(proc)
        self.assert_in_order(out, "]master destructs itself", "]watcher asks the master",
                             "]reactivate_destructed_master 0 kept 0", "]inaugurate_master 2",
                             "]notify_shutdown")


if __name__ == "__main__":
    unittest.main()
