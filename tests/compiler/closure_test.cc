// Closures: the Vesk files of tests/vesk/closures (each function marked with
// "// expect: <result>" is called in file order and its result compared),
// the code the lambda compiler emits (listings of its forms, the constant
// and branch encodings), and what only the driver side can arrange: bound
// objects that were destructed, symbol_function of "efun::" names that a
// nomask simul_efun guards, bind_lambda refused by the master, closures
// adjusted after replace_program, rebinding, printing and call out hooks.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <fstream>
#include <cctype>
#include <sstream>

#include "../interpreter/vesk_test_support.h"
#include "compiler/closure.h"
#include "compiler/disassemble.h"
#include "compiler/instructions.h"
#include "driver/backend.h"
#include "driver/call_out.h"
#include "driver/clock.h"
#include "driver/driver_efuns.h"
#include "platform/files.h"
#include "text/value_printer.h"
#include "values/array_efuns.h"
#include "world/object.h"
#include "world/object_table.h"
#include "world/simul_efun.h"

namespace {

namespace fs = std::filesystem;
using strings = std::vector<std::string>;

fs::path vesk_root() { return fs::path(__FILE__).parent_path().parent_path() / "vesk"; }

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

strings split_lines(const std::string& text) {
  strings out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// Every branch of a lambda's code lands on the start of an instruction
// (or at the end of the code); the first one that does not, or "".
std::string branch_landing_fault(const lambda* l) {
  strings lines = split_lines(disassemble_lambda_text(l->code, l->code_size, true));
  std::set<long> starts;
  for (const std::string& line : lines) starts.insert(std::stol(line));
  starts.insert(long(l->code_size));
  for (const std::string& line : lines) {
    size_t arrow = line.find("-> +");
    if (arrow == std::string::npos) continue;
    if (!starts.count(std::stol(line.substr(arrow + 4)))) return line;
  }
  return "";
}

// The result register of driver applies keeps the last result, which may
// hold a closure and through it an object: let it go.
void forget_apply_result() {
  release_value(&apply_result);
  put_number(&apply_result, 0);
}

// Calls fn in ob under a recovery point and returns a counted copy of the
// result (0 after an error, whose message goes to *error).
svalue call_for_value(object* ob, const char* fn, const std::vector<svalue>& args = {},
                      std::string* error = nullptr) {
  svalue result = number_value(0);
  reset_eval_cost();
  bool finished = run_with_recovery([&] {
    for (const svalue& a : args) push_value(&a);
    svalue* r = top_level_apply(fn, ob, int(args.size()));
    if (r) copy_value_into(&result, r);
  });
  if (!finished && error) *error = runtime_error_message;
  current_object = nullptr;
  forget_apply_result();
  return result;
}

// Objects compiled from tests/vesk/<name>.c, freed with their programs at
// the end. While it lives, call_other and symbol_function find and load
// objects by those names.
struct vesk_objects {
  static vesk_objects* current;
  std::vector<std::string> names;  // in load order
  object* (*saved_loader)(const char*);

  vesk_objects() {
    vesk_test::init_environment();
    current = this;
    saved_loader = call_hooks.find_or_load_object;
    call_hooks.find_or_load_object = [](const char* name) -> object* {
      std::string key = name;
      while (!key.empty() && key[0] == '/') key.erase(0, 1);
      if (key.size() > 2 && key.compare(key.size() - 2, 2, ".c") == 0) key.resize(key.size() - 2);
      std::string errors;
      return current->load(key, &errors);
    };
  }
  ~vesk_objects() {
    forget_apply_result();
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
      object* ob = vesk_test::objects()[*it];
      program* prog = ob->prog;
      vesk_test::destroy_object(ob);
      vesk_test::programs().erase(*it);
      free_prog(prog, true);
    }
    call_hooks.find_or_load_object = saved_loader;
    current = nullptr;
  }
  vesk_objects(const vesk_objects&) = delete;
  vesk_objects& operator=(const vesk_objects&) = delete;

  object* load(const std::string& name, std::string* errors) {
    auto found = vesk_test::objects().find(name);
    if (found != vesk_test::objects().end()) return found->second;
    fs::path path = vesk_root() / (name + ".c");
    if (!fs::exists(path)) return nullptr;
    std::string source = read_file(path);
    for (int attempt = 0; attempt < 10; attempt++) {
      std::string missing;
      program* prog = vesk_test::compile(name + ".c", source, errors, &missing);
      if (prog) {
        names.push_back(name);
        return vesk_test::make_object(name, prog);
      }
      if (missing.empty() || !load(missing, errors)) return nullptr;
    }
    return nullptr;
  }
};
vesk_objects* vesk_objects::current = nullptr;

struct expectation {
  std::string function;
  std::string want;
};

// The name of the function a line defines: the identifier just before the
// first "(" of a line that starts with a type or the name itself.
std::string defined_function(const std::string& line) {
  if (line.empty() || !(std::isalpha(static_cast<unsigned char>(line[0])) || line[0] == '_')) return "";
  size_t paren = line.find('(');
  if (paren == std::string::npos) return "";
  size_t end = paren;
  while (end > 0 && line[end - 1] == ' ') end--;
  size_t start = end;
  while (start > 0 && (std::isalnum(static_cast<unsigned char>(line[start - 1])) || line[start - 1] == '_')) start--;
  return line.substr(start, end - start);
}

std::vector<expectation> expectations_of(const std::string& source) {
  std::vector<expectation> result;
  std::istringstream lines(source);
  std::string line, pending;
  bool have_pending = false;
  const std::string marker = "// expect: ";
  while (std::getline(lines, line)) {
    size_t at = line.find_first_not_of(" \t");
    if (at != std::string::npos && line.compare(at, marker.size(), marker) == 0) {
      pending = line.substr(at + marker.size());
      have_pending = true;
    } else if (have_pending) {
      std::string name = defined_function(line);
      if (name.empty()) continue;
      result.push_back({name, pending});
      have_pending = false;
    }
  }
  return result;
}

TEST(ClosureVeskFiles, EveryExpectationHolds) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(vesk_root() / "closures"))
    if (entry.path().extension() == ".c") files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty());
  vesk_objects world;
  for (const fs::path& file : files) {
    SCOPED_TRACE(file.string());
    std::string name = "closures/" + file.stem().string();
    std::string errors;
    object* ob = world.load(name, &errors);
    ASSERT_NE(ob, nullptr) << errors;
    std::vector<expectation> cases = expectations_of(read_file(file));
    EXPECT_FALSE(cases.empty());
    std::string mismatches;
    for (const expectation& c : cases) {
      std::string got = vesk_test::call(ob, c.function.c_str());
      if (got != c.want) mismatches += c.function + "()  =>  " + got + "   (want " + c.want + ")\n";
    }
    EXPECT_EQ(mismatches, "");
  }
}

