// The unit tests' entry point. Each run works in a directory of its own
// under the system's temporary directory, removed at the end: the driver's
// code writes "debug.log" and other files into the current directory, and
// CTest runs many test processes side by side, which must not write into
// (or truncate) each other's files.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

std::string private_dir;
pid_t owner = 0;

// Also runs when a test ends the process with exit() (death tests re-run
// this binary and end that way), so those runs leave nothing behind either.
void remove_private_dir() {
  // A death test's forked child exits through here too: only the process
  // that made the directory removes it.
  if (private_dir.empty() || getpid() != owner) return;
  // Tests may have changed directory themselves; leave before removing.
  if (chdir("/") != 0) std::perror("chdir");
  std::error_code ignored;
  std::filesystem::remove_all(private_dir, ignored);
  private_dir.clear();
}

}  // namespace

int main(int argc, char** argv) {
  // A death test run again in a fresh process works in the directory of the
  // run that started it, which it inherits as its current directory.
  bool death_test_child = false;
  for (int i = 1; i < argc; i++)
    if (std::string(argv[i]).rfind("--gtest_internal_run_death_test", 0) == 0) death_test_child = true;
  testing::InitGoogleTest(&argc, argv);
  if (death_test_child) return RUN_ALL_TESTS();
  const char* base = getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/unit_tests.XXXXXX";
  if (mkdtemp(pattern.data()) && chdir(pattern.c_str()) == 0) {
    private_dir = pattern;
    owner = getpid();
    std::atexit(remove_private_dir);
  } else {
    std::perror("unit_tests: private working directory");
  }
  int result = RUN_ALL_TESTS();
  remove_private_dir();
  return result;
}
