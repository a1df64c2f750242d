// A scratch mudlib for the tests of movement, messages and actions: a few
// standard Vesk files (a named thing that notes every init, exit and
// message in a log object, a living variant, and helpers for scenes), and
// a fixture that loads scene files and runs their functions through the
// real compiler and interpreter.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../support/mudlib_fixture.h"
#include "world/actions.h"

namespace world_test {

namespace fs = std::filesystem;

// The log collects one line per event; text() hands the lines over and
// starts afresh.
inline const char* log_source = R"(
string *lines = ({});
void add(string s) { lines += ({ s }); }
string text() { string r; r = implode(lines, "\n"); lines = ({}); return r; }
)";

// A named thing that reports what happens to it.
inline const char* thing_source = R"(
string name;
void set_name(string n) { name = n; }
string query_name() { return name; }
int id(string s) { return s == name; }
string who(object o) { return o ? (string)o->query_name() : "0"; }
void note(string s) { "log"->add(s); }
void init() { note(name + ": init by " + who(this_player())); }
void exit(object ob) { note(name + ": exit " + who(ob)); }
void catch_tell(string s) { note(name + " hears " + s); }
void catch_msg(mixed *m, object origin) { note(name + " gets " + implode(m, ",") + " from " + who(origin)); }
)";

inline const char* living_source = R"(
inherit "std/thing";
void live() { enable_commands(); }
)";

// Inherited by scene files: makes named things and living things.
inline const char* scene_source = R"(
object make(string file, string name) { object o; o = clone_object(file); o->set_name(name); return o; }
object live(string file, string name) { object o; o = make(file, name); o->live(); return o; }
string log() { return "log"->text(); }
)";

class WorldTest : public mudlib_test::ScratchMudlibTest {
 protected:
  void SetUp() override {
    start_scratch_mudlib("world_test");
    if (HasFatalFailure()) return;
    install_world_layer();
    wizard_flag_in_use = false;
    command_giver = nullptr;
    write("log.c", log_source);
    write("std/thing.c", thing_source);
    write("std/living.c", living_source);
    write("std/scene.c", scene_source);
  }

  // The objects go while the world layer's hooks are still there, so that
  // their actions are freed with them.
  void TearDown() override {
    command_giver = nullptr;
    while (obj_list) forced_destruct(obj_list);
    release_destructed_objects();
    ScratchMudlibTest::TearDown();
  }

  // Loads a file: the object, or nullptr with the error in *error.
  object* load(const std::string& name, std::string* error = nullptr) {
    object* ob = nullptr;
    std::string message;
    if (!mudlib_test::load_object_file(name, &ob, &message) && error) *error = message;
    return ob;
  }

  // Writes a scene inheriting the helpers and loads it.
  object* scene(const std::string& name, const std::string& body) {
    write(name + ".c", "inherit \"std/scene\";\n" + body);
    std::string error;
    object* ob = load(name, &error);
    EXPECT_NE(ob, nullptr) << error;
    return ob;
  }

  // Runs a function as a new evaluation with no command giver; the result
  // as text ("error: <message>" after an error).
  std::string run(object* ob, const char* fn, const std::vector<svalue>& args = {}) {
    if (!ob) return "no object";
    command_giver = nullptr;
    std::string result = vesk_test::call(ob, fn, args);
    command_giver = nullptr;
    return result;
  }

  // The object a function returns, or nullptr.
  object* run_object(object* ob, const char* fn) {
    std::string r = run(ob, fn);
    if (r.rfind("OBJ(", 0) != 0) return nullptr;
    return find_loaded_object(r.substr(4, r.size() - 5).c_str());
  }

  // The same for a function that returns a string: the text itself, with
  // the quoting of the result undone.
  std::string run_text(object* ob, const char* fn, const std::vector<svalue>& args = {}) {
    std::string r = run(ob, fn, args);
    if (r.size() < 2 || r.front() != '"') return r;
    std::string out;
    for (size_t i = 1; i + 1 < r.size(); i++) {
      if (r[i] == '\\' && i + 2 < r.size()) {
        char c = r[++i];
        out += c == 'n' ? '\n' : c == 't' ? '\t' : c;
      } else {
        out += r[i];
      }
    }
    return out;
  }
};

}  // namespace world_test