// ---- Code of the lambda compiler ------------------------------------------------

// A snippet object whose function f returns a closure; freed at the end.
struct closure_maker {
  vesk_test::snippet s;
  svalue closure = number_value(0);
  std::string error;
  closure_maker(const std::string& declarations, const std::string& expression)
      : s("closure_test/maker", declarations + "\nf() { return " + expression + "; }\n") {
    if (s.ob) closure = call_for_value(s.ob, "f", {}, &error);
  }
  ~closure_maker() {
    release_value(&closure);
    forget_apply_result();
  }
  closure_maker(const closure_maker&) = delete;
  closure_maker& operator=(const closure_maker&) = delete;
  strings listing() const {
    if (!s.ob) return {"compile failed: " + s.errors};
    if (closure.type != T_CLOSURE) return {"no closure: " + error};
    lambda* l = closure_code_record(&closure);
    if (!l) return {"not a lambda"};
    return split_lines(disassemble_lambda_text(l->code, l->code_size));
  }
};

struct listing_case {
  const char* lambda;  // a lambda(...) or unbound_lambda(...) expression
  strings listing;
};

TEST(LambdaCompiler, CodeOfEachForm) {
  const listing_case cases[] = {
      {"lambda(0, 0)", {"return0"}},
      {"lambda(0, ({ #'+, 1, 2 }))", {"const1", "clit 2", "+", "return"}},
      {"lambda(0, \"abc\")", {"lambda_cconstant 0", "return"}},
      {"lambda(0, -300)", {"lambda_cconstant 0", "return"}},
      {"lambda(0, -3)", {"nclit 3", "return"}},
      {"lambda(({ 'a, 'b }), 'b)", {"local 1", "return"}},
      {"lambda(0, ({ #'=, 'x, 1 }))", {"const1", "push_local_variable_lvalue 0", "assign", "return"}},
      {"lambda(0, ({ #'+=, 'x, 1 }))", {"const1", "push_local_variable_lvalue 0", "+=", "return"}},
      {"lambda(0, ({ #',, ({ #'+=, 'x, 1 }), 0 }))", {"const1", "push_local_variable_lvalue 0", "(void)+=", "return0"}},
      {"lambda(({ 'a }), ({ #'=, ({ #'[, 'a, 1 }), 2 }))",
       {"clit 2", "const1", "push_local_variable_lvalue 0", "index_lvalue", "assign", "return"}},
      {"lambda(({ 'x }), ({ #'?, 'x, 1, 2 }))",
       {"local 0", "branch_when_zero -> +9", "const1", "branch -> +11", "clit 2", "return"}},
      {"lambda(({ 'x }), ({ #'?, ({ #'!, 'x }), 1, 2 }))",
       {"local 0", "branch_when_non_zero -> +9", "const1", "branch -> +11", "clit 2", "return"}},
      {"lambda(({ 'x }), ({ #'?, 'x, ({ #'=, 'y, 1 }) }))",
       {"local 0", "branch_when_zero -> +12", "const1", "push_local_variable_lvalue 1", "assign", "branch -> +13",
        "const0", "return"}},
      {"lambda(({ 'x }), ({ #',, ({ #'?, 'x, ({ #'=, 'y, 1 }) }), 0 }))",
       {"local 0", "branch_when_zero -> +10", "const1", "push_local_variable_lvalue 1", "void_assign", "return0"}},
      {"lambda(({ 'a, 'b }), ({ #'&&, 'a, 'b }))", {"local 0", "&& -> +8", "local 1", "return"}},
      {"lambda(({ 'a, 'b }), ({ #'||, 'a, 'b }))", {"local 0", "|| -> +8", "local 1", "return"}},
      {"lambda(({ 'n }), ({ #'while, 'n, 0, ({ #'-=, 'n, 1 }) }))",
       {"branch -> +9", "const1", "push_local_variable_lvalue 0", "-=", "pop_value", "local 0",
        "bbranch_when_non_zero -> +4", "return0"}},
      {"lambda(({ 'n }), ({ #'while, ({ #'!, 'n }), 'n }))",
       {"branch -> +4", "local 0", "bbranch_when_zero -> +4", "local 0", "return"}},
      {"lambda(({ 'n }), ({ #'do, ({ #'-=, 'n, 1 }), 'n, 'n }))",
       {"const1", "push_local_variable_lvalue 0", "-=", "pop_value", "local 0", "bbranch_when_non_zero -> +2",
        "local 0", "return"}},
      {"lambda(0, ({ #'return, 3 }))", {"clit 3", "return", "return0"}},
      {"lambda(0, ({ #'({, 1, 2 }))", {"const1", "clit 2", "aggregate 2", "return"}},
      {"lambda(0, ({ #'([, ({ 1, 2 }) }))", {"const1", "clit 2", "m_caggregate 1 1", "return"}},
      {"lambda(0, ({ #'[<.., \"abc\", 1 }))", {"lambda_cconstant 0", "nclit 1", "extract2", "return"}},
      {"lambda(({ 's }), ({ #'[<.., 's, 's }))", {"local 0", "local 0", "negate", "extract2", "return"}},
      {"lambda(0, ({ #'[, ([ ]), 1, 0 }))", {"lambda_cconstant 0", "const1", "const0", "map_index", "return"}},
      {"lambda(0, ({ #'extract, \"ab\", 1 }))", {"lambda_cconstant 0", "const1", "extract2", "return"}},
      {"lambda(0, ({ #'this_player }))", {"this_player", "return"}},
      {"lambda(0, ({ #'walk_mapping, ([ ]), \"f\" }))",
       {"lambda_cconstant 0", "lambda_cconstant 1", "walk_mapping 2", "return0"}},
      {"lambda(0, ({ #'sscanf, \"1\", \"%d\", 'n }))",
       {"lambda_cconstant 0", "lambda_cconstant 1", "push_local_variable_lvalue 0", "sscanf 3", "return"}},
      {"lambda(0, ({ #'sscanf, \"1\", \"%d\", ({ #'[, 'a, 0 }) }))",
       {"lambda_cconstant 0", "lambda_cconstant 1", "const0", "push_local_variable_lvalue 0",
        "protected_index_lvalue", "sscanf 3", "return"}},
      {"lambda(0, ({ #'funcall, #'g, ({ #'&, 'x }) }))",
       {"lambda_cconstant 0", "push_local_variable_lvalue 0", "funcall 2", "return"}},
      {"lambda(0, ({ #'g, 1 }))", {"const1", "call_function_by_address 0 1", "return"}},
      {"lambda(0, ({ #'v }))", {"identifier 0", "return"}},
      {"lambda(0, ({ #'=, #'v, 2 }))", {"clit 2", "push_identifier_lvalue 0", "assign", "return"}},
      {"unbound_lambda(0, ({ #'g, 1 }))", {"lambda_cconstant 0", "const1", "funcall 2", "return"}},
      {"unbound_lambda(0, ({ #'v }))", {"lambda_cconstant 0", "funcall 1", "return"}},
  };
  for (const listing_case& c : cases) {
    closure_maker m("int v; g(x) { return x; }", c.lambda);
    EXPECT_EQ(m.listing(), c.listing) << c.lambda;
  }
}

