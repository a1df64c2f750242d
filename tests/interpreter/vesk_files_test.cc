// Runs the Vesk-level test files of tests/vesk: each file is compiled into
// an object, and each function marked with a "// expect: <result>" line is
// called in file order (so earlier calls can prepare later ones) and its
// result compared as text. Files in tests/vesk/lib are compiled on demand,
// for inherit statements and for call_other by name.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "vesk_test_support.h"

namespace {

namespace fs = std::filesystem;

fs::path vesk_directory() { return fs::path(__FILE__).parent_path().parent_path() / "vesk"; }

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Loads the object `name` ("lib/base") from tests/vesk/<name>.c, compiling
// what it inherits first.
object* load_vesk_object(const std::string& name, std::string* errors) {
  auto it = vesk_test::objects().find(name);
  if (it != vesk_test::objects().end()) return it->second;
  fs::path path = vesk_directory() / (name + ".c");
  if (!fs::exists(path)) {
    *errors += "no file " + path.string() + "\n";
    return nullptr;
  }
  std::string source = read_file(path);
  for (int attempt = 0; attempt < 20; attempt++) {
    std::string missing;
    program* prog = vesk_test::compile(name + ".c", source, errors, &missing);
    if (prog) return vesk_test::make_object(name, prog);
    if (missing.empty() || !load_vesk_object(missing, errors)) return nullptr;
  }
  return nullptr;
}

struct expectation {
  std::string function;
  std::string want;
};

// The "// expect:" lines and the functions they describe.
std::vector<expectation> expectations_of(const std::string& source) {
  std::vector<expectation> result;
  std::istringstream lines(source);
  std::string line;
  std::string pending;
  bool have_pending = false;
  const std::regex expect_line(R"(^\s*// expect: (.*)$)");
  const std::regex function_line(R"(^(?:[A-Za-z_][A-Za-z_0-9]*[\s*]+)*([A-Za-z_][A-Za-z_0-9]*)\s*\()");
  while (std::getline(lines, line)) {
    std::smatch m;
    if (std::regex_match(line, m, expect_line)) {
      pending = m[1];
      have_pending = true;
    } else if (have_pending && std::regex_search(line, m, function_line)) {
      result.push_back({m[1], pending});
      have_pending = false;
    }
  }
  return result;
}

std::vector<fs::path> test_files() {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(vesk_directory()))
    if (entry.path().extension() == ".c") files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  return files;
}

TEST(VeskFiles, EveryExpectationHolds) {
  vesk_test::init_environment();
  auto saved_loader = call_hooks.find_or_load_object;
  call_hooks.find_or_load_object = [](const char* name) -> object* {
    std::string key = name;
    while (!key.empty() && key[0] == '/') key.erase(0, 1);
    if (key.size() > 2 && key.compare(key.size() - 2, 2, ".c") == 0) key.resize(key.size() - 2);
    std::string errors;
    return load_vesk_object(key, &errors);
  };
  std::vector<fs::path> files = test_files();
  ASSERT_FALSE(files.empty()) << vesk_directory();
  for (const fs::path& file : files) {
    std::string name = file.stem().string();
    SCOPED_TRACE(file.string());
    std::string errors;
    object* ob = load_vesk_object(name, &errors);
    ASSERT_NE(ob, nullptr) << errors;
    std::vector<expectation> cases = expectations_of(read_file(file));
    EXPECT_FALSE(cases.empty());
    std::string mismatches;
    for (const expectation& c : cases) {
      // VESK_TEST_VERBOSE=1 names each call first (to find a call that crashes).
      if (getenv("VESK_TEST_VERBOSE")) fprintf(stderr, "calling %s in %s\n", c.function.c_str(), name.c_str());
      std::string got = vesk_test::call(ob, c.function.c_str());
      if (got != c.want) mismatches += c.function + "()  =>  " + got + "   (want " + c.want + ")\n";
    }
    EXPECT_EQ(mismatches, "");
  }
  call_hooks.find_or_load_object = saved_loader;
}

}  // namespace
