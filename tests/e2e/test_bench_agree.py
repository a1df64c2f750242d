"""The benchmark programs at tiny sizes: every language's version (Vesk
through the real driver, Lua 5.4, Python 3, native C++) must print the same
result. Nothing is timed; this only proves the suite still measures the
same work everywhere.

A language whose tools are missing is skipped with a message (tools/setup
installs Lua, so normally all four run).
"""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench"))
import suite  # noqa: E402

DRIVER = os.environ.get("DRIVER_BINARY", "")

# Results of the tiny sizes, worked out by hand or by the native programs;
# they catch a fault that every language would share (a broken generator or
# size table).
EXPECTED = {
    "fib": "1220",                 # fib(15) = 610, twice
    "sieve": "430 1290",           # 430 primes below 3000, three times
    "mapping": "1000 996994",      # 3 * 499500 twice, modulo 1000003
    "calls": "999000",             # 2 * (0 + 1 + ... + 999)
}


@unittest.skipUnless(DRIVER, "DRIVER_BINARY is not set")
class BenchmarksAgreeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # -O0: the native programs only have to be right here, and quick to build.
        cls.space = suite.Workspace(DRIVER, tiny=True, optimise="-O0")
        cls.space.prepare()

    @classmethod
    def tearDownClass(cls):
        cls.space.cleanup()

    def test_every_language_prints_the_same_result(self):
        languages = [lang for lang in suite.LANGUAGES if self.space.available(lang)]
        if "lua" not in languages:
            print("\nnote: lua5.4 is not installed (tools/setup installs it); "
                  "the Lua programs are not checked", file=sys.stderr)
        self.assertIn("vesk", languages)
        for bench in suite.BENCHMARKS:
            results = {}
            for lang in languages:
                if lang not in bench.languages:
                    continue
                with self.subTest(benchmark=bench.name, language=lang):
                    result, work, _ = suite.run_program(self.space.command(lang, bench), timeout=120)
                    self.assertGreaterEqual(work, 0.0)
                    results[lang] = result
            with self.subTest(benchmark=bench.name):
                self.assertEqual(len(set(results.values())), 1, results)
                if bench.name in EXPECTED:
                    self.assertEqual(results.get("vesk"), EXPECTED[bench.name])

    def test_a_failing_benchmark_is_reported(self):
        # The master reports the error and still shuts the driver down.
        missing = suite.Benchmark("no_such_benchmark", (1,), (1,), "")
        with self.assertRaises(suite.RunFailed) as caught:
            suite.run_program(self.space.command("vesk", missing), timeout=60)
        self.assertIn("error", str(caught.exception))

    def test_the_compile_benchmark_compiles_every_function(self):
        result, _, _ = suite.run_program(
            self.space.command("vesk", suite.benchmark_named("compile")), timeout=120)
        count = int(result.split()[0])
        self.assertEqual(count, 200 // suite.VESK_LINES_PER_FUNCTION)


if __name__ == "__main__":
    unittest.main()