// Bodies longer than a one-byte branch reaches: every branch of the forms
// takes its 16-bit form, and the code still computes the right thing.
TEST(LambdaCompiler, LongBodiesGetLongBranches) {
  // Each ({ #'+=, 's, 1 }) is 5 bytes; 80 of them pass 255 bytes.
  const std::string helpers =
      "big() { mixed b; int i; b = ({ #', }); for (i = 0; i < 80; i++) b += ({ ({ #'+=, 's, 1 }) });"
      " return b + ({ 's }); }\n";
  struct long_case {
    const char* lambda;
    const char* branch_back;  // prefix of the loop's branch back (before the result and return), or ""
    int argument;
    const char* result;
  };
  const long_case cases[] = {
      {"lambda(({ 'n }), ({ #',, ({ #'=, 's, 0 }), ({ #'while, 'n, 's, ({ #'-=, 'n, 1 }), big() }) }))", "", 3,
       "240"},
      {"lambda(({ 'n }), ({ #'do, big(), ({ #'-=, 'n, 1 }), 's }))", "lbranch_when_non_zero -> +2", 2, "160"},
      {"lambda(({ 'n }), ({ #'?, 'n, big(), -1 }))", "", 1, "80"},
      {"lambda(({ 'n }), ({ #'?, 'n, big(), -1 }))", "", 0, "-1"},
      {"lambda(({ 'n }), ({ #'?!, 'n, -1, big() }))", "", 0, "-1"},
      {"lambda(({ 'n }), ({ #'&&, 'n, big() }))", "", 1, "80"},
      {"lambda(({ 'n }), ({ #'&&, 'n, big() }))", "", 0, "0"},
      {"lambda(({ 'n }), ({ #'||, 'n, big() }))", "", 7, "7"},
      {"lambda(({ 'n }), ({ #'||, 'n, big() }))", "", 0, "80"},
      {"lambda(({ 'n }), ({ #',, ({ #'&&, 'n, big() }), 's }))", "", 1, "80"},
      {"lambda(({ 'n }), ({ #',, ({ #'||, 'n, big() }), 's }))", "", 1, "0"},
  };
  for (const long_case& c : cases) {
    SCOPED_TRACE(c.lambda);
    vesk_test::snippet s("closure_test/long", helpers + "f() { return " + c.lambda + "; }\n" +
                                                  "run(n) { return funcall(f(), n); }\n");
    ASSERT_NE(s.ob, nullptr) << s.errors;
    svalue closure = call_for_value(s.ob, "f");
    ASSERT_EQ(closure.type, T_CLOSURE);
    lambda* l = closure_code_record(&closure);
    strings lines = split_lines(disassemble_lambda_text(l->code, l->code_size));
    EXPECT_GT(l->code_size, 300u);
    EXPECT_EQ(branch_landing_fault(l), "");
    release_value(&closure);
    ASSERT_GE(lines.size(), 3u);
    // The branch across the long body takes the 16-bit form (the result
    // below shows that every branch lands where it should).
    size_t long_branches = 0;
    for (const std::string& line : lines)
      if (line.rfind("lbranch", 0) == 0) long_branches++;
    EXPECT_GE(long_branches, 1u);
    if (*c.branch_back) {
      EXPECT_EQ(lines[lines.size() - 3].rfind(c.branch_back, 0), 0u) << lines[lines.size() - 3];
    }
    svalue n = number_value(c.argument);
    EXPECT_EQ(s.call("run", {n}), c.result);
    forget_apply_result();
  }
  // A one-byte branch that reached until a later branch was widened in
  // front of its target: bodies of every size around the limit (k steps
  // of 4 bytes and 0, 2, 3 or 5 bytes more) each compute right.
  const std::string sized =
      "part(k, e) { mixed b; int i; b = ({ #', }); for (i = 0; i < k; i++) b += ({ ({ #'+=, 's, 1 }) });"
      " return b + ({ ({ }), ({ 1 }), ({ 2 }), ({ 1, 2 }) })[e] + ({ 's }); }\n";
  for (int k = 58; k <= 64; k++) {
    for (int e = 0; e < 4; e++) {
      std::string part = "part(" + std::to_string(k) + ", " + std::to_string(e) + ")";
      const std::string forms[] = {
          "({ #'?, 'n, " + part + ", part(80, 0) })",
          "({ #'?, 'n, " + part + ", ({ #'!, 'n }), part(80, 0), -1 })",
          "({ #',, ({ #'?, 'n, " + part + ", part(80, 0) }), 's })",
      };
      for (const std::string& form : forms) {
        SCOPED_TRACE(form);
        vesk_test::snippet s("closure_test/spans", sized + "f() { return lambda(({ 'n }), " + form + "); }\n" +
                                                       "run(n) { return funcall(f(), n); }\n");
        ASSERT_NE(s.ob, nullptr) << s.errors;
        svalue closure = call_for_value(s.ob, "f");
        ASSERT_EQ(closure.type, T_CLOSURE);
        EXPECT_EQ(branch_landing_fault(closure_code_record(&closure)), "");
        release_value(&closure);
        EXPECT_EQ(s.call("run", {number_value(1)}), std::to_string(k));
        EXPECT_EQ(s.call("run", {number_value(0)}), "80");
        forget_apply_result();
      }
    }
  }
  // The entry branch of the loop and the loop back.
  vesk_test::snippet s("closure_test/long",
                       helpers + "f() { return lambda(({ 'n }), ({ #'while, 'n, 0, ({ #'-=, 'n, 1 }), big() })); }\n");
  svalue closure = call_for_value(s.ob, "f");
  lambda* l = closure_code_record(&closure);
  strings lines = split_lines(disassemble_lambda_text(l->code, l->code_size));
  release_value(&closure);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0].rfind("lbranch -> +", 0), 0u) << lines[0];
  EXPECT_EQ(lines[lines.size() - 2], "lbranch_when_non_zero -> +5");
}

