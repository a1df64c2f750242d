"""The driver's tool options, --tokens and --disassemble, on a scratch mudlib.

Each case runs the real binary (env DRIVER_BINARY) with -m naming a fresh
temporary mudlib; no master exists there, so a run that got past the tool
would fail with the master's message instead of exiting with the tool's code.
"""

import os
import subprocess
import tempfile
import unittest

DRIVER = os.environ.get("DRIVER_BINARY", "")

FILES = {
    "obj/a.c": "int x;\nint f(int a) {\n  return a + 1;\n}\n",
    "obj/b.c": 'inherit "obj/a";\nvoid g() {\n  x = f(2);\n}\n',
    "bad.c": "int ok;\nint f( {\n",
    "lexbad.c": 'int a;\nstring s = "abc\n;\n',
}


@unittest.skipUnless(DRIVER, "DRIVER_BINARY is not set")
class ToolsTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.TemporaryDirectory()
        self.addCleanup(self.work.cleanup)
        self.mudlib = os.path.join(self.work.name, "mudlib")
        for path, text in FILES.items():
            full = os.path.join(self.mudlib, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w") as out:
                out.write(text)

    def run_driver(self, args):
        return subprocess.run([DRIVER] + args, cwd=self.work.name,
                              stdin=subprocess.DEVNULL, capture_output=True,
                              text=True, timeout=60)

    def test_tokens_of_a_file_with_the_mudlib_given_before_or_after(self):
        expected = [
            "obj/a.c line 1: L_INT",
            "obj/a.c line 1: L_IDENTIFIER x",
            "obj/a.c line 1: ';'",
            "obj/a.c line 2: L_IDENTIFIER f",
            "obj/a.c line 3: L_RETURN",
            "obj/a.c line 3: L_NUMBER 1",
            "obj/a.c line 4: '}'",
            "obj/a.c line 5: L_END_OF_INPUT",
        ]
        for args in (["-m", self.mudlib, "--tokens", "obj/a.c"],
                     ["--tokens", "/obj/a.c", "-m", self.mudlib],
                     ["-m", self.mudlib, "--tokensobj/a"]):
            with self.subTest(args=args):
                result = self.run_driver(args)
                self.assertEqual(result.returncode, 0, result.stderr)
                lines = result.stdout.splitlines()
                for line in expected:
                    self.assertIn(line, lines)
                self.assertEqual(lines[-1], expected[-1])
                self.assertNotIn("must be loadable", result.stderr)

    def test_listing_of_a_function_with_an_inherited_file(self):
        result = self.run_driver(["-m", self.mudlib, "--disassemble", "obj/b.c"])
        self.assertEqual(result.returncode, 0, result.stderr)
        out = result.stdout
        self.assertIn("program obj/b:", out)
        self.assertIn("obj/a", out)  # the inherit, compiled first
        self.assertIn("function g:", out)
        # Offset, source line, instruction.
        code = [line.split() for line in out.splitlines()
                if line.startswith("  0") and len(line.split()) >= 3]
        by_name = {words[2]: int(words[1]) for words in code}
        self.assertEqual(by_name.get("call_function_by_address"), 3)
        self.assertEqual(by_name.get("return0"), 4)

    def test_errors_are_reported_with_file_and_line(self):
        cases = [
            # The parser's error; the tokens of the same file are fine.
            (["--disassemble", "bad.c"], 1, r"bad(\.c)?: syntax error line 2\n"),
            (["--tokens", "bad.c"], 0, None),
            # The lexer's error, seen by both tools.
            (["--tokens", "lexbad.c"], 1, r"lexbad\.c: Newline in string line 2\n"),
            (["--disassemble", "lexbad.c"], 1, r"lexbad(\.c)?: Newline in string line 2\n"),
        ]
        for args, code, message in cases:
            with self.subTest(args=args):
                result = self.run_driver(["-m", self.mudlib] + args)
                self.assertEqual(result.returncode, code, result.stderr)
                if message:
                    self.assertRegex(result.stderr, message)
                if args[0] == "--disassemble" and code:
                    self.assertNotIn("function", result.stdout)

    def test_missing_file_and_missing_name(self):
        cases = [
            (["--tokens", "nothere.c"], "Cannot open nothere.c: No such file or directory\n"),
            (["--disassemble", "obj/nothere"],
             "Cannot open obj/nothere: No such file or directory\n"),
            (["--tokens"], "--tokens needs a file name\n"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                result = self.run_driver(["-m", self.mudlib] + args)
                self.assertEqual(result.returncode, 1)
                self.assertTrue(result.stderr.endswith(message), result.stderr)
                self.assertEqual(result.stdout, "")


if __name__ == "__main__":
    unittest.main()
