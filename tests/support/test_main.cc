// The unit tests' entry point. Each run works in a directory of its own
// under the system's temporary directory, removed at the end: the driver's
// code writes "debug.log" and other files into the current directory, and
// CTest runs many test processes side by side, which must not write into
// (or truncate) each other's files.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const char* base = getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/unit_tests.XXXXXX";
  std::string dir;
  if (mkdtemp(pattern.data()) && chdir(pattern.c_str()) == 0) {
    dir = pattern;
  } else {
    std::perror("unit_tests: private working directory");
  }
  int result = RUN_ALL_TESTS();
  if (!dir.empty()) {
    // Tests may have changed directory themselves; leave before removing.
    if (chdir("/") != 0) std::perror("chdir");
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  return result;
}