// Random nestings of the branching forms around bodies of every size,
// each run for both truth values of its argument and compared with the
// value the same tree has when evaluated here. Assignments to 's inside
// the forms show that the void paths branch right too.
struct form_tree {
  uint32_t seed;
  uint32_t next() {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) & 0x7fff;
  }
  // The Vesk text of a random expression and, for x = 0 and x = 1, its
  // value and the value of 's after it (the state is carried through).
  struct value_pair {
    int32_t v[2];
  };
  std::string make(int depth, value_pair* value, value_pair* s) {
    uint32_t kind = depth <= 0 ? next() % 3 : next() % 9;
    switch (kind) {
      case 0: {  // a number
        int32_t n = int32_t(next() % 5) - 1;
        value->v[0] = value->v[1] = n;
        return std::to_string(n);
      }
      case 1:  // the argument
        value->v[0] = 0;
        value->v[1] = 1;
        return "'x";
      case 2: {  // padding: k steps on 'p, then a number
        int k = int(next() % 70);
        int32_t n = int32_t(next() % 3);
        value->v[0] = value->v[1] = n;
        return "pad(" + std::to_string(k) + ", " + std::to_string(n) + ")";
      }
      case 3: {  // an assignment to 's
        value_pair inner;
        std::string e = make(depth - 1, &inner, s);
        *value = inner;
        *s = inner;
        return "({ #'=, 's, " + e + " })";
      }
      case 4:
      case 5: {  // #'? or #'?! with an else value
        bool negated = kind == 5;
        value_pair c, a, b;
        value_pair s_after_c = *s;
        std::string ct = make(depth - 1, &c, &s_after_c);
        value_pair s_a = s_after_c, s_b = s_after_c;
        std::string at = make(depth - 1, &a, &s_a);
        std::string bt = make(depth - 1, &b, &s_b);
        for (int x = 0; x < 2; x++) {
          bool take_a = (c.v[x] != 0) != negated;
          value->v[x] = take_a ? a.v[x] : b.v[x];
          s->v[x] = take_a ? s_a.v[x] : s_b.v[x];
        }
        return std::string("({ #'") + (negated ? "?!" : "?") + ",\n" + ct + ",\n" + at + ",\n" + bt + " })";
      }
      case 6:
      case 7: {  // #'&& or #'||
        bool is_and = kind == 6;
        value_pair a, b;
        value_pair s_a = *s;
        std::string at = make(depth - 1, &a, &s_a);
        value_pair s_b = s_a;
        std::string bt = make(depth - 1, &b, &s_b);
        for (int x = 0; x < 2; x++) {
          bool stop = is_and ? a.v[x] == 0 : a.v[x] != 0;
          value->v[x] = stop ? a.v[x] : b.v[x];
          s->v[x] = stop ? s_a.v[x] : s_b.v[x];
        }
        return std::string("({ #'") + (is_and ? "&&" : "||") + ",\n" + at + ",\n" + bt + " })";
      }
      default: {  // #', : the first in void context, then the second
        value_pair a, b;
        std::string at = make(depth - 1, &a, s);
        std::string bt = make(depth - 1, &b, s);
        *value = b;
        return "({ #',,\n" + at + ",\n" + bt + " })";
      }
    }
  }
};

TEST(LambdaCompiler, RandomNestingsBranchRight) {
  form_tree tree{12345};
  for (int round = 0; round < 150; round++) {
    form_tree::value_pair value, s{{0, 0}};
    std::string body = tree.make(4, &value, &s);
    SCOPED_TRACE(body);
    std::string lambda = "lambda(({ 'x }), ({ #',, ({ #'=, 's, 0 }), ({ #'=, 'p, 0 }), ({ #'({, " + body + ", 's }) }))";
    vesk_test::snippet sn("closure_test/random",
                          "pad(k, n) { mixed b; int i; b = ({ #', }); for (i = 0; i < k; i++)\n"
                          "  b += ({ ({ #'+=, 'p, 1 }) }); return b + ({ n }); }\n"
                          "f() { return " + lambda + "; }\n"
                          "run(x) { return funcall(f(), x); }\n");
    ASSERT_NE(sn.ob, nullptr) << sn.errors;
    svalue closure = call_for_value(sn.ob, "f");
    ASSERT_EQ(closure.type, T_CLOSURE);
    EXPECT_EQ(branch_landing_fault(closure_code_record(&closure)), "");
    release_value(&closure);
    for (int x = 0; x < 2; x++) {
      std::string want = "({ " + std::to_string(value.v[x]) + ", " + std::to_string(s.v[x]) + " })";
      EXPECT_EQ(sn.call("run", {number_value(x)}), want) << "x = " << x;
    }
    forget_apply_result();
  }
}

