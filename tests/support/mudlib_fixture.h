// A scratch mudlib for tests that run Vesk files through the real compiler,
// interpreter and object layer: a temporary directory as the mudlib, a
// master played by a loaded object, and a fixture that puts every hook of
// the driver back as it found it, so that the tests of one binary run in
// any order in one process.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../interpreter/vesk_test_support.h"
#include "driver_hooks.h"
#include "platform/files.h"
#include "world/object.h"
#include "world/object_efuns.h"
#include "world/object_table.h"

namespace mudlib_test {

namespace fs = std::filesystem;
using test_support::driver_hooks_snapshot;

// The master of a test: a loaded object whose functions answer the
// applies, or none.
inline object* test_master = nullptr;

inline svalue* apply_to_test_master(const char* name, int num_args) {
  if (!test_master || is_destructed(test_master)) {
    pop_values(num_args);
    return nullptr;
  }
  return driver_apply(name, test_master, num_args);
}

// Loads a file through load_blueprint under a recovery point: true with the
// object (or nullptr) in *out, or false with the error message in *error.
inline bool load_object_file(const std::string& name, object** out, std::string* error) {
  reset_eval_cost();
  if (!run_with_recovery([&] { *out = load_blueprint(name.c_str(), false, max_inherit_depth); })) {
    *out = nullptr;
    *error = runtime_error_message;
    return false;
  }
  return true;
}

class ScratchMudlibTest : public ::testing::Test {
 protected:
  fs::path root;    // the temporary directory, removed at the end
  fs::path mudlib;  // the mudlib: root itself or a directory below it
  test_support::driver_hooks_snapshot saved_hooks;
  std::vector<svalue> held_texts;

  // Keeps the hooks and makes the directory "/tmp/<prefix>_XXXXXX". It is
  // the mudlib, unless `below` names the mudlib's directory in it, which
  // the caller then makes.
  void make_scratch_mudlib(const char* prefix, const char* below = nullptr) {
    vesk_test::init_environment();
    saved_hooks.take();
    std::string pattern = std::string("/tmp/") + prefix + "_XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root = pattern;
    mudlib = below ? root / below : root;
  }

  // Opens the mudlib and installs the object layer, with no master.
  void open_scratch_mudlib() {
    ASSERT_TRUE(open_mudlib_directory(mudlib.c_str()));
    init_object_name_table();
    install_object_layer();
    object_hooks = {};
    error_hooks.apply_master = nullptr;
    error_hooks.master_object = nullptr;
    test_master = nullptr;
  }

  void start_scratch_mudlib(const char* prefix) {
    make_scratch_mudlib(prefix);
    if (HasFatalFailure()) return;
    open_scratch_mudlib();
  }

  // The test master answers the applies of the object layer and of the
  // error paths.
  void answer_applies_from_test_master() {
    error_hooks.apply_master = apply_to_test_master;
    error_hooks.master_object = [] { return test_master; };
    object_hooks.master_object = [] { return test_master; };
    object_hooks.apply_master = apply_to_test_master;
  }

  // Everything the test made goes, without asking a master.
  void destruct_all_objects() {
    test_master = nullptr;
    object_hooks = {};
    while (obj_list) forced_destruct(obj_list);
    release_destructed_objects();
  }

  void TearDown() override {
    for (svalue& v : held_texts) release_value(&v);
    held_texts.clear();
    destruct_all_objects();
    close_mudlib_directory();
    if (!root.empty()) fs::remove_all(root);
    saved_hooks.put_back();
  }

  void write(const std::string& name, const std::string& text) {
    fs::path p = mudlib / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }

  std::string read(const std::string& name) {
    std::ifstream in(mudlib / name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // A shared string argument for calls, released at the end of the test.
  svalue text(const char* s) {
    svalue v{};
    v.type = T_STRING;
    v.x = STRING_SHARED;
    v.u.string = share_string(s);
    held_texts.push_back(v);
    return v;
  }

  // Loads a file: the object's name (the object in *out), or "error:
  // <message>" without the final newline.
  std::string load(const std::string& name, object** out = nullptr) {
    std::string error;
    object* ob = nullptr;
    if (!load_object_file(name, &ob, &error)) {
      if (!error.empty() && error.back() == '\n') error.pop_back();
      return "error: " + error;
    }
    if (out) *out = ob;
    return ob ? ob->name : "none";
  }
};

}  // namespace mudlib_test
