// Test helpers for the interpreter: compile a Vesk snippet with the real
// compiler, put its program into a minimal object record made by hand, call
// its functions the way the driver does (under a recovery point), and print
// results as text ("3", "\"ab\"", "({ 1, 2 })", "error: Division by zero").
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "compiler/compile_errors.h"
#include "compiler/compiler.h"
#include "compiler/identifiers.h"
#include "compiler/preprocess.h"
#include "compiler/program.h"
#include "interpreter/calls.h"
#include "interpreter/errors.h"
#include "interpreter/frames.h"
#include "interpreter/registers.h"
#include "interpreter/value_efuns.h"
#include "interpreter/value_stack.h"
#include "memory/allocate.h"
#include "values/array.h"
#include "values/mapping.h"
#include "values/shared_string.h"
#include "values/string_block.h"
#include "world/object.h"

namespace vesk_test {

// The programs compiled so far, by name, for inherit statements, and the
// objects made, by name, for call_other by name.
// (Never destroyed, so what they hold stays reachable at exit.)
inline std::map<std::string, program*>& programs() {
  static auto* table = new std::map<std::string, program*>;
  return *table;
}
inline std::map<std::string, object*>& objects() {
  static auto* table = new std::map<std::string, object*>;
  return *table;
}

// A master object played by the test: each apply made by the driver is
// recorded ("runtime_error(\"*msg\", ...)") and answered with the number
// set for its name (none when there is no answer).
struct fake_master_state {
  std::map<std::string, int> answers;
  std::vector<std::string> calls;
  svalue answer;
};
inline fake_master_state& fake_master() {
  static auto* state = new fake_master_state;
  return *state;
}

// Prints a value for the record of master calls (strings without quotes).
std::string show(const svalue* v);

inline svalue* fake_master_apply(const char* name, int num_args) {
  fake_master_state& m = fake_master();
  std::string call = std::string(name) + "(";
  for (int i = num_args - 1; i >= 0; i--) {
    call += show(stack_top - i);
    if (i) call += ", ";
  }
  m.calls.push_back(call + ")");
  pop_values(num_args);
  auto it = m.answers.find(name);
  if (it == m.answers.end()) return nullptr;
  m.answer = number_value(it->second);
  return &m.answer;
}

inline void init_environment() {
  static bool done = false;
  if (done) return;
  done = true;
  init_shared_string_table();
  init_identifier_table();
  init_predefined_macros();
  reset_interpreter(true);
  // The value efuns (quote, sscanf, strlen, ...) are installed at driver
  // start-up; compiled code calls them like every other efun.
  register_value_efuns();
  find_inherited_program = [](const char* name) -> program* {
    auto it = programs().find(name);
    return it == programs().end() ? nullptr : it->second;
  };
  error_hooks.apply_master = fake_master_apply;
  fake_master().answers["query_allow_shadow"] = 1;
  fake_master().answers["privilege_violation"] = 1;
  fake_master().answers["query_player_level"] = 1;
  call_hooks.find_or_load_object = [](const char* name) -> object* {
    while (*name == '/') name++;
    std::string key(name);
    if (key.size() > 2 && key.compare(key.size() - 2, 2, ".c") == 0) key.resize(key.size() - 2);
    auto it = objects().find(key);
    return it == objects().end() ? nullptr : it->second;
  };
}

// Compiles `source` as the file `name` ("obj/thing.c"). Returns the program
// with one reference held by the table, or nullptr with the compile errors
// in *errors (or the name of a program it inherits that is not compiled
// yet in *missing_inherit).
inline program* compile(const std::string& name, const std::string& source, std::string* errors = nullptr,
                        std::string* missing_inherit = nullptr) {
  init_environment();
  char path[] = "/tmp/vesk_test_XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return nullptr;
  if (write(fd, source.data(), source.size()) != ssize_t(source.size())) {
    close(fd);
    unlink(path);
    return nullptr;
  }
  lseek(fd, 0, SEEK_SET);
  compile_outcome out = compile_program_file(fd, name.c_str());
  close(fd);
  unlink(path);
  if (errors) {
    errors->clear();
    for (size_t i = 0; i < recorded_compile_error_count(); i++) {
      const compile_error_record& r = recorded_compile_error(i);
      *errors += std::string(r.file) + ":" + std::to_string(r.line) + ": " + r.message + "\n";
    }
  }
  if (out.missing_inherit) {
    if (missing_inherit) *missing_inherit = out.missing_inherit;
    release_shared_string(out.missing_inherit);
  }
  if (!out.result) return nullptr;
  reference_prog(out.result, "test");
  std::string key = name;
  if (key.size() > 2 && key.compare(key.size() - 2, 2, ".c") == 0) key.resize(key.size() - 2);
  programs()[key] = out.result;
  return out.result;
}

std::string call(object* ob, const char* fn, const std::vector<svalue>& args = {});

inline void call_initialiser(object* ob) {
  object* saved = current_object;
  current_object = ob;
  call(ob, "__INIT");
  current_object = saved;
}

// A minimal object record for prog (one reference, all variables 0),
// registered under `name` for call_other by name.
inline object* make_object(const std::string& name, program* prog) {
  size_t bytes = sizeof(object) + sizeof(svalue) * prog->var_count;
  auto* ob = static_cast<object*>(allocate_block(bytes));
  std::memset(ob, 0, bytes);
  ob->ref = 1;
  ob->prog = prog;
  reference_prog(prog, "test object");
  ob->name = static_cast<char*>(allocate_block(name.size() + 1));
  std::memcpy(ob->name, name.c_str(), name.size() + 1);
  for (int i = 0; i < prog->var_count; i++) put_number(&ob->variables[i], 0);
  objects()[name] = ob;
  // The global variables' initialisers, as object creation runs them.
  call_initialiser(ob);
  return ob;
}

// Releases an object made by make_object (its variables and its program).
inline void destroy_object(object* ob) {
  objects().erase(ob->name);
  for (int i = 0; i < ob->prog->var_count; i++) release_value(&ob->variables[i]);
  free_prog(ob->prog, true);
  free_object(ob);
}

inline void forget_programs() {
  for (auto& entry : programs()) free_prog(entry.second, true);
  programs().clear();
}

// A value as text, for comparing results.
inline std::string show(const svalue* v) {
  char buf[64];
  switch (v->type) {
    case T_NUMBER:
      return std::to_string(v->u.number);
    case T_FLOAT: {
      std::snprintf(buf, sizeof buf, "%g", float_value(v));
      std::string s = buf;
      if (s.find_first_of(".en") == std::string::npos) s += ".0";
      return s;
    }
    case T_STRING: {
      // Quoted, with newlines, tabs, quotes and backslashes escaped.
      std::string s = "\"";
      for (char c : std::string(v->u.string, string_value_length(v))) {
        if (c == '\n')
          s += "\\n";
        else if (c == '\t')
          s += "\\t";
        else if (c == '"' || c == '\\')
          s += std::string("\\") + c;
        else
          s += c;
      }
      return s + "\"";
    }
    case T_OBJECT:
      return std::string("OBJ(") + (v->u.ob->name ? v->u.ob->name : "?") + ")";
    case T_ARRAY: {
      std::string s = "({";
      for (uint32_t i = 0; i < v->u.vec->size; i++) s += (i ? ", " : " ") + show(&v->u.vec->item[i]);
      return s + " })";
    }
    case T_MAPPING: {
      struct collect {
        std::vector<std::string> entries;
        int width;
      } c{{}, v->u.map->width};
      walk_mapping_entries(
          v->u.map,
          [](svalue* key, svalue* values, void* context) {
            auto* c = static_cast<collect*>(context);
            std::string s = show(key);
            for (int i = 0; i < c->width; i++) s += (i ? "; " : ": ") + show(&values[i]);
            c->entries.push_back(s);
          },
          &c);
      std::sort(c.entries.begin(), c.entries.end());
      std::string s = "([";
      for (size_t i = 0; i < c.entries.size(); i++) s += (i ? ", " : " ") + c.entries[i];
      return s + " ])";
    }
    case T_CLOSURE:
      return "<closure>";
    case T_SYMBOL:
      return "'" + std::string(v->u.string);
    default:
      return "<type " + std::to_string(v->type) + ">";
  }
}

// Calls fn in ob as the driver does at the start of an evaluation (full
// cost budget, a recovery point armed). Returns the result as text,
// "error: <message>" (without the final newline) after a runtime error, or
// "missing" when ob has no such callable function. `args` are pushed as
// copies; the caller keeps them.
inline std::string call(object* ob, const char* fn, const std::vector<svalue>& args) {
  std::string text;
  reset_eval_cost();
  bool finished = run_with_recovery([&] {
    for (const svalue& a : args) push_value(&a);
    svalue* r = top_level_apply(fn, ob, int(args.size()));
    text = r ? show(r) : "missing";
  });
  if (!finished) {
    text = std::string("error: ") + runtime_error_message;
    if (!text.empty() && text.back() == '\n') text.pop_back();
  }
  current_object = nullptr;
  return text;
}

// A string argument for call(): borrowed text, copied as a shared string
// when it is pushed.
inline svalue borrowed(const char* text) {
  svalue v;
  v.type = T_STRING;
  v.x = STRING_BORROWED;
  v.u.pointer = nullptr;
  v.u.string = const_cast<char*>(text);
  return v;
}

// Compiles a one-object program and calls one function of it.
struct snippet {
  program* prog = nullptr;
  object* ob = nullptr;
  std::string errors;

  snippet(const std::string& name, const std::string& source) {
    prog = compile(name + ".c", source, &errors);
    if (prog) ob = make_object(name, prog);
  }
  ~snippet() {
    if (ob) destroy_object(ob);
    if (prog) {
      std::string key = prog->name;
      if (key.size() > 2 && key.compare(key.size() - 2, 2, ".c") == 0) key.resize(key.size() - 2);
      programs().erase(key);
      free_prog(prog, true);
    }
  }
  snippet(const snippet&) = delete;
  snippet& operator=(const snippet&) = delete;
  std::string call(const char* fn, const std::vector<svalue>& args = {}) const {
    return ob ? vesk_test::call(ob, fn, args) : "compile failed: " + errors;
  }
};

// The value of one expression, evaluated in a function of its own.
inline std::string evaluate(const std::string& expression, const std::string& declarations = "") {
  // An untyped function: the compiler checks no types, the run time does.
  snippet s("test/expression", declarations + "\nf() { return " + expression + "; }\n");
  return s.call("f");
}

}  // namespace vesk_test