// An error inside lambda code that nothing catches: the stack trace and
// the line lookup see code that belongs to no program's line table.
TEST(LambdaCompiler, UncaughtErrorsInsideLambdas) {
  vesk_test::snippet s("closure_test/uncaught",
                       "boom() { return funcall(lambda(0, ({ #'/, 1, ({ #'-, 1, 1 }) }))); }\n"
                       "deep() { return funcall(lambda(0, ({ #'funcall, lambda(0, ({ #'boom })) }))); }\n"
                       "operator() { return funcall(#'+, 1); }\n");
  ASSERT_NE(s.ob, nullptr) << s.errors;
  EXPECT_EQ(s.call("boom"), "error: Division by zero");
  EXPECT_EQ(s.call("deep"), "error: Division by zero");
  EXPECT_EQ(s.call("operator"), "error: Too few arguments to +");
  forget_apply_result();
}

TEST(LambdaCompiler, ThreeHundredConstants) {
  closure_maker m("strings() { mixed a; int i; a = ({ #'({ }); for (i = 0; i < 300; i++) a += ({ \"s\" + i }); "
                  "return a; }\n"
                  "run(c) { return funcall(c); }",
                  "lambda(0, strings())");
  ASSERT_EQ(m.closure.type, T_CLOSURE) << m.error;
  lambda* l = closure_code_record(&m.closure);
  // Slot 255 is the reserved dummy: 300 constants take 301 slots.
  EXPECT_EQ(l->constant_count, 301u);
  EXPECT_EQ(l->num_values, 255u);
  EXPECT_EQ(lambda_constant(l, 255)->type, T_NUMBER);
  strings lines = m.listing();
  ASSERT_EQ(lines.size(), 302u);
  EXPECT_EQ(lines[0], "lambda_cconstant 0");
  EXPECT_EQ(lines[254], "lambda_cconstant 254");
  EXPECT_EQ(lines[255], "lambda_constant 256");
  EXPECT_EQ(lines[299], "lambda_constant 300");
  EXPECT_EQ(lines[300], "aggregate 300");
  std::string got = m.s.call("run", {m.closure});
  EXPECT_NE(got.find("\"s254\", \"s255\", \"s256\""), std::string::npos) << got.substr(0, 100);
  EXPECT_NE(got.find("\"s299\" })"), std::string::npos);
}


// ---- Closures in a world of real objects ----------------------------------------
// A scratch mudlib with a master that records what it is asked and answers
// privilege questions as told, objects loaded and destructed by the object
// layer, replace_program carried out as the backend does, and call outs.

const char* kClosureMaster = R"(
int answer;
mixed *asked;
mixed *errors;
string simul;
void set_answer(int n) { answer = n; asked = ({ }); }
mixed query_asked() { return asked; }
mixed query_errors() { mixed e; e = errors; errors = ({ }); return e; }
void set_simul(string s) { simul = s; }
mixed get_simul_efun() { return simul; }
int privilege_violation(string what, mixed who, mixed arg) {
  if (!asked) asked = ({ });
  asked += ({ ({ what, who, arg }) });
  return answer;
}
string creator_file(string file) { return "joe"; }
int prepare_destruct(object ob) { return 0; }
mixed dangling_lfun_closure() { return "dangling"; }
void runtime_error(string message, mixed program, mixed ob, mixed line) {
  if (!errors) errors = ({ });
  errors += ({ message });
}
)";

object* world_master = nullptr;

svalue* apply_world_master(const char* name, int num_args) {
  if (!world_master || is_destructed(world_master)) {
    pop_values(num_args);
    return nullptr;
  }
  return driver_apply(name, world_master, num_args);
}

class ClosureWorld : public ::testing::Test {
 protected:
  fs::path mudlib;
  program* (*saved_inherited)(const char*) = nullptr;
  call_hooks_table saved_call_hooks{};
  error_hooks_table saved_error_hooks{};
  object_hooks_table saved_object_hooks{};
  backend_hooks_table saved_backend_hooks{};
  object* (*saved_array_find)(const char*) = nullptr;
  object* (*saved_array_load)(const char*) = nullptr;

  void SetUp() override {
    vesk_test::init_environment();
    saved_inherited = find_inherited_program;
    saved_call_hooks = call_hooks;
    saved_error_hooks = error_hooks;
    saved_object_hooks = object_hooks;
    saved_backend_hooks = backend_hooks;
    saved_array_find = array_find_loaded_object;
    saved_array_load = array_find_or_load_object;
    char pattern[] = "/tmp/closure_world_XXXXXX";
    mudlib = mkdtemp(pattern);
    ASSERT_TRUE(open_mudlib_directory(mudlib.c_str()));
    init_object_name_table();
    install_object_layer();
    register_driver_efuns();
    void (*adjust)(object*, program*, int32_t, int32_t) = saved_object_hooks.adjust_replaced_closures;
    object_hooks = {};
    object_hooks.adjust_replaced_closures = adjust;
    install_simul_efun();
    world_master = nullptr;
    error_hooks.apply_master = apply_world_master;
    error_hooks.master_object = [] { return world_master; };
    object_hooks.master_object = [] { return world_master; };
    object_hooks.apply_master = apply_world_master;
    call_hooks.master_object = [] { return world_master; };
    write("obj/master.c", kClosureMaster);
    ASSERT_EQ(load("obj/master", &world_master), "obj/master");
    answer(1);
  }

