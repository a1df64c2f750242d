// Whole files read and written byte for byte, for tests that prepare a
// scratch directory and check what the driver left in it, and a scratch
// tree with a directory beside the mudlib that paths must never reach.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace test_support {

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_text(const std::filesystem::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// A scratch tree "/tmp/<prefix>_XXXXXX": root/mudlib, with a directory
// "room", is the mudlib; root/outside holds "secret", a file the mudlib
// must never reach, and the mudlib holds links leading to it ("link_out" to
// the directory, "link_file" to the file).
class ScratchTreeTest : public ::testing::Test {
 protected:
  void make_scratch_tree(const char* prefix) {
    std::string pattern = std::string("/tmp/") + prefix + "_XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root = pattern;
    mudlib = root / "mudlib";
    outside = root / "outside";
    std::filesystem::create_directories(mudlib / "room");
    std::filesystem::create_directories(outside);
    write_text(outside / "secret", "secret");
    std::filesystem::create_directory_symlink(outside, mudlib / "link_out");
    std::filesystem::create_symlink(outside / "secret", mudlib / "link_file");
  }

  void remove_scratch_tree() {
    if (!root.empty()) std::filesystem::remove_all(root);
  }

  // Nothing outside was changed, made or removed.
  void expect_outside_untouched() {
    EXPECT_EQ(read_text(outside / "secret"), "secret");
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(outside)) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"secret"});
  }

  std::filesystem::path root, mudlib, outside;
};

}  // namespace test_support
