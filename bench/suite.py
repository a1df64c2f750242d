"""The benchmark suite: which programs exist, their sizes, and how to run
each one in each language (Vesk through the driver, Lua 5.4, Python 3 and
native C++). Used by bench/run (timings) and by the end-to-end test that
checks, at tiny sizes, that every language computes the same result.

Every program prints two lines: "result <text>" and "work_ms <cpu ms>",
the processor time of the measured work alone (start-up and setup left
out). The Vesk programs print them through the driver's "]" output.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
LANGUAGES = ("vesk", "lua", "python", "native")

# The evaluation cost limit given to the driver: the largest it accepts,
# so that no benchmark is stopped by it.
EVAL_COST_LIMIT = 2145380188


class Benchmark:
    def __init__(self, name, full, tiny, what, languages=LANGUAGES):
        self.name = name
        self.full = full        # sizes of a timed run
        self.tiny = tiny        # sizes of the agreement check
        self.what = what
        self.languages = languages


# Each size tuple is handed to the program as its arguments, in order.
BENCHMARKS = [
    Benchmark("fib", (32, 2), (15, 2), "recursive fib(32), twice"),
    Benchmark("sieve", (3000, 3000), (3000, 3), "primes below 3000, repeated"),
    Benchmark("strings", (1000, 400), (1000, 3), "+= of words, explode, implode"),
    Benchmark("sort", (3000, 300), (3000, 2), "sort 3000 numbers with a closure"),
    Benchmark("mapping", (100000, 2), (1000, 2), "200,000 integer and string keys"),
    Benchmark("calls", (1000000, 5), (1000, 2), "1,000,000 call_other, 5 times"),
    Benchmark("sprintf", (200000, 2), (200, 2), "200,000 formatted lines, twice"),
    Benchmark("compile", (20000,), (200,), "compile a generated file",
              ("vesk", "lua", "python")),
]


def benchmark_named(name):
    for bench in BENCHMARKS:
        if bench.name == name:
            return bench
    raise KeyError(name)


# ---------------------------------------------------------------------------
# Generated sources for the compile benchmark: the same functions in Vesk,
# Lua and Python, as many as fit in the given number of Vesk lines.

def _vesk_function(i):
    return (
        "int f%d(int a, int b) {\n"
        "  int x, y;\n"
        "  x = a + %d;\n"
        "  y = b * 3 + %d;\n"
        "  if (x > y)\n"
        "    x = x - y;\n"
        "  else\n"
        "    y = y - x;\n"
        "  while (x > 1000) x = x / 2;\n"
        "  return x + y + strlen(\"s%d\");\n"
        "}\n" % (i, i, i, i))


def _lua_function(i):
    return (
        "function f%d(a, b)\n"
        "  local x, y\n"
        "  x = a + %d\n"
        "  y = b * 3 + %d\n"
        "  if x > y then\n"
        "    x = x - y\n"
        "  else\n"
        "    y = y - x\n"
        "  end\n"
        "  while x > 1000 do x = x // 2 end\n"
        "  return x + y + #\"s%d\"\n"
        "end\n" % (i, i, i, i))


def _python_function(i):
    return (
        "def f%d(a, b):\n"
        "    x = a + %d\n"
        "    y = b * 3 + %d\n"
        "    if x > y:\n"
        "        x = x - y\n"
        "    else:\n"
        "        y = y - x\n"
        "    while x > 1000:\n"
        "        x = x // 2\n"
        "    return x + y + len(\"s%d\")\n"
        "\n" % (i, i, i, i))


VESK_LINES_PER_FUNCTION = 11


def generate_compile_sources(work, lines):
    """Writes gen/code<lines>.c into the work mudlib and code<lines>.lua and
    code<lines>.py beside it; returns the paths of the Lua and Python files."""
    count = max(1, lines // VESK_LINES_PER_FUNCTION)
    gen = os.path.join(work, "mudlib", "gen")
    os.makedirs(gen, exist_ok=True)
    paths = {}
    for suffix, make in ((".c", _vesk_function), (".lua", _lua_function),
                         (".py", _python_function)):
        directory = gen if suffix == ".c" else work
        path = os.path.join(directory, "code%d%s" % (lines, suffix))
        with open(path, "w") as out:
            out.write("".join(make(i) for i in range(count)))
        paths[suffix] = path
    return paths


# ---------------------------------------------------------------------------
# Preparing a work directory: a copy of the bench mudlib (so the driver's
# debug.log and the generated files stay out of the source tree), the native
# programs compiled, the compile benchmark's sources generated.

class Workspace:
    def __init__(self, driver, tiny, keep=None, optimise="-O2"):
        self.driver = driver
        self.tiny = tiny
        self.optimise = optimise
        self.root = keep or tempfile.mkdtemp(prefix="bench-")
        self.mudlib = os.path.join(self.root, "mudlib")
        self.generated = {}
        self.lua = shutil.which("lua5.4")
        self.python = sys.executable or shutil.which("python3")
        self.compiler = shutil.which("g++")

    def sizes(self, bench):
        return bench.tiny if self.tiny else bench.full

    def prepare(self):
        if os.path.exists(self.mudlib):
            shutil.rmtree(self.mudlib)
        shutil.copytree(os.path.join(BENCH_DIR, "mudlib"), self.mudlib)
        for bench in BENCHMARKS:
            if bench.name == "compile":
                self.generated = generate_compile_sources(self.root, self.sizes(bench)[0])
        if self.compiler:
            native = os.path.join(self.root, "native")
            os.makedirs(native, exist_ok=True)
            for bench in BENCHMARKS:
                if "native" not in bench.languages:
                    continue
                source = os.path.join(BENCH_DIR, "native", bench.name + ".cc")
                subprocess.run([self.compiler, self.optimise, "-std=c++20", "-o",
                                os.path.join(native, bench.name), source], check=True)

    def cleanup(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def available(self, language):
        return {"vesk": bool(self.driver), "lua": bool(self.lua),
                "python": bool(self.python), "native": bool(self.compiler)}[language]

    def command(self, language, bench, sizes=None):
        sizes = [str(s) for s in (sizes or self.sizes(bench))]
        if bench.name == "compile" and language in ("lua", "python"):
            sizes = [self.generated[".lua" if language == "lua" else ".py"]]
        if language == "vesk":
            return [self.driver, "-m", self.mudlib, "-E%d" % EVAL_COST_LIMIT,
                    "-f" + " ".join([bench.name] + sizes)]
        if language == "lua":
            return [self.lua, os.path.join(BENCH_DIR, "lua", bench.name + ".lua")] + sizes
        if language == "python":
            return [self.python, os.path.join(BENCH_DIR, "python", bench.name + ".py")] + sizes
        return [os.path.join(self.root, "native", bench.name)] + sizes


class RunFailed(Exception):
    pass


def parse_output(text):
    """The result text and the work time in seconds from a program's output;
    the driver prefixes its output with "]"."""
    result = work = None
    for line in text.splitlines():
        line = line.lstrip("]")
        if line.startswith("result "):
            result = line[len("result "):]
        elif line.startswith("work_ms "):
            work = float(line[len("work_ms "):]) / 1000.0
        elif line.startswith("error "):
            raise RunFailed(line)
    if result is None or work is None:
        raise RunFailed("no result in output: %r" % text[-500:])
    return result, work


def run_program(command, timeout=600):
    """Runs one program; returns (result, work seconds, wall seconds)."""
    start = time.monotonic()
    done = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True,
                          text=True, timeout=timeout)
    wall = time.monotonic() - start
    if done.returncode != 0:
        raise RunFailed("%s exited with %d: %s%s" % (os.path.basename(command[0]),
                        done.returncode, done.stdout[-500:], done.stderr[-500:]))
    result, work = parse_output(done.stdout)
    return result, work, wall