  void TearDown() override {
    world_master = nullptr;
    forget_apply_result();
    while (obj_list) forced_destruct(obj_list);
    remove_stale_call_outs();
    run_pending_replacements();
    release_destructed_objects();
    error_hooks.apply_master = nullptr;
    get_simul_efun(false, nullptr);
    close_mudlib_directory();
    fs::remove_all(mudlib);
    find_inherited_program = saved_inherited;
    call_hooks = saved_call_hooks;
    error_hooks = saved_error_hooks;
    object_hooks = saved_object_hooks;
    backend_hooks = saved_backend_hooks;
    array_find_loaded_object = saved_array_find;
    array_find_or_load_object = saved_array_load;
    simul_efun_signature_of = nullptr;
    simul_efun_object_name = nullptr;
  }

  void write(const std::string& name, const std::string& text) {
    fs::path p = mudlib / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }

  std::string load(const std::string& name, object** out = nullptr) {
    object* ob = nullptr;
    reset_eval_cost();
    if (!run_with_recovery([&] { ob = load_blueprint(name.c_str(), false, max_inherit_depth); })) {
      std::string text = std::string("error: ") + runtime_error_message;
      if (text.back() == '\n') text.pop_back();
      return text;
    }
    if (out) *out = ob;
    return ob ? ob->name : "none";
  }

  object* loaded(const std::string& name, const std::string& source) {
    write(name + ".c", source);
    object* ob = nullptr;
    std::string got = load(name, &ob);
    EXPECT_EQ(got, name);
    return ob;
  }

  std::string call(object* ob, const char* fn, const std::vector<svalue>& args = {}) {
    std::string text = vesk_test::call(ob, fn, args);
    forget_apply_result();
    return text;
  }

  void answer(int n) { call(world_master, "set_answer", {number_value(n)}); }
  std::string asked() { return call(world_master, "query_asked"); }
  std::string errors() { return call(world_master, "query_errors"); }

  // The backend's step at the top of an iteration.
  void process_pending_removals() {
    reset_eval_cost();
    run_pending_replacements();
    release_destructed_objects();
  }
};

// A holder keeps a closure that another object made, and calls it later.
const char* kHolder = R"(
mixed kept;
void take(string file, string fn) { kept = call_other(file, fn); }
mixed keep(mixed c) { kept = c; return c; }
mixed run() { return catch(funcall(kept)); }
mixed run_value() { return funcall(kept); }
void gone(string file) { destruct(find_object(file)); }
)";

TEST_F(ClosureWorld, ClosuresOfADestructedObjectReportIt) {
  const char* target =
      "int var;\n"
      "int visible() { return 1; }\n"
      "mixed efun_closure() { return #'this_object; }\n"
      "mixed operator_closure() { return #'+; }\n"
      "mixed function_closure() { return #'visible; }\n"
      "mixed variable_closure() { return #'var; }\n"
      "mixed lambda_closure() { return lambda(0, 1); }\n"
      "mixed bound_lambda() { return bind_lambda(unbound_lambda(0, 1)); }\n"
      "mixed by_symbol_function() { return symbol_function(\"visible\", this_object()); }\n";
  object* holder = loaded("holder", kHolder);
  for (const char* maker : {"efun_closure", "operator_closure", "function_closure", "variable_closure",
                            "lambda_closure", "bound_lambda", "by_symbol_function"}) {
    SCOPED_TRACE(maker);
    loaded("target", target);
    call(holder, "take", {vesk_test::borrowed("target"), vesk_test::borrowed(maker)});
    EXPECT_EQ(call(holder, "run"), std::string(maker) == "operator_closure" ? "\"*Too few arguments to +\\n\"" : "0");
    call(holder, "gone", {vesk_test::borrowed("target")});
    EXPECT_EQ(call(holder, "run"), "\"*Object the closure was bound to has been destructed\\n\"");
    // The closure holds the object until it is dropped.
    call(holder, "keep", {number_value(0)});
    process_pending_removals();
  }
}

// Each bound object holds one reference per closure bound to it, and
// dropping the closures gives every reference back.
TEST_F(ClosureWorld, ClosuresCountTheirObject) {
  object* target = loaded("target",
                          "int var;\n"
                          "int f() { return 1; }\n"
                          "mixed all() { return ({ #'this_object, #'+, #'f, #'var, lambda(0, ({ #'f })),\n"
                          "  bind_lambda(unbound_lambda(0, 1)), symbol_function(\"f\", this_object()) }); }\n");
  object* holder = loaded("holder", kHolder);
  uint32_t before = target->ref;
  call(holder, "take", {vesk_test::borrowed("target"), vesk_test::borrowed("all")});
  EXPECT_EQ(target->ref, before + 7);
  call(holder, "keep", {number_value(0)});
  EXPECT_EQ(target->ref, before);
  // Re-binding moves the reference.
  object* other = loaded("other", "int g() { return 2; }\n");
  uint32_t other_before = other->ref;
  object* binder = loaded("binder",
                          "mixed kept;\n"
                          "void bind(object o) { kept = bind_lambda(unbound_lambda(0, 1), o); kept = bind_lambda(kept, this_object()); }\n"
                          "void drop() { kept = 0; }\n");
  svalue o = number_value(0);
  o.type = T_OBJECT;
  o.u.ob = other;
  uint32_t binder_before = binder->ref;
  call(binder, "bind", {o});
  answer(1);  // the master lets go of what it was asked about
  EXPECT_EQ(other->ref, other_before);
  EXPECT_EQ(binder->ref, binder_before + 1);
  call(binder, "drop");
  EXPECT_EQ(binder->ref, binder_before);
}

// What the loader does with closures already stored in a new object's
// variables: efun closures move to the new object, a preliminary closure
// is resolved against its program, other kinds stay.
TEST_F(ClosureWorld, RebindingToANewObject) {
  object* old_ob = loaded("old", "mixed me() { return #'this_object; }\nstring name() { return \"old\"; }\n"
                                 "mixed fn() { return #'name; }\n");
  object* fresh = loaded("fresh", "int v;\nint f() { return 5; }\nint g() { return 6; }\nvoid set(int x) { v = x; }\n");
  object* holder = loaded("holder", kHolder);
  auto run_kept = [&](svalue* closure) {
    call(holder, "keep", {*closure});
    return call(holder, "run_value");
  };
  svalue efun_closure = call_for_value(old_ob, "me");
  rebind_closure(&efun_closure, fresh);
  EXPECT_EQ(run_kept(&efun_closure), "OBJ(fresh)");
  release_value(&efun_closure);

  svalue function_closure = call_for_value(old_ob, "fn");
  rebind_closure(&function_closure, fresh);
  EXPECT_EQ(run_kept(&function_closure), "\"old\"");
  release_value(&function_closure);

  int g = lookup_function_name(fresh->prog, lookup_shared_string("g"));
  ASSERT_GE(g, 0);
  svalue unresolved;
  make_unresolved_closure(&unresolved, old_ob, uint16_t(g));
  EXPECT_EQ(run_kept(&unresolved), "error: Uncallable closure");
  rebind_closure(&unresolved, fresh);
  EXPECT_EQ(unresolved.x, CK_FUNCTION);
  EXPECT_EQ(run_kept(&unresolved), "6");
  release_value(&unresolved);

  svalue variable;
  make_unresolved_closure(&variable, old_ob, uint16_t(CLOSURE_CODE_VARIABLE + 0));
  rebind_closure(&variable, fresh);
  EXPECT_EQ(variable.x, CK_VARIABLE);
  call(fresh, "set", {number_value(8)});
  EXPECT_EQ(run_kept(&variable), "8");
  release_value(&variable);
  call(holder, "keep", {number_value(0)});
}

TEST_F(ClosureWorld, FuncallOfADestructedObjectGivesZero) {
  object* ob = loaded("doomed", "mixed f() { destruct(this_object()); return ({ funcall(#'strlen, \"abc\"), "
                                "apply(#'strlen, ({ \"ab\" })) }); }\n");
  EXPECT_EQ(call(ob, "f"), "({ 0, 0 })");
}

TEST_F(ClosureWorld, BindingToAnotherObjectAsksTheMaster) {
  object* other = loaded("other", "object me() { return this_object(); }\n");
  object* binder = loaded("binder",
                          "mixed to(object o) { return funcall(bind_lambda(#'this_object, o)); }\n"
                          "mixed lambda_to(object o) { return funcall(bind_lambda(unbound_lambda(0, ({ #'this_object })), o)); }\n"
                          "mixed own() { return funcall(bind_lambda(#'this_object, this_object())); }\n");
  svalue o = number_value(0);
  o.type = T_OBJECT;
  o.u.ob = other;
  answer(1);
  EXPECT_EQ(call(binder, "to", {o}), "OBJ(other)");
  EXPECT_EQ(asked(), "({ ({ \"bind_lambda\", OBJ(binder), OBJ(other) }) })");
  // A refusal leaves the closure as it was.
  answer(0);
  EXPECT_EQ(call(binder, "to", {o}), "OBJ(binder)");
  EXPECT_EQ(call(binder, "lambda_to", {o}), "error: Uncallable closure");
  // A negative answer is an error of its own.
  answer(-1);
  EXPECT_EQ(call(binder, "to", {o}), "error: privilege violation : bind_lambda");
  // Binding to the current object asks nobody.
  answer(0);
  EXPECT_EQ(call(binder, "own"), "OBJ(binder)");
  EXPECT_EQ(asked(), "({ })");
}

TEST_F(ClosureWorld, EfunPrefixAsksTheMasterAboutANomaskSimulEfun) {
  loaded("obj/simul", "nomask int strlen(mixed s) { return 99; }\nint doubled_by_simul(int x) { return x * 2; }\n");
  call(world_master, "set_simul", {vesk_test::borrowed("obj/simul")});
  reset_eval_cost();
  ASSERT_TRUE(run_with_recovery([] { get_simul_efun(false, nullptr); }));
  object* user = loaded("user",
                        "mixed by_name(string n) { return funcall(symbol_function(n), \"abc\"); }\n"
                        "mixed doubled_closure() { return funcall(symbol_function(\"doubled_by_simul\"), 4); }\n"
                        "mixed in_lambda() { return funcall(lambda(({ 'x }), ({ symbol_function(\"doubled_by_simul\"),\n"
                        "  ({ symbol_function(\"strlen\"), 'x }) })), \"abc\"); }\n");
  EXPECT_EQ(call(user, "doubled_closure"), "8");
  // A simul_efun closure in call position is compiled as a simul_efun call.
  EXPECT_EQ(call(user, "in_lambda"), "198");
  // Without the prefix the simul_efun answers; nobody is asked.
  answer(1);
  EXPECT_EQ(call(user, "by_name", {vesk_test::borrowed("strlen")}), "99");
  EXPECT_EQ(asked(), "({ })");
  struct privilege_case {
    int answer;
    const char* result;
  };
  const privilege_case cases[] = {
      {1, "3"},   // the master allows the efun
      {0, "99"},  // the guard holds: the simul_efun is called
      {-1, "error: Privilege violation: nomask simul_efun strlen"},
  };
  for (const privilege_case& c : cases) {
    SCOPED_TRACE(c.answer);
    answer(c.answer);
    EXPECT_EQ(call(user, "by_name", {vesk_test::borrowed("efun::strlen")}), c.result);
    EXPECT_EQ(asked(), "({ ({ \"nomask simul_efun\", \"user.c\", \"strlen\" }) })");
  }
  // A compiled efun:: call asks the same question for the file compiled.
  answer(0);
  object* compiled = loaded("compiled", "int f() { return efun::strlen(\"abc\"); }\n");
  EXPECT_EQ(asked(), "({ ({ \"nomask simul_efun\", \"compiled.c\", \"strlen\" }) })");
  EXPECT_EQ(call(compiled, "f"), "99");
  answer(1);
  object* allowed = loaded("allowed", "int f() { return efun::strlen(\"abc\"); }\n");
  EXPECT_EQ(call(allowed, "f"), "3");
  // So does a closure literal.
  const char* literal = "int f() { return funcall(#'efun::strlen, \"abc\"); }\n";
  answer(0);
  object* literal_refused = loaded("literal_refused", literal);
  EXPECT_EQ(asked(), "({ ({ \"nomask simul_efun\", \"literal_refused.c\", \"strlen\" }) })");
  EXPECT_EQ(call(literal_refused, "f"), "99");
  answer(1);
  object* literal_allowed = loaded("literal_allowed", literal);
  EXPECT_EQ(call(literal_allowed, "f"), "3");
  // A refusal is a compile error.
  answer(-1);
  write("refused.c", literal);
  EXPECT_EQ(load("refused").rfind("error: ", 0), 0u);
}

// The closures a room makes while its replace_program is pending follow
// the functions and variables into the inherited program.
TEST_F(ClosureWorld, ClosuresFollowReplaceProgram) {
  write("base.c",
        "int a, b;\n"
        "mixed fa() { return \"fa\"; }\n"
        "mixed fb() { return b; }\n");
  object* room = loaded("room",
                        "inherit \"base\";\n"
                        "int own;\n"
                        "mixed own_fn() { return \"own\"; }\n"
                        "void start() { b = 5; own = 7; replace_program(\"base\"); }\n"
                        "mixed make() { return ({ #'fa, #'fb, #'own_fn, #'b, #'own,\n"
                        "  lambda(0, ({ #'fa })), lambda(0, ({ #'+, ({ #'b }), 1 })),\n"
                        "  lambda(0, ({ #'own_fn })), lambda(0, ({ #'own })) }); }\n");
  object* holder = loaded("holder",
                          "mixed kept;\n"
                          "void take() { kept = \"room\"->make(); }\n"
                          "mixed run() { mixed r; int i; r = ({ }); for (i = 0; i < sizeof(kept); i++)\n"
                          "  r += ({ catch(funcall(kept[i])) || funcall(kept[i]) }); return r; }\n");
  call(room, "start");
  call(holder, "take");
  EXPECT_EQ(call(holder, "run"), "({ \"fa\", 5, \"own\", 5, 7, \"fa\", 6, \"own\", 7 })");
  process_pending_removals();
  EXPECT_EQ(room->prog->name, std::string("base.c"));
  // The function that went away is the master's dangling_lfun_closure; the
  // variable that went away is no longer valid; the lambdas that compile
  // to other code for the new program return 0 and are reported.
  EXPECT_EQ(call(holder, "run"),
            "({ \"fa\", 5, \"dangling\", 5, \"*Variable not inherited\\n\", \"fa\", 6, 0, 0 })");
  EXPECT_EQ(errors(),
            "({ \"Cannot adjust lambda closure after replace_program()\\n\", \"Variable not inherited\\n\" })");
}

TEST_F(ClosureWorld, BoundClosuresForbidReplaceProgram) {
  write("base.c", "int x;\n");
  object* room = loaded("room",
                        "inherit \"base\";\n"
                        "mixed keep;\n"
                        "mixed f() { return 1; }\n"
                        "mixed make() { keep = #'f; return catch(replace_program(\"base\")); }\n"
                        "mixed plain() { return catch(replace_program(\"base\")); }\n");
  object* efun_only = loaded("efun_only",
                             "inherit \"base\";\n"
                             "mixed keep;\n"
                             "mixed make() { keep = #'strlen; return catch(replace_program(\"base\")); }\n");
  EXPECT_EQ(call(room, "make"), "\"*Cannot shedule replace_program after binding lambda closures\\n\"");
  // An efun closure does not depend on the program.
  EXPECT_EQ(call(efun_only, "make"), "0");
  process_pending_removals();
  EXPECT_EQ(efun_only->prog->name, std::string("base.c"));
}

TEST_F(ClosureWorld, CallOutsTakeClosures) {
  object* ob = loaded("timer",
                      "mixed *log;\n"
                      "void note(mixed x) { if (!log) log = ({ }); log += ({ x }); }\n"
                      "void start() {\n"
                      "  call_out(#'note, 1, \"function\");\n"
                      "  call_out(lambda(({ 'x }), ({ #'note, ({ #'+, 'x, 1 }) })), 1, 41);\n"
                      "  call_out(bind_lambda(#'note), 1, \"unchanged by bind_lambda\");\n"
                      "}\n"
                      "mixed info() { return map_array(call_out_info(), lambda(({ 'e }), ({ #'[, 'e, 0 }))); }\n"
                      "mixed query_log() { return log; }\n"
                      "mixed bad() { return catch(call_out(unbound_lambda(0, 1), 1)); }\n");
  driver_time = 1000;
  run_call_outs();  // the list starts from this clock
  call(ob, "start");
  EXPECT_EQ(call(ob, "bad"), "\"*Bad argument 1 to call_out()\\n\"");
  EXPECT_EQ(call(ob, "info"), "({ 0, 0, 0 })");
  driver_time += 2;
  run_call_outs();
  forget_apply_result();
  // Due in the same second, the newest runs first.
  EXPECT_EQ(call(ob, "query_log"), "({ \"unchanged by bind_lambda\", 42, \"function\" })");

  // A closure call out whose object was destructed fails alone (it runs
  // first, being the newer); the call out due after it still runs.
  object* victim = loaded("victim", "void hit() { }\nobject me() { return this_object(); }\n");
  object* caller = loaded("caller",
                          "void start(object v) {\n"
                          "  call_out(\"late\", 1);\n"
                          "  call_out(symbol_function(\"hit\", v), 1);\n"
                          "  destruct(v);\n"
                          "}\n"
                          "int ran;\n"
                          "void late() { ran++; }\n"
                          "int query_ran() { return ran; }\n");
  svalue v = number_value(0);
  v.type = T_OBJECT;
  v.u.ob = victim;
  call(caller, "start", {v});
  driver_time += 2;
  run_call_outs();
  forget_apply_result();
  EXPECT_EQ(call(caller, "query_ran"), "1");
}

}  // namespace
