// The compiler: instruction sequences of each construct, compared with the
// listing of the compiled function; the tables of inheriting programs; and
// every compile error with its line. Files are compiled from a scratch
// mudlib; inherited files are compiled first, as the object loader does.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "compiler/bytecode.h"
#include "compiler/compile_errors.h"
#include "compiler/instructions.h"
#include "compiler/compiler.h"
#include "compiler/disassemble.h"
#include "compiler/identifiers.h"
#include "compiler/lexer.h"
#include "compiler/program.h"
#include "driver/debug_log.h"
#include "lexer_test_helper.h"
#include "values/shared_string.h"

namespace {

using strings = std::vector<std::string>;

// The programs "loaded" so far, by object name, one reference each.
std::map<std::string, program*>* loaded_programs = nullptr;

// Answers the compiler's question whether an inherited program exists yet. Names are the keys
// compile() uses, without ".c". A null answer makes compile_program_file come back with
// missing_inherit set, which is what sends compile() off to build that file first. It reads
// loaded_programs without a check, so it may be called only while a test_mudlib is alive.
program* find_loaded(const char* name) {
  auto it = loaded_programs->find(name);
  return it == loaded_programs->end() ? nullptr : it->second;
}

// What one compile left behind. The program pointer is borrowed: the reference belongs to the
// mudlib's programs map, so prog must not be used after the test_mudlib is gone. The errors are
// copies and outlive later compiles.
struct compiled {
  program* prog = nullptr;
  strings errors;  // "line N: message"
};

strings error_lines() {
  strings out;
  for (size_t i = 0; i < recorded_compile_error_count(); i++) {
    const compile_error_record& e = recorded_compile_error(i);
    out.push_back("line " + std::to_string(e.line) + ": " + e.message);
  }
  return out;
}

// A scratch mudlib whose files are compiled like the object loader does:
// an inherit of a file not compiled yet compiles that file first.
struct test_mudlib {
  // Declared first, so it is destroyed last: the destructor body frees the programs while the
  // scratch directory still exists.
  lexer_test::scratch_mudlib dir;
  std::map<std::string, program*> programs;
  // The finder that was installed before, given back at the end: other
  // tests' environments outlive this one.
  decltype(find_inherited_program) saved_finder;

  // The member initialiser copies the old finder before the body replaces it. loaded_programs
  // points into this object, so a test_mudlib must stay where it was built, and two must not be
  // alive at once: the end of one clears the pointer the other needs. Tests that need several
  // create them one after another, in loop bodies or separate blocks.
  test_mudlib() : saved_finder(find_inherited_program) {
    loaded_programs = &programs;
    find_inherited_program = find_loaded;
  }
  ~test_mudlib() {
    // Gives back the one reference per entry that compile() took with reference_prog.
    for (auto& [name, prog] : programs) free_prog(prog, true);
    // The finder goes back before the pointer is cleared, so find_loaded is no longer installed by
    // the time its map is gone.
    find_inherited_program = saved_finder;
    loaded_programs = nullptr;
  }
  void write(const std::string& path, const std::string& text) { dir.write(path, text); }

  // Compiles name + ".c" and, when an inherited program is not there yet, compiles that one by
  // recursion and starts this file again from its beginning. A program enters the map only after
  // it compiled, and the recursion fills the same map, so the next pass finds the parent through
  // find_loaded. The depth argument counts the levels of inheritance and is left at its default by
  // the tests.
  compiled compile(const std::string& name, int depth = 0) {
    compiled out;
    // One pass reports at most one missing inherit. A file with "inherit a; inherit b;" and
    // neither loaded therefore takes three passes: the first stops for a, the second for b, the
    // third completes. Ten passes cover nine such parents.
    for (int attempt = 0; attempt < 10; attempt++) {
      std::string path = name + ".c";
      int fd = open_source_file(path.c_str());
      // The message has no "line N: " part because no compile took place; the test for a missing
      // inherited file expects exactly this text, handed up from the recursive call.
      if (fd < 0) {
        out.errors.push_back("cannot open " + path);
        return out;
      }
      compile_outcome r = compile_program_file(fd, name.c_str());
      close(fd);
      if (r.missing_inherit) {
        // The name is copied before the release, because the shared string may disappear with its
        // last reference while the recursive compile still needs the text.
        std::string missing(r.missing_inherit);
        release_shared_string(r.missing_inherit);
        // Stops files that inherit each other. If a inherits b and b inherits a, neither ever gets
        // into the map, so each compile would ask for the other without end; the call at depth 9
        // gives up instead.
        if (depth > 8) {
          out.errors.push_back("too deep");
          return out;
        }
        compiled parent = compile(missing, depth + 1);
        // The parent's errors replace those of this file, so a test sees the message that really
        // stopped the build, such as "cannot open missing_file.c" for a program that inherits it.
        if (!parent.prog) {
          out.errors = parent.errors;
          return out;
        }
        // Back to the top with a fresh descriptor: the file has been read partly and its
        // descriptor is closed, so the compile cannot be resumed where it stopped.
        continue;
      }
      // Taken on success too, so a test can check that a program was built without any message. It
      // has to happen before another file is compiled, since the records are not tied to one
      // compile.
      out.errors = error_lines();
      out.prog = r.result;
      if (r.result) {
        // The map's reference, matched by free_prog in the destructor. Without it the program
        // could be released while the test or an inheriting program's compile still looks at it.
        reference_prog(r.result, "test");
        programs[name] = r.result;
      }
      return out;
    }
    // Reached when ten passes each found a further missing parent. The result then has neither a
    // program nor an error.
    return out;
  }
};

// Finds the index of a function in prog, or -1. Shared strings are unique for their text, so a
// name that is not in the shared table cannot belong to any program, and the scan may compare
// pointers rather than characters.
int function_index(const program* prog, const char* name) {
  char* shared = lookup_shared_string(name);
  if (!shared) return -1;
  // The by-name lookup goes first because a program can hold several entries of one name, and this
  // gives the entry that calls by name reach. The scan below is for functions that are in the
  // table but not listed by name; it takes the lowest index.
  int index = lookup_function_name(prog, shared);
  if (index >= 0) return index;
  for (int i = 0; i < prog->func_count; i++)
    if (function_name(prog, i) == shared) return i;
  return -1;
}

// Cuts text at newlines. A newline at the very end adds no empty entry, so "a\nb\n" gives two
// lines, while an empty line in the middle is kept and empty text gives no lines at all.
strings split_lines(const std::string& text) {
  strings out;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    // A last line without a newline runs to the end of the text; at then becomes size + 1, which
    // ends the loop.
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

// The listing of function `name` in a file made of `source`.
strings listing_of(const std::string& source, const char* name = "f") {
  test_mudlib mudlib;
  mudlib.write("t.c", source);
  compiled c = mudlib.compile("t");
  // A failed compile is returned as a listing of one line, so the comparison in the caller fails
  // and prints the compile error. Callers that index into the result check its size first for the
  // same reason.
  if (!c.prog) return {"compile failed: " + (c.errors.empty() ? std::string("?") : c.errors[0])};
  int index = function_index(c.prog, name);
  if (index < 0) return {"no function"};
  // The listing is plain text made before the mudlib goes out of scope; the program it describes
  // is freed on return.
  return split_lines(disassemble_function_text(c.prog, index));
}

// One entry of listing stands for one instruction with its operands. Branch targets are written
// "+N" with the first instruction of the function at +2. In "a && b", local 0 is at +2, the &&
// branch at +4 and local 1 at +6, so "&& -> +8" jumps to the return.
struct code_case {
  const char* source;  // a file defining function f
  strings listing;
};

// Uses EXPECT rather than ASSERT, so one wrong listing does not hide the cases after it.
void check_code(const std::vector<code_case>& cases) {
  for (const code_case& c : cases) EXPECT_EQ(listing_of(c.source), c.listing) << "source: " << c.source;
}

// Shows how the size of a constant picks its instruction: 0 and 1 have their own, 200 fits the
// one-byte operand of clit, 256 needs number, and -5 uses nclit while -300 is number followed by
// negate. A closing return0 is emitted even after an explicit return. Arguments and locals share
// one numbering, arguments first, so in f(a) with a local b, a is 0 and b is 1.
TEST(CompilerCode, ConstantsAndVariables) {
  check_code({
      {"f() { return 0; }", {"return0", "return0"}},
      {"f() { return 1; }", {"const1", "return", "return0"}},
      {"f() { return 200; }", {"clit 200", "return", "return0"}},
      {"f() { return 256; }", {"number 256", "return", "return0"}},
      {"f() { return -5; }", {"nclit 5", "return", "return0"}},
      {"f() { return -300; }", {"number 300", "negate", "return", "return0"}},
      {"f() { return 1.5; }", {"float 1.5", "return", "return0"}},
      {"f() { return \"ab\"; }", {"cstring0 0 \"ab\"", "return", "return0"}},
      {"f() { return 'foo; }", {"cstring0 0 \"foo\"", "quote", "return", "return0"}},
      {"f() { return ''foo; }", {"symbol 0 \"foo\" quotes 2", "return", "return0"}},
      {"f() { return #'+; }", {"closure 0xf00e", "return", "return0"}},
      {"f() { return #'f; }", {"closure 0x0000", "return", "return0"}},
      {"int g; f() { return g; }", {"identifier 0", "return", "return0"}},
      {"f(a) { int b; return a + b; }", {"local 0", "local 1", "+", "return", "return0"}},
  });
}

TEST(CompilerCode, StringConstantsJoined) {
  check_code({
      {"f() { return \"a\" \"b\"; }", {"cstring0 0 \"ab\"", "return", "return0"}},
      {"f() { return \"a\"\n  \"b\" \"c\"; }", {"cstring0 0 \"abc\"", "return", "return0"}},
      {"f() { return \"a\" + \"b\"; }", {"cstring0 0 \"a\"", "cstring0 1 \"b\"", "+", "return", "return0"}},
      {"#pragma combine_strings\nf() { return \"a\" + \"b\"; }", {"cstring0 0 \"ab\"", "return", "return0"}},
      {"#pragma combine_strings\nf() { return \"a\" + \"b\" + \"c\"; }",
       {"cstring0 0 \"abc\"", "return", "return0"}},
      // Strings added for the expression go again; one used before stays.
      {"#pragma combine_strings\nf() { return \"a\" + (\"a\" + \"b\"); }",
       {"cstring0 0 \"aab\"", "return", "return0"}},
      {"#pragma combine_strings\nf() { write(\"a\"); return \"a\" + \"b\"; }",
       {"cstring0 0 \"a\"", "write", "cstring0 1 \"ab\"", "return", "return0"}},
      {"#pragma combine_strings\nf(x) { return x + \"a\" + \"b\"; }",
       {"local 0", "cstring0 0 \"a\"", "+", "cstring0 1 \"b\"", "+", "return", "return0"}},
      {"#pragma combine_strings\n#pragma no_combine_strings\nf() { return \"a\" + \"b\"; }",
       {"cstring0 0 \"a\"", "cstring0 1 \"b\"", "+", "return", "return0"}},
  });
}

// An unused value is avoided where a form without a result exists: void_assign for assign,
// (void)+= for +=, ++ for x++. The -= case has none and needs pop_value. Constant statements such
// as "0; 1;" leave no code. In a = b = 3 the inner assignment keeps the plain assign, because its
// value is still needed by the outer one.
TEST(CompilerCode, ExpressionStatementsDropTheirValue) {
  check_code({
      {"f() { int a; a = 0; }", {"const0", "push_local_variable_lvalue 0", "void_assign", "return0"}},
      {"f() { int a; a++; }", {"push_local_variable_lvalue 0", "++", "return0"}},
      {"f() { int a; ++a; }", {"push_local_variable_lvalue 0", "++", "return0"}},
      {"f() { int a; a--; --a; }",
       {"push_local_variable_lvalue 0", "--", "push_local_variable_lvalue 0", "--", "return0"}},
      {"f() { int a; a += 2; }", {"clit 2", "push_local_variable_lvalue 0", "(void)+=", "return0"}},
      {"f() { int a; a -= 2; }", {"clit 2", "push_local_variable_lvalue 0", "-=", "pop_value", "return0"}},
      {"f() { 0; 1; }", {"return0"}},
      {"f() { int a; a; }", {"local 0", "pop_value", "return0"}},
      {"f() { int a, b; a = b = 3; }",
       {"clit 3", "push_local_variable_lvalue 1", "assign", "push_local_variable_lvalue 0", "void_assign",
        "return0"}},
      {"f() { int a; a = 1, a = 2; }",
       {"const1", "push_local_variable_lvalue 0", "void_assign", "clit 2", "push_local_variable_lvalue 0",
        "void_assign", "return0"}},
      {"f() { write(\"x\"); }", {"cstring0 0 \"x\"", "write", "return0"}},
  });
}

// Both operands of a binary operator are pushed left to right, whereas an assignment evaluates its
// right side first and pushes the lvalue last. The return in each source keeps the result in use,
// so the forms that drop their value do not appear in the two loops.
TEST(CompilerCode, OperatorsAndAssignments) {
  // The listing prints each operator as it is written, apart from the binary minus, which is
  // "subtract"; the unary minus appears as "negate".
  const struct {
    const char* op;
    const char* instruction;
  } binary[] = {
      {"|", "|"},   {"^", "^"},   {"&", "&"},   {"==", "=="}, {"!=", "!="}, {"<", "<"},
      {"<=", "<="}, {">", ">"},   {">=", ">="}, {"<<", "<<"}, {">>", ">>"}, {"+", "+"},
      {"-", "subtract"}, {"*", "*"}, {"/", "/"}, {"%", "%"},
  };
  for (const auto& b : binary) {
    std::string source = std::string("f(a, b) { return a ") + b.op + " b; }";
    EXPECT_EQ(listing_of(source), (strings{"local 0", "local 1", b.instruction, "return", "return0"})) << source;
  }
  const char* assignments[] = {"+=", "-=", "*=", "/=", "%=", "&=", "|=", "^=", "<<=", ">>="};
  for (const char* op : assignments) {
    std::string source = std::string("f(a, b) { return a ") + op + " b; }";
    EXPECT_EQ(listing_of(source), (strings{"local 1", "push_local_variable_lvalue 0", op, "return", "return0"}))
        << source;
  }
  // In a ? b : c, local 0 is at +2, branch_when_zero at +4, local 1 at +6, the branch over the
  // other arm at +8, local 2 at +10 and the return at +12, which gives the two targets. Casting
  // the argument to string emits nothing and merely changes the type the compiler assumes, while
  // (int) and (float) of a string constant emit a conversion.
  check_code({
      {"f(a) { return !a; }", {"local 0", "!", "return", "return0"}},
      {"f(a) { return ~a; }", {"local 0", "~", "return", "return0"}},
      {"f(a) { return -a; }", {"local 0", "negate", "return", "return0"}},
      {"f(a) { return a++; }", {"push_local_variable_lvalue 0", "x++", "return", "return0"}},
      {"f(a) { return --a; }", {"push_local_variable_lvalue 0", "--x", "return", "return0"}},
      {"f(a) { return a = 5; }", {"clit 5", "push_local_variable_lvalue 0", "assign", "return", "return0"}},
      {"int g; f() { g = 5; }", {"clit 5", "push_identifier_lvalue 0", "void_assign", "return0"}},
      {"f(a, b) { return a && b; }", {"local 0", "&& -> +8", "local 1", "return", "return0"}},
      {"f(a, b) { return a || b; }", {"local 0", "|| -> +8", "local 1", "return", "return0"}},
      {"f(a, b, c) { return a ? b : c; }",
       {"local 0", "branch_when_zero -> +10", "local 1", "branch -> +12", "local 2", "return", "return0"}},
      {"f(a) { return (string)a; }", {"local 0", "return", "return0"}},
      {"f(a) { return ({string})a; }", {"local 0", "return", "return0"}},
      {"f() { return (int)\"5\"; }", {"cstring0 0 \"5\"", "to_int", "return", "return0"}},
      {"f() { return (float)\"5\"; }", {"cstring0 0 \"5\"", "to_float", "return", "return0"}},
  });
}

// A "<" before an index counts from the end and selects the r forms; in the range names the first
// letter stands for the lower bound and the second for the upper, so a[1..<2] is nr_range. For
// element assignments the order is value, index, then the variable's lvalue, although the variable
// is written before the index. In a[1][2] = 3 the inner a[1] is read as an ordinary value, and
// just the last index makes an lvalue.
TEST(CompilerCode, IndexingRangesAndTheirLvalues) {
  check_code({
      {"f(a, i) { return a[i]; }", {"local 0", "local 1", "index", "return", "return0"}},
      {"f(a, i) { return a[<i]; }", {"local 0", "local 1", "rindex", "return", "return0"}},
      {"f(m, k) { return m[k, 1]; }", {"local 0", "local 1", "const1", "map_index", "return", "return0"}},
      {"f(a) { return a[1..2]; }", {"local 0", "const1", "clit 2", "..", "return", "return0"}},
      {"f(a) { return a[1..<2]; }", {"local 0", "const1", "clit 2", "nr_range", "return", "return0"}},
      {"f(a) { return a[<1..2]; }", {"local 0", "const1", "clit 2", "rn_range", "return", "return0"}},
      {"f(a) { return a[<1..<2]; }", {"local 0", "const1", "clit 2", "rr_range", "return", "return0"}},
      {"f(a) { return a[2..]; }", {"local 0", "clit 2", "extract2", "return", "return0"}},
      {"f(a) { return a[<2..]; }", {"local 0", "nclit 2", "extract2", "return", "return0"}},
      {"f(a) { a[1] = 2; }",
       {"clit 2", "const1", "push_local_variable_lvalue 0", "index_lvalue", "void_assign", "return0"}},
      {"f(a) { a[<1] = 2; }",
       {"clit 2", "const1", "push_local_variable_lvalue 0", "rindex_lvalue", "void_assign", "return0"}},
      {"f(a) { a[1][2] = 3; }",
       {"clit 3", "local 0", "const1", "index", "clit 2", "push_indexed_lvalue", "void_assign", "return0"}},
      {"f(m) { m[1, 2] = 3; }",
       {"clit 3", "local 0", "const1", "clit 2", "push_indexed_map_lvalue", "void_assign", "return0"}},
      {"f(a) { a[1..2] = \"x\"; }",
       {"cstring0 0 \"x\"", "const1", "clit 2", "push_local_variable_lvalue 0", "range_lvalue", "void_assign",
        "return0"}},
      {"f(a) { a[1..<2] = \"x\"; }",
       {"cstring0 0 \"x\"", "const1", "clit 2", "push_local_variable_lvalue 0", "nr_range_lvalue", "void_assign",
        "return0"}},
      {"f(a) { a[2..] = \"x\"; }",
       {"cstring0 0 \"x\"", "clit 2", "push_local_variable_lvalue 0", "extract_lvalue", "void_assign", "return0"}},
      {"f(a) { a[1]++; }", {"const1", "push_local_variable_lvalue 0", "index_lvalue", "++", "return0"}},
  });
}

// Condition and increment are placed behind the body, and an entry branch jumps to the condition.
// For "while (a) a--;" the branch is at +2, the body at +4, local 0 at +7, and
// bbranch_when_non_zero goes back to +4. A "!" in the condition vanishes into the opposite branch.
// An empty for condition becomes const1. A continue inside a switch needs break_continue, since
// the switch has to be left as well.
TEST(CompilerCode, LoopsWithBreakAndContinue) {
  check_code({
      {"f(a) { while (a) a--; }",
       {"branch -> +7", "push_local_variable_lvalue 0", "--", "local 0", "bbranch_when_non_zero -> +4",
        "return0"}},
      {"f(a) { while (!a) a--; }",
       {"branch -> +7", "push_local_variable_lvalue 0", "--", "local 0", "bbranch_when_zero -> +4", "return0"}},
      {"f(a) { do a--; while (a); }",
       {"push_local_variable_lvalue 0", "--", "local 0", "bbranch_when_non_zero -> +2", "return0"}},
      {"f() { int i; for (i = 0; i < 5; i++) ; }",
       {"const0", "push_local_variable_lvalue 0", "void_assign", "branch -> +11", "push_local_variable_lvalue 0",
        "++", "local 0", "clit 5", "<", "bbranch_when_non_zero -> +8", "return0"}},
      {"f() { for (;;) break; }", {"branch -> +7", "lbranch -> +10", "const1", "bbranch_when_non_zero -> +4",
                                   "return0"}},
      {"f(a) { while (a) { if (a) continue; break; } }",
       {"branch -> +14", "local 0", "branch_when_zero -> +11", "lbranch -> +14", "lbranch -> +18", "local 0",
        "bbranch_when_non_zero -> +4", "return0"}},
      {"f(a) { while (a) switch (a) { case 1: continue; } }",
       {"branch -> +33", "local 0", "switch type 0xf0 default -> +21 end -> +33", "break_continue -> +33",
        "break", "case 1 -> +17", "local 0", "bbranch_when_non_zero -> +4", "return0"}},
  });
  // A loop body longer than 255 bytes: both branches take their long forms.
  std::string body;
  // Each assignment takes 8 bytes, so the body is 560 bytes long, more than a one-byte offset can
  // span.
  for (int i = 0; i < 70; i++) body += "a = 1000;";
  strings l = listing_of("f(a) { while (a) { " + body + " } }");
  // Guards the indexing below; a failed compile would come back as a single line.
  ASSERT_GE(l.size(), 3u);
  // A prefix test: rfind with position 0 can match at the start of the line alone. The target is
  // left out because it depends on the length of the body.
  EXPECT_EQ(l[0].rfind("lbranch -> +", 0), 0u) << l[0];
  // The last line is return0, so the back branch is the one before it. It goes to +5 rather than
  // +4 because the long entry branch at +2 takes three bytes.
  EXPECT_EQ(l[l.size() - 2], "lbranch_when_non_zero -> +5");
}

// As in loops, a "!" is absorbed by choosing the opposite branch. With an else, the jump over the
// else part is emitted even behind a return: const1 is at +6, return at +7, the unreachable branch
// at +8, and the else part starts at +10, where branch_when_zero leads.
TEST(CompilerCode, IfAndElse) {
  check_code({
      {"f(a) { if (a) a = 0; }",
       {"local 0", "branch_when_zero -> +10", "const0", "push_local_variable_lvalue 0", "void_assign", "return0"}},
      {"f(a) { if (!a) a = 0; }",
       {"local 0", "branch_when_non_zero -> +10", "const0", "push_local_variable_lvalue 0", "void_assign",
        "return0"}},
      {"f(a) { if (a) return 1; else return 2; }",
       {"local 0", "branch_when_zero -> +10", "const1", "return", "branch -> +13", "clit 2", "return",
        "return0"}},
  });
}

// The counts in the listing cover every argument: "sscanf 3" is the string, the format and one
// target. Targets of sscanf and parse_command are passed as lvalues without a "&" in the source,
// and an indexed one uses the protected form. m_caggregate gives the number of keys and then the
// values per key, so ([ 1: 2; 3, 4: 5; 6 ]) is "2 2", ([ 1, 2 ]) is "2 0" and the empty mapping "0
// 1". A trailing comma adds no element.
TEST(CompilerCode, CatchScanningAndLiterals) {
  check_code({
      {"f(a) { return catch(a); }", {"catch -> +8", "local 0", "end_catch", "return", "return0"}},
      {"f(s) { int a; return sscanf(s, \"%d\", a); }",
       {"local 0", "cstring0 0 \"%d\"", "push_local_variable_lvalue 1", "sscanf 3", "return", "return0"}},
      {"f(s, x) { return sscanf(s, \"%d\", x[1]); }",
       {"local 0", "cstring0 0 \"%d\"", "const1", "push_local_variable_lvalue 1", "protected_index_lvalue",
        "sscanf 3", "return", "return0"}},
      {"f(s, o) { int a; return parse_command(s, o, \"%s\", a); }",
       {"local 0", "local 1", "cstring0 0 \"%s\"", "push_local_variable_lvalue 2", "parse_command 4", "return",
        "return0"}},
      {"f() { return ({ 1, 2, }); }", {"const1", "clit 2", "aggregate 2", "return", "return0"}},
      {"f() { return '({ 1 }); }", {"const1", "aggregate 1", "quote", "return", "return0"}},
      {"f() { return ([ 1: 2; 3, 4: 5; 6 ]); }",
       {"const1", "clit 2", "clit 3", "clit 4", "clit 5", "clit 6", "m_caggregate 2 2", "return", "return0"}},
      {"f() { return ([ 1, 2 ]); }", {"const1", "clit 2", "m_caggregate 2 0", "return", "return0"}},
      {"f() { return ([ ]); }", {"m_caggregate 0 1", "return", "return0"}},
  });
}

// Calls of the file's own functions carry the function index and the number of arguments. Among
// efuns, those with a fixed argument count are listed without one, while call_other and funcall
// carry it; call_other counts the object and the function name too, hence 3 for o->query(1).
// Omitted arguments are settled at compile time: all_inventory() gets this_object pushed,
// previous_object() becomes previous_object0, and extract with two arguments becomes extract2.
TEST(CompilerCode, CallsOfEveryKind) {
  check_code({
      {"g(a) {} f() { return g(1); }", {"const1", "call_function_by_address 0 1", "return", "return0"}},
      {"f() { return this_object(); }", {"this_object", "return", "return0"}},
      {"f(o) { return environment(o); }", {"local 0", "environment 1", "return", "return0"}},
      {"f() { return all_inventory(); }", {"this_object", "all_inventory", "return", "return0"}},
      {"f(s) { return extract(s, 1); }", {"local 0", "const1", "extract2", "return", "return0"}},
      {"f() { return previous_object(); }", {"previous_object0", "return", "return0"}},
      {"f(m) { return m_sizeof(m); }", {"local 0", "sizeof", "return", "return0"}},
      {"f(o) { return o->query(1); }",
       {"local 0", "cstring0 0 \"query\"", "const1", "call_other 3", "return", "return0"}},
      {"f(a) { return funcall(a, &a); }",
       {"local 0", "push_local_variable_lvalue 0", "funcall 2", "return", "return0"}},
      {"f(a) { return funcall(a, &(a[1])); }",
       {"local 0", "const1", "push_local_variable_lvalue 0", "protected_index_lvalue", "funcall 2", "return",
        "return0"}},
  });
}

// The table stands behind the code of the cases. Here local 0 is at +2, the switch at +4 and the
// first body at +15. Without a default label the default target is the closing break, such as +17
// after const1 and return. Neighbouring labels with one target are merged: 1, 2 and 3 are listed
// like a range written 1..3, as a "case 1 .." line and a "case 3" line that holds the target.
TEST(CompilerCode, SwitchTables) {
  check_code({
      {"f(a) { switch (a) { case 1: case 2: case 3: return 1; } }",
       {"local 0", "switch type 0xf1 default -> +17 end -> +40", "const1", "return", "break", "case 1 ..",
        "case 3 -> +15", "return0"}},
      {"f(a) { switch (a) { case 1: return 1; case 3: return 3; } }",
       {"local 0", "switch type 0xf1 default -> +20 end -> +43", "const1", "return", "clit 3", "return",
        "break", "case 1 -> +15", "case 3 -> +17", "return0"}},
      {"f(a) { switch (a) { case 1..5: return 1; default: return 2; } }",
       {"local 0", "switch type 0xf1 default -> +17 end -> +43", "const1", "return", "clit 2", "return",
        "break", "case 1 ..", "case 5 -> +15", "return0"}},
  });
  strings five = listing_of(
      "f(a) { switch (a) { case 1: return 1; case 3: return 1; case 5: return 1; case 7: return 1; "
      "case 9: return 1; } }");
  ASSERT_GE(five.size(), 2u);
  // The type byte changes with the number of table entries: the two-entry tables above have 0xf1,
  // five entries have 0xf2. Offsets are left out of the comparison.
  EXPECT_EQ(five[1].rfind("switch type 0xf2 ", 0), 0u) << five[1];
  strings str = listing_of(
      "f(a) { switch (a) { case \"a\": case \"b\": case \"c\": case \"d\": case 0: return 1; } }");
  ASSERT_GE(str.size(), 2u);
  EXPECT_EQ(str[1].rfind("switch type 0x2f ", 0), 0u) << str[1];
  // Entry 5 is the first line of the table, after local 0, switch, const1, return and break. The
  // label 0 stands there although it is written last, and it is the one number accepted here among
  // string labels.
  EXPECT_EQ(str[5], "case 0 -> +15");
}

// Case labels are folded at compile time with 32-bit wrap-around; string
// labels are joined from adjacent literals and "+".
TEST(CompilerCode, CaseLabelsFoldWithWrapAround) {
  // The key is the label's value as the listing prints it. Sums and products wrap, so 2147483647 +
  // 2 gives -2147483647. The lowest number divided by -1 has no 32-bit result and is expected to
  // wrap to itself, with remainder 0. Shift counts of 32 and more give 0, or -1 when a negative
  // number is shifted right. Division rounds toward zero, as -7 / 2 = -3 with remainder -1 shows.
  // Precedence is covered too: (6 & 3) | 8 ^ 1 is 2 | 9 = 11.
  const struct {
    const char* label;
    const char* key;
  } cases[] = {
      {"2147483648", "-2147483648"},
      {"-2147483647 - 1", "-2147483648"},
      {"(-2147483647 - 1) / -1", "-2147483648"},
      {"(-2147483647 - 1) % -1", "0"},
      {"-(-2147483647 - 1)", "-2147483648"},
      {"2147483647 + 2", "-2147483647"},
      {"0x7fffffff * 2", "-2"},
      {"-2147483647 - 3", "2147483646"},
      {"1 << 31", "-2147483648"},
      {"1 << 40", "0"},
      {"1 << 32", "0"},
      {"-8 >> 40", "-1"},
      {"8 >> 40", "0"},
      {"-8 >> 1", "-4"},
      {"-7 / 2", "-3"},
      {"-7 % 2", "-1"},
      {"1 + 2 * 3", "7"},
      {"10 - 3 - 2", "5"},
      {"(6 & 3) | 8 ^ 1", "11"},
      {"~5", "-6"},
      {"!0", "1"},
      {"!7", "0"},
      {"3 == 3", "1"},
      {"2 != 2", "0"},
      {"1 < 2", "1"},
      {"2 <= 1", "0"},
      {"3 > 2", "1"},
      {"2 >= 3", "0"},
      {"'a'", "97"},
      {"\"a\" \"b\"", "\"ab\""},
      {"\"a\" + \"b\" + \"c\"", "\"abc\""},
      {"(\"a\" \"b\") + \"c\"", "\"abc\""},
  };
  for (const auto& c : cases) {
    std::string source = std::string("f(a) { switch (a) { case ") + c.label + ": return 1; } }";
    strings l = listing_of(source);
    // The seven lines are local 0, switch, const1, return, break, the one table entry and return0.
    // A label that fails to compile gives a shorter listing whose first line, printed here, is the
    // error.
    ASSERT_EQ(l.size(), 7u) << source << ": " << l[0];
    EXPECT_EQ(l[5], std::string("case ") + c.key + " -> +15") << source;
  }
}

// ---- Inheritance ------------------------------------------------------------

std::string variable_names(const program* p) {
  // Joins the names in table order, separated by single spaces. The position in the result is
  // therefore the variable's index, which makes the order of inherited and own variables checkable
  // with one string.
  std::string out;
  for (int i = 0; i < p->var_count; i++) {
    if (i) out += ' ';
    out += p->var_table[i].name;
  }
  return out;
}

// An override takes over the index of the inherited function, so t has three functions rather than
// four: query at 0, create at 1 and f at 2. Code inherited from base keeps calling index 0 and
// thereby gets the new body.
TEST(CompilerInherit, FunctionsRedirectsAndExplicitCalls) {
  test_mudlib m;
  m.write("base.c", "int x;\nint query() { return x; }\nvoid create() { query(); }\n");
  m.write("t.c", "inherit \"base\";\nint query() { return 2; }\nf() { return base::query() + ::query(); }\n");
  compiled c = m.compile("t");
  ASSERT_NE(c.prog, nullptr) << (c.errors.empty() ? "" : c.errors[0]);
  const program* p = c.prog;
  // base's two functions are copied first; query is overridden in place.
  ASSERT_EQ(p->func_count, 3);
  EXPECT_FALSE(is_inherited_word(p->func_words[0]));  // query, the new body
  EXPECT_TRUE(is_inherited_word(p->func_words[1]));   // create, from base
  EXPECT_EQ(word_inherit_index(p->func_words[1]), 0u);
  EXPECT_EQ(p->inherit_count, 1);
  // The functions of base start at index 0 of t, so a function index inside base is also its index
  // in t.
  EXPECT_EQ(p->inherit_table[0].func_base, 0);
  EXPECT_EQ(variable_names(p), "x");
  // Both spellings give the same instruction. They must not become call_function_by_address 0,
  // which would reach the overriding query of t instead of the one in base.
  EXPECT_EQ(split_lines(disassemble_function_text(p, function_index(p, "f"))),
            (strings{"call_explicit_inherited 0 0 0", "call_explicit_inherited 0 0 0", "+", "return", "return0"}));
  // Inherited code calling query reaches the new body through the same index.
  EXPECT_EQ(resolve_function(p, 0).prog, p);
}

// The virtual keyword stands in a.c and b.c, not in t.c: t inherits both plainly, and the two
// copies of v are still merged because each was inherited virtually further down.
TEST(CompilerInherit, VirtualInheritsShareOneVariableBlock) {
  test_mudlib m;
  m.write("v.c", "int shared;\n");
  m.write("a.c", "virtual inherit \"v\";\nint a;\n");
  m.write("b.c", "virtual inherit \"v\";\nint b;\n");
  m.write("t.c", "inherit \"a\";\ninherit \"b\";\nint own;\n");
  // This one call compiles four files: t stops for a, a stops for v, and later t stops for b,
  // which finds v already loaded.
  compiled c = m.compile("t");
  ASSERT_NE(c.prog, nullptr) << (c.errors.empty() ? "" : c.errors[0]);
  EXPECT_EQ(variable_names(c.prog), "shared a b own");
  // v twice (through a and b), a, b: both entries for v use the same variable.
  ASSERT_EQ(c.prog->inherit_count, 4);
  // Entries 0 and 2 are v as it came in through a and through b. Equal variable bases mean that
  // code from either side works on the same "shared".
  EXPECT_EQ(c.prog->inherit_table[0].var_base, 0);
  EXPECT_EQ(c.prog->inherit_table[2].var_base, 0);

  // The counterpart with plain inherits: the same shape of program now gets two separate copies of
  // the variable.
  m.write("n1.c", "inherit \"v\";\n");
  m.write("n2.c", "inherit \"v\";\n");
  m.write("u.c", "inherit \"n1\";\ninherit \"n2\";\n");
  compiled u = m.compile("u");
  ASSERT_NE(u.prog, nullptr);
  EXPECT_EQ(variable_names(u.prog), "shared shared");
}

// Variable initialisers are collected in a function named __INIT. The one of t first calls the
// inherited __INIT and drops its result, then sets y, so base's variables have their values before
// t's own initialisers run. y is variable 1 because x from base occupies 0.
TEST(CompilerInherit, InitialisersRunInheritedOnesFirst) {
  test_mudlib m;
  m.write("base.c", "int x = 3;\n");
  m.write("t.c", "inherit \"base\";\nint y = 4;\n");
  compiled c = m.compile("t");
  ASSERT_NE(c.prog, nullptr) << (c.errors.empty() ? "" : c.errors[0]);
  char* init = lookup_shared_string("__INIT");
  ASSERT_NE(init, nullptr);
  int index = lookup_function_name(c.prog, init);
  ASSERT_GE(index, 0);
  // t must have an __INIT body of its own. With the inherited one in this place, x would be set
  // but y would not.
  EXPECT_FALSE(is_inherited_word(c.prog->func_words[index]));
  EXPECT_EQ(split_lines(disassemble_function_text(c.prog, index)),
            (strings{"call_explicit_inherited 0 0 0", "pop_value", "clit 4", "push_identifier_lvalue 1",
                     "void_assign", "const1", "return"}));
}

// Checks three ways in which a function is present in the table but reached differently: hidden by
// visibility, redirected from a prototype to an inherited body, and declared without ever being
// defined.
TEST(CompilerInherit, PrototypesVisibilityAndHeartBeat) {
  test_mudlib m;
  m.write("base.c", "void heart_beat() {}\nprivate int secret() { return 1; }\npublic int open() { return 1; }\n");
  m.write("t.c", "private inherit \"base\";\n");
  compiled c = m.compile("t");
  ASSERT_NE(c.prog, nullptr);
  // The heartbeat function is found even though the inherit is private; 0 is its index as the
  // first function of base.
  EXPECT_EQ(c.prog->heart_beat_func, 0);
  // secret stays hidden, heart_beat becomes private, open stays public.
  char* open_name = lookup_shared_string("open");
  char* secret_name = lookup_shared_string("secret");
  EXPECT_GE(lookup_function_name(c.prog, open_name), 0);
  EXPECT_LT(lookup_function_name(c.prog, secret_name), 0);

  m.write("p.c", "int g();\ninherit \"base\";\n");
  m.write("g.c", "int g() { return 1; }\n");
  m.write("q.c", "int g();\ninherit \"g\";\nf() { return g(); }\n");
  compiled q = m.compile("q");
  ASSERT_NE(q.prog, nullptr) << (q.errors.empty() ? "" : q.errors[0]);
  // Entry 0 was made by the prototype, before the inherit brought in the real g. It is turned into
  // a redirect, so calls compiled against either entry end in the same body.
  EXPECT_TRUE(is_redirect_word(q.prog->func_words[0]));

  m.write("u.c", "int undefined_one();\nf() { return 1; }\n");
  compiled u = m.compile("u");
  ASSERT_NE(u.prog, nullptr);
  // A prototype that never gets a body keeps its table entry, which resolves to a stub. The
  // program still compiles, but the function is not listed by name, as the next check shows.
  EXPECT_TRUE(is_undef_stub(resolved_start(resolve_function(u.prog, 0))));
  EXPECT_LT(lookup_function_name(u.prog, lookup_shared_string("undefined_one")), 0);
}

// A program that inherits one file twice (virtually, then plainly) holds
// the function twice: the second entry is a redirect to the first, and
// both are listed by name. A program inheriting that one after another
// definition of the name binds the name through the function, never
// through the redirect (which closed the redirects into a ring).
TEST(CompilerInherit, RedirectEntriesNeverTakeAName) {
  test_mudlib m;
  m.write("base.c", "int which() { return 1; }\n");
  m.write("twice.c", "virtual inherit \"base\";\nnomask inherit \"base\";\n");
  m.write("other.c", "int which() { return 2; }\n");
  m.write("t.c", "virtual inherit \"other\";\ninherit \"twice\";\n");
  compiled c = m.compile("t");
  ASSERT_NE(c.prog, nullptr) << (c.errors.empty() ? "" : c.errors[0]);
  // The recursive compile of t put "twice" into the map, so this finds the very program that t
  // inherited.
  const program* twice = m.programs["twice"];
  ASSERT_EQ(twice->func_count, 2);
  EXPECT_TRUE(is_redirect_word(twice->func_words[1]));
  // other's which keeps the name; both copies from twice lead to it.
  ASSERT_EQ(c.prog->func_count, 3);
  // resolve_function follows redirects to the program that holds the body. Entry 0 comes from
  // other, entries 1 and 2 from twice; a ring among the redirects would keep this from ever
  // arriving at a body.
  for (int i = 0; i < 3; i++) EXPECT_EQ(resolve_function(c.prog, i).prog, m.programs["other"]) << i;
  int by_name = lookup_function_name(c.prog, lookup_shared_string("which"));
  ASSERT_GE(by_name, 0);
  EXPECT_EQ(resolve_function(c.prog, by_name).prog, m.programs["other"]);
}

// ---- Compile errors -------------------------------------------------------------

struct error_case {
  const char* source;
  const char* error;             // the first error, "line N: message"
  const char* second = nullptr;  // the error right after it, when a message has two parts
};

// Each source is compiled alone as t.c in a new mudlib, so no case can affect the next. Most type
// checks need a function with a declared return type, which is why those cases start with "int
// f()" rather than "f()"; argument counts of efuns and illegal casts are reported for untyped
// functions as well.
TEST(CompilerErrors, EveryMessageWithItsLine) {
  const error_case cases[] = {
      {"f() { int x;\n  x = ;\n}\n", "line 2: syntax error"},
      {"int x;;\n", "line 1: Extra ';'. Ignored."},
      {"f() {}\ninherit \"v\";\n", "line 2: illegal to inherit after defining functions\n"},
      {"int x = 1;\nvirtual inherit \"v\";\n", "line 2: illegal to inherit virtually after initializing variables\n"},
      {"static functions nomask wrong inherit \"v\";\n", "line 1: Unrecognized inheritance modifier qualifier"},
      {"#pragma strict_types\nf() {}\n", "line 2: \"#pragma strict_types\" requires type of function"},
      {"x;\n", "line 1: Missing type"},
      {"int f(a) { return 0; }\n", "line 1: Missing type for argument"},
      {"f(a, a) {}\n", "line 1: Illegal to redeclare local name"},
      {"f(a,b,c,d,e,f1,g,h,i,j,k,l,m,n,o,p,q,r,s,t,u) {}\n", "line 1: Too many local variables"},
      {"varargs int x;\n", "line 1: can't declare a variable as varargs"},
      {"int x += 1;\n", "line 1: Illegal initialization"},
      {"int x = \"s\";\n", "line 1: Type mismatch ( int vs string ) when initializing x"},
      {"nomask f() {}\nf() {}\n", "line 2: Illegal to redefine 'nomask' function \"f\""},
      {"f() {}\nf() {}\n", "line 2: Redeclaration of function f."},
      {"int g(int a);\nint g(int a, int b) { return 0; }\n", "line 2: Incorrect number of arguments."},
      {"f() { return y; }\n", "line 1: Variable y not declared !"},
      {"f() { break; }\n", "line 1: break statement outside loop"},
      {"f() { continue; }\n", "line 1: continue statement outside loop"},
      {"f() { case 1: ; }\n", "line 1: Case outside switch"},
      {"f() { default: ; }\n", "line 1: Default outside switch"},
      {"f(a) { switch (a) { case 1: case 1: ; } }\n", "line 1: Duplicate case in line 1 and 1"},
      {"f(a) { switch (a) {\ncase 1..5:\ncase 3: ; } }\n",
       "line 3: Discontinued case label list range, line 2 by line 3"},
      {"f(a) { switch (a) { case 1: ; case \"x\": ; } }\n", "line 1: Mixed case label list not allowed"},
      {"f(a) { switch (a) { default: ; default: ; } }\n", "line 1: Duplicate default"},
      {"f(a) { switch (a) { default: ; } }\n", "line 1: switch without case not supported"},
      {"f(a) { switch (a) { case 1/0: ; } }\n", "line 1: division by zero"},
      {"f(a) { switch (a) { case \"a\"..\"b\": ; } }\n", "line 1: String case labels not allowed as range bounds"},
      {"f() { 1 = 2; }\n", "line 1: Illegal LHS"},
      {"f(a) { a[0][1..2] = 0; }\n", "line 1: Need lvalue for range lvalue."},
      {"f() { return efun::no_such(); }\n", "line 1: Unknown efun: no_such"},
      {"f() { return nothing::g(); }\n", "line 1: function not defined by inheritance as specified"},
      {"f(o) { return o->a::b(); }\n", "line 1: inherited function may not be called by call_other"},
      {"f() { return this_object(1); }\n", "line 1: Too many arguments to this_object"},
      {"f() { return explode(\"a\"); }\n", "line 1: Too few arguments to explode"},
      {"int f() { return explode(1, \"a\"); }\n", "line 1: Bad argument 1 type to efun explode()"},
      // The short forms of extract check the arguments they are given.
      {"string f() { return extract(1, 1); }\n", "line 1: Bad argument 1 type to efun extract()"},
      {"string f() { return extract(\"s\", \"x\"); }\n", "line 1: Bad argument 2 type to efun extract()"},
      {"string f() { return extract(1); }\n", "line 1: Bad argument 1 type to efun extract()"},
      {"int f() { return g(); }\n", "line 1: Undefined function g"},
      {"int g(int a) { return a; }\nint f() { return g(\"s\"); }\n",
       "line 2: Bad type for argument 1 of g ( int vs string )"},
      {"int g(int a) { return a; }\nint f() { return g(); }\n", "line 2: Wrong number of arguments to g"},
      {"int f() { return; }\n", "line 1: Must return a value for a function declared: \"int \""},
      {"int f() { return \"s\"; }\n", "line 1: Return type not matching"},
      {"int f() { string s; s = 1; }\n", "line 1: Bad assignment. Rhs: \"int \""},
      {"int f() { return ({string})1; }\n", "line 1: Casts are only legal for type mixed, or when unknown"},
      {"f() { return (mapping)\"s\"; }\n", "line 1: Illegal cast"},
      {"f() { mapping m; return (mapping)m; }\n", "line 1: Illegal cast"},
      {"f() { return ([ 1: 2, 3 ]); }\n", "line 1: Inconsistent number of values in mapping literal"},
      {"int f() { return 1 - \"s\"; }\n", "line 1: Arguments to '-' don't match"},
      {"int f() { return ~\"s\"; }\n", "line 1: Bad argument to ~"},
      {"int f() { return -\"s\"; }\n", "line 1: Bad argument to unary '-'"},
      {"int f() { string s; return s[\"x\"]; }\n", "line 1: Bad type of index: \"string \""},
      {"int f() { object o; return o[1]; }\n", "line 1: Bad type to indexed value: \"object \""},
      {"inherit \"missing_file\";\n", "cannot open missing_file.c"},
      // Operators in checked functions, each operand side.
      {"int f() { return \"s\" & 1; }\n", "line 1: Bad argument 1 to &"},
      {"int f() { return 1 & \"s\"; }\n", "line 1: Bad argument 2 to &"},
      {"int f() { int *a; return a & 1; }\n", "line 1: Bad argument 2 to &"},
      {"int f() { int *a; return \"s\" & a; }\n", "line 1: Bad argument 1 to &"},
      {"mixed *f() { int *a; string *b; return a & b; }\n",
       "line 1: Incompatible types for arguments to & ( int * vs string * )"},
      {"int f() { return \"s\" | 1; }\n", "line 1: Bad argument 1 to |"},
      {"int f() { return 1 | \"s\"; }\n", "line 1: Bad argument 2 to |"},
      {"int f() { return \"s\" ^ 1; }\n", "line 1: Bad argument 1 to ^"},
      {"int f() { return 1 ^ \"s\"; }\n", "line 1: Bad argument 2 to ^"},
      {"int f() { string s; return s == 1; }\n", "line 1: == always false because of different types: \"string \"",
       "line 1:                                compared to: \"int \""},
      {"int f() { string s; return s != 1; }\n", "line 1: != always true because of different types: \"string \"",
       "line 1:                               compared to: \"int \""},
      {"int f(int a) { return a ? 1 : \"s\"; }\n", "line 1: Different types in ?: expr: \"int \"",
       "line 1:                       and : \"string \""},
      {"int f() { return \"s\" << 1; }\n", "line 1: Bad argument number 1 to '<<'"},
      {"int f() { return 1 >> \"s\"; }\n", "line 1: Bad argument number 2 to '>>'"},
      {"int f() { return \"s\" * 1; }\n", "line 1: Bad argument number 1 to '*'"},
      {"int f() { return 1 / \"s\"; }\n", "line 1: Bad argument number 2 to '/'"},
      {"int f() { return \"s\" % 1; }\n", "line 1: Bad argument number 1 to '%'"},
      {"int f() { return 1 % 2.0; }\n", "line 1: Bad argument number 2 to '%'"},
      {"int f() { mixed m; return m - \"s\"; }\n", "line 1: Bad argument number 2 to '-'"},
      {"int f() { return \"s\" - 1; }\n", "line 1: Bad argument number 1 to '-'"},
      {"int f() { string s; s++; }\n", "line 1: Bad argument to ++"},
      {"int f() { string s; s--; }\n", "line 1: Bad argument to --"},
      {"int f() { string s; ++s; }\n", "line 1: Bad argument to ++x: \"string \""},
      {"int f() { float s; --s; }\n", "line 1: Bad argument to --x: \"float \""},
      {"int f() { object o; return o[1..2]; }\n", "line 1: Bad type of argument used for range: \"object \""},
      {"f() { case 1..2: ; }\n", "line 1: Case range outside switch"},
      // A name first called from an unchecked function is undefined there
      // without a message; a checked caller reports it.
      {"f() { return g(); }\nint h() { return g(); }\n", "line 2: Function g undefined"},
      {"nomask int x;\nint x;\n", "line 2: Illegal to redefine 'nomask' variable \"x\""},
  };
  for (const error_case& c : cases) {
    test_mudlib m;
    // Written for the cases that inherit "v". It has one variable and neither functions nor
    // initialisers, so the errors in those cases come from where the inherit stands, not from what
    // it brings in.
    m.write("v.c", "int vv;\n");
    m.write("t.c", c.source);
    compiled r = m.compile("t");
    // Any recorded error in this table means that no program is built, even where the message
    // sounds like a remark, as in "Extra ';'. Ignored."
    EXPECT_EQ(r.prog, nullptr) << c.source;
    ASSERT_FALSE(r.errors.empty()) << c.source;
    // Compares the first message alone; the parser may go on and report errors that follow from
    // it.
    EXPECT_EQ(r.errors[0], c.error) << c.source;
    // The messages about differing types are recorded as two errors, one for each type, and the
    // second must come directly after the first.
    if (c.second) {
      ASSERT_GE(r.errors.size(), 2u) << c.source;
      EXPECT_EQ(r.errors[1], c.second) << c.source;
    }
  }
}

// Covers two limits with four programs in one mudlib: the number of elements in an array literal,
// and the depth of the parser's stack, which is reached both by many statements in one block and
// by deep nesting.
TEST(CompilerErrors, ArraySizeAndParserStackLimits) {
  std::string big = "f() { return ({";
  for (int i = 0; i < 3001; i++) big += "1,\n";
  big += "}); }\n";
  test_mudlib m;
  m.write("t.c", big);
  compiled r = m.compile("t");
  ASSERT_FALSE(r.errors.empty());
  EXPECT_EQ(r.errors[0], "line 3002: Illegal array size");

  std::string few = "f(a) {\n";
  // A flat list of statements uses up parser stack as it grows: 300 in one block are accepted, the
  // 700 below are not. Tests that need more statements have to spread them over nested blocks.
  for (int i = 0; i < 300; i++) few += "a++;\n";
  m.write("few.c", few + "}\n");
  EXPECT_NE(m.compile("few").prog, nullptr);

  std::string many = "f(a) {\n";
  for (int i = 0; i < 700; i++) many += "a++;\n";
  m.write("many.c", many + "}\n");
  compiled r2 = m.compile("many");
  ASSERT_FALSE(r2.errors.empty());
  // Searches for the words alone, as the line on which the stack runs out is not part of what is
  // tested.
  EXPECT_NE(r2.errors[0].find("yacc stack overflow"), std::string::npos) << r2.errors[0];

  std::string deep = "f() { return " + std::string(1000, '(') + "1" + std::string(1000, ')') + "; }\n";
  m.write("deep.c", deep);
  compiled r3 = m.compile("deep");
  ASSERT_FALSE(r3.errors.empty());
  EXPECT_NE(r3.errors[0].find("yacc stack overflow"), std::string::npos);
}

// Two values of one type that "-" does not take: the pair is at fault, not
// the first operand alone.
TEST(CompilerErrors, MinusOfTwoEqualUnsupportedTypes) {
  // Compare the larger table: "s" - 1 blames argument number 1 and 1 - "s" says that the arguments
  // don't match. With equal types on both sides neither of these would describe the problem.
  const error_case cases[] = {
      {"string f() { string s; return s - s; }\n", "line 1: Bad arguments to '-'"},
      {"int f() { object o; return o - o; }\n", "line 1: Bad arguments to '-'"},
  };
  for (const error_case& c : cases) {
    test_mudlib m;
    m.write("t.c", c.source);
    compiled r = m.compile("t");
    ASSERT_FALSE(r.errors.empty()) << c.source;
    EXPECT_EQ(r.errors[0], c.error) << c.source;
  }
}

// Errors that need a second file: t.c inherits the files written before it.
TEST(CompilerErrors, InheritanceMessagesWithTheirLine) {
  struct inherit_error_case {
    std::vector<std::pair<const char*, const char*>> files;  // compiled by need, t.c last
    const char* source;
    const char* error;
  };
  const inherit_error_case cases[] = {
      {{{"a.c", "nomask int g() { return 1; }\n"}, {"b.c", "nomask int g() { return 2; }\n"}},
       "inherit \"a\";\ninherit \"b\";\n",
       "line 2: Illegal to inherit 'nomask' function 'g' twice"},
      {{{"a.c", "nomask int x;\n"}}, "inherit \"a\";\nint x;\n", "line 2: Illegal to redefine 'nomask' variable \"x\""},
      {{{"a.c", "nomask int g() { return 1; }\n"}},
       "inherit \"a\";\nint g() { return 2; }\n",
       "line 2: Illegal to redefine 'nomask' function \"g\""},
      // A private function of an inherited program has no name in the
      // inheriting one: calling it is calling an unknown function.
      {{{"a.c", "private int secret() { return 1; }\n"}},
       "inherit \"a\";\nint f() { return secret(); }\n",
       "line 2: Undefined function secret"},
      {{{"a.c", "int secret() { return 1; }\n"}, {"b.c", "private inherit \"a\";\n"}},
       "inherit \"b\";\nint f() { return secret(); }\n",
       "line 2: Undefined function secret"},
  };
  for (const inherit_error_case& c : cases) {
    test_mudlib m;
    // All files are written before the compile, because compile() opens the inherited ones by
    // itself as soon as t asks for them.
    for (const auto& [path, text] : c.files) m.write(path, text);
    m.write("t.c", c.source);
    compiled r = m.compile("t");
    EXPECT_EQ(r.prog, nullptr) << c.source;
    ASSERT_FALSE(r.errors.empty()) << c.source;
    EXPECT_EQ(r.errors[0], c.error) << c.source;
  }
  // A nomask function met again through two virtual inherits of one
  // program is the same function, not a second one.
  test_mudlib m;
  m.write("v.c", "nomask int g() { return 1; }\n");
  m.write("a.c", "virtual inherit \"v\";\n");
  m.write("b.c", "virtual inherit \"v\";\n");
  m.write("t.c", "inherit \"a\";\ninherit \"b\";\n");
  compiled r = m.compile("t");
  // Differs from the first case of the table in that both paths lead to one program, v. There, a
  // and b each defined their own g, and that is an error.
  EXPECT_NE(r.prog, nullptr) << (r.errors.empty() ? "" : r.errors[0]);
}

// A prototype written before an inherit that defines the function is only
// a warning in the debug log; the inherited body is used.
TEST(CompilerInherit, MisplacedPrototypeIsAWarning) {
  write_debug_log();  // opens "debug.log" in the current directory
  // Opening at the end makes tellg return the file size. A log that cannot be opened counts as
  // empty.
  auto log_size = [] {
    std::ifstream in("debug.log", std::ios::binary | std::ios::ate);
    return in ? static_cast<std::streamoff>(in.tellg()) : std::streamoff(0);
  };
  // Remembers where the log ended, so that the search below sees just the text this compile added
  // and not the same warning from an earlier run.
  std::streamoff before = log_size();
  test_mudlib m;
  m.write("g.c", "int g() { return 7; }\n");
  m.write("t.c", "int g();\ninherit \"g\";\nf() { return g(); }\n");
  compiled c = m.compile("t");
  ASSERT_NE(c.prog, nullptr) << (c.errors.empty() ? "" : c.errors[0]);
  // The warning goes to the log and must not be counted among the compile errors, for those would
  // prevent the program from being built.
  EXPECT_TRUE(c.errors.empty());
  std::ifstream in("debug.log", std::ios::binary);
  in.seekg(before);
  std::string added((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(added.find("Misplaced prototype for g in t\n"), std::string::npos) << added;
  // The prototype's entry leads to the inherited body.
  EXPECT_TRUE(is_redirect_word(c.prog->func_words[0]));
  EXPECT_EQ(resolve_function(c.prog, function_index(c.prog, "g")).prog, m.programs["g"]);
}

// Nesting deeper than the compiler stack, and branches farther than a
// 16-bit offset reaches.
TEST(CompilerErrors, CompilerStackAndBranchLimits) {
  struct limit_case {
    std::string source;
    const char* error;  // nullptr: compiles
  };
  auto nested_loops = [](int n) {
    std::string s = "f(a) {\n";
    for (int i = 0; i < n; i++) s += "while (a)\n";
    return s + "a--;\n}\n";
  };
  // Blocks of 200 statements of 8 bytes each (number, lvalue, void_assign).
  auto statements = [](int blocks) {
    // The statements are split into blocks of 200 because thousands in a single list would
    // overflow the parser's stack before any branch gets long enough. A block occupies 202 lines
    // with its braces.
    std::string s;
    for (int b = 0; b < blocks; b++) {
      s += "{\n";
      for (int i = 0; i < 200; i++) s += "a = 100000;\n";
      s += "}\n";
    }
    return s;
  };
  const limit_case cases[] = {
      {nested_loops(66), nullptr},
      {nested_loops(67), "line 68: Compiler stack overflow"},
      {"f(a) {\nif (a) {\n" + statements(20) + "}\n}\n", nullptr},
      {"f(a) {\nif (a) {\n" + statements(21) + "}\n}\n", "line 4246: offset overflow"},
      {"f(a) {\ndo {\n" + statements(21) + "} while (a);\n}\n", "line 4245: offset overflow"},
  };
  for (const limit_case& c : cases) {
    test_mudlib m;
    m.write("t.c", c.source);
    compiled r = m.compile("t");
    // Cases without an expected error lie just under a limit and must produce a program.
    if (!c.error) {
      EXPECT_NE(r.prog, nullptr) << (r.errors.empty() ? "" : r.errors[0]);
      continue;
    }
    EXPECT_EQ(r.prog, nullptr) << c.error;
    ASSERT_FALSE(r.errors.empty()) << c.error;
    EXPECT_EQ(r.errors[0], c.error);
  }
}

// Files beyond the program limits end in their message at the end of the
// file and build no program (the driver once crashed on them).
TEST(CompilerErrors, ProgramLimitsOfRealFiles) {
  std::string variables;
  for (int i = 0; i < 257; i++) variables += "int v" + std::to_string(i) + ";\n";
  // From here to the end of the test this variable hides the alias of the same name. The text
  // holds 66000 different strings, more than a 16-bit index can tell apart, split into arrays of
  // 1000 so that the limit on array literals is not hit first.
  std::string strings;  // 66 functions of 1000 different strings each
  for (int f = 0; f < 66; f++) {
    strings += "f" + std::to_string(f) + "() { return ({";
    for (int i = 0; i < 1000; i++) strings += "\"s" + std::to_string(f * 1000 + i) + "\",\n";
    strings += "}); }\n";
  }
  const struct {
    std::string source;
    const char* error;
  } cases[] = {
      {variables, "line 258: Too many variables"},
      {strings, "Too many strings"},
  };
  for (const auto& c : cases) {
    test_mudlib m;
    m.write("t.c", c.source);
    compiled r = m.compile("t");
    EXPECT_EQ(r.prog, nullptr) << c.error;
    ASSERT_FALSE(r.errors.empty()) << c.error;
    const std::string want = c.error;
    // Compares the end of the message, so the strings case can leave out its line number. The min
    // keeps the start position from going below zero when the message is shorter than the expected
    // text; the comparison then simply fails.
    EXPECT_EQ(r.errors[0].substr(r.errors[0].size() - std::min(want.size(), r.errors[0].size())), want);
  }
  test_mudlib m;  // 256 variables fit
  // Cutting at the last declaration leaves v0 to v255, exactly 256 variables.
  m.write("t.c", variables.substr(0, variables.rfind("int v256")));
  compiled r = m.compile("t");
  EXPECT_NE(r.prog, nullptr) << (r.errors.empty() ? "" : r.errors[0]);
}

// The argument types kept with save_types are found through 16-bit starts,
// so a program may keep at most 65535 of them; without save_types the same
// functions compile.
TEST(CompilerErrors, TooManyKeptArgumentTypes) {
  // 3277 functions with 20 arguments each make 65540 types, just above 65535; 3276 functions would
  // give 65520 and fit.
  std::string functions;
  for (int f = 0; f < 3277; f++) {  // 65540 argument types
    functions += "int f" + std::to_string(f) + "(";
    // Builds "int a0, int a1, ..." up to a19, with the comma in front of all but the first. Twenty
    // is as many as can be used here, as the case with 21 arguments in the table of messages ends
    // in "Too many local variables".
    for (int a = 0; a < 20; a++) functions += (a ? ", int a" : "int a") + std::to_string(a);
    functions += ") { return a0; }\n";
  }
  {
    test_mudlib m;
    m.write("t.c", "#pragma save_types\n" + functions);
    compiled r = m.compile("t");
    EXPECT_EQ(r.prog, nullptr);
    ASSERT_FALSE(r.errors.empty());
    const std::string tail = "Program too large";
    // The line number in front of the message is not compared.
    EXPECT_EQ(r.errors[0].substr(r.errors[0].size() - tail.size()), tail) << r.errors[0];
  }
  {
    test_mudlib m;
    m.write("t.c", functions);
    compiled r = m.compile("t");
    EXPECT_NE(r.prog, nullptr) << (r.errors.empty() ? "" : r.errors[0]);
  }
  {
    test_mudlib m;  // fewer fit
    // Keeps f0 to f999, which is 20000 argument types. The parenthesis in the search text makes it
    // match the definition of f1000 itself.
    m.write("t.c", "#pragma save_types\n" + functions.substr(0, functions.find("int f1000(")));
    compiled r = m.compile("t");
    EXPECT_NE(r.prog, nullptr) << (r.errors.empty() ? "" : r.errors[0]);
  }
}

// Calls of simul_efuns: the argument limit of each, and efun:: of a nomask
// one as the master answers it.
TEST(CompilerErrors, SimulEfunCalls) {
  // Static, so that the lambda installed below can read it without a capture. Each case sets it
  // before compiling.
  static int privilege_answer;
  // Both hooks are globals that other tests share, so their old values are kept and put back at
  // the end.
  auto saved_signature = simul_efun_signature_of;
  auto saved_privilege = nomask_simul_efun_privilege;
  // The second number is the highest argument count, with -1 for no limit: sefun and far take at
  // most two arguments, any takes five without complaint. Index 300 is there beside 3 because it
  // does not fit in one byte, and the limit must be found for it just the same.
  simul_efun_signature_of = [](int32_t index, simul_efun_signature* out) {
    if (index == 3 || index == 300) *out = {0, 2, false};
    else if (index == 4) *out = {0, 1, true};
    else *out = {0, -1, false};
    return true;
  };
  nomask_simul_efun_privilege = [](const char*) { return privilege_answer; };
  struct sefun_case {
    int answer;
    const char* source;
    const char* error;  // nullptr: compiles
  };
  // For efun::write, which bypasses a nomask simul_efun, the answers 1 and 0 both let the call
  // compile, and -1 turns it into an error.
  const sefun_case cases[] = {
      {1, "f() { return sefun(1, 2); }\n", nullptr},
      {1, "f() {\nreturn sefun(1, 2, 3); }\n", "line 2: Too many arguments to simul_efun sefun"},
      {1, "f() { return far(1, 2); }\n", nullptr},
      {1, "f() {\nreturn far(1, 2, 3); }\n", "line 2: Too many arguments to simul_efun far"},
      {1, "f() { return any(1, 2, 3, 4, 5); }\n", nullptr},
      {1, "f() { return efun::write(\"x\"); }\n", nullptr},
      {0, "f() { return efun::write(\"x\"); }\n", nullptr},
      {-1, "f() {\nreturn efun::write(\"x\"); }\n", "line 2: Privilege violation: nomask simul_efun write"},
  };
  for (const sefun_case& c : cases) {
    test_mudlib m;
    // The names are entered anew for every case and removed after its compile. Only write is
    // marked nomask, which is what makes efun::write ask for the privilege.
    set_simul_efun_identifier("sefun", 3, false);
    set_simul_efun_identifier("far", 300, false);
    set_simul_efun_identifier("any", 5, false);
    set_simul_efun_identifier("write", 4, true);
    privilege_answer = c.answer;
    m.write("t.c", c.source);
    compiled r = m.compile("t");
    // Done before the checks, so a failing assertion cannot leave these names behind for later
    // tests.
    clear_simul_efun_identifiers();
    if (!c.error) {
      EXPECT_NE(r.prog, nullptr) << c.source << (r.errors.empty() ? "" : r.errors[0]);
      continue;
    }
    EXPECT_EQ(r.prog, nullptr) << c.source;
    ASSERT_FALSE(r.errors.empty()) << c.source;
    EXPECT_EQ(r.errors[0], c.error) << c.source;
  }
  simul_efun_signature_of = saved_signature;
  nomask_simul_efun_privilege = saved_privilege;
}

// Broken input has to end in an orderly result. Whether an input compiles is left open, as the
// empty file may well do, but a compile without a program must have recorded at least one error to
// explain it.
TEST(CompilerErrors, MalformedFilesNeverCrash) {
  const char* inputs[] = {
      "", "f(", "f() {", "f() { while (", "int x = ", "inherit", "inherit \"", "f() { switch (1) { case",
      "f() { ({ ([ ", "}}}}", "f() { a[<..<] }", "static static static", "f() { catch(", "f() { sscanf(",
      "f() { return #'; }", "\x01\x02\xff\xfe", "f() { int a; a = a = a = ; }", "f() { for (;;) { case 1: } }",
  };
  for (const char* input : inputs) {
    test_mudlib m;
    m.write("t.c", input);
    compiled r = m.compile("t");
    if (r.prog == nullptr) {
      EXPECT_FALSE(r.errors.empty()) << input;
    }
  }
}

// The initialiser code lies in pieces between the functions of the file, linked by jumps. The test
// first makes sure that the code is long enough, then walks the chain in the raw bytes, because
// the listing of __INIT ends at its first jump.
TEST(CompilerCode, InitialiserChainsReachBeyond64K) {
  // Initialisers separated by functions whose code passes 65536 bytes: the
  // jumps that chain the __INIT chunks carry 3-byte offsets.
  std::string source;
  std::string body;
  // Six blocks of 200 assignments at 8 bytes are 9600 bytes per function, and eight such functions
  // make 76800, beyond the 65536 that two bytes can address.
  for (int block = 0; block < 6; block++) {
    body += "{\n";
    for (int i = 0; i < 200; i++) body += "a = 100000;\n";
    body += "}\n";
  }
  for (int k = 0; k < 8; k++) {
    // The values run from 2 to 9. Starting at 2 keeps every initialiser a clit, since 0 and 1 have
    // shorter instructions, and the value tells which chunk has been reached.
    source += "int v" + std::to_string(k) + " = " + std::to_string(k + 2) + ";\n";
    source += "g" + std::to_string(k) + "(a) {\n" + body + "}\n";
  }
  test_mudlib m;
  m.write("t.c", source);
  compiled c = m.compile("t");
  ASSERT_NE(c.prog, nullptr) << (c.errors.empty() ? "" : c.errors[0]);
  // Checks the test's own premise: with less code, the jumps would prove nothing about 3-byte
  // offsets.
  ASSERT_GT(c.prog->code_size, 65536u);
  strings init = split_lines(disassemble_function_text(c.prog, function_index(c.prog, "__INIT")));
  // The first chunk is clit 2, the lvalue of v0, void_assign and the jump to the next chunk.
  ASSERT_EQ(init.size(), 4u);
  EXPECT_EQ(init[0], "clit 2");
  ASSERT_EQ(init[3].rfind("jump -> +", 0), 0u);
  // Follow the chain: every jump lands on the next chunk's first instruction.
  uint32_t start = word_code_offset(c.prog->func_words[function_index(c.prog, "__INIT")]);
  // The first instruction lies two bytes after the start of the function, the same +2 at which the
  // listings begin.
  uint32_t pc = start + 2;
  int chunks = 0;
  // Eight chunks are expected; the bound of 20 ends the walk if the jumps should form a ring.
  for (int guard = 0; guard < 20; guard++) {
    const uint8_t* code = c.prog->code;
    ASSERT_EQ(code[pc], I_CLIT);
    // Chunk 0 must load 2, chunk 1 must load 3, and so on, which shows that the initialisers run
    // in the order they were written.
    EXPECT_EQ(code[pc + 1], chunks + 2);
    chunks++;
    pc += 5;  // clit n, push_identifier_lvalue n, void_assign
    // After the last initialiser comes const1, the start of the closing "return 1", instead of
    // another jump.
    if (code[pc] == I_CONST1) break;
    ASSERT_EQ(code[pc], I_JUMP);
    // The three bytes after the opcode are an offset from the start of the whole program's code,
    // not from the function or the jump. The check that follows keeps the next read inside the
    // code.
    pc = read_u24(code + pc + 1);
    ASSERT_LT(pc, c.prog->code_size);
  }
  // Fails if the chain ended early, for instance at a jump that skipped a chunk.
  EXPECT_EQ(chunks, 8);
}

TEST(CompilerCode, MovedAndCutCodeKeepsItsLines) {
  // Each number 1000 + n stands on line n: loop conditions and increments
  // moved behind their bodies, strings joined across lines, element
  // assignments whose variable moves behind the index, initialisers, and
  // a long file, all keep the line their code was written on.
  std::string source =
      "int v = 1001;\n"                                   // 1
      "f(a) {\n"                                          // 2
      "  int *b;\n"                                       // 3
      "  b = allocate(3);\n"                              // 4
      "  while (a < 1005)\n"                              // 5
      "    a += 1006;\n"                                  // 6
      "  for (a = 1007; a < 1008;\n"                      // 7
      "       a += 1009)\n"                               // 8
      "    b[1010] = 1011;\n"                             // 9
      "  b[a] += 1012;\n"                                 // 10
      "  return \"x\"\n"                                  // 11
      "    \"y\" + 1013;\n"                               // 12
      "}\n"                                               // 13
      "int w = 1015;\n";                                  // 14
  for (int i = 0; i < 1000; i++) source += "g" + std::to_string(i) + "(a) { while (a) a--; return a + 7; }\n";
  source += "h(a) {\n  do\n    a += 3018;\n  while (a < 3019);\n  return 3020;\n}\n";
  // The line of each marker number: written line numbers are in the source.
  const struct { int number; int line; } kMarks[] = {
      {1001, 1}, {1005, 5}, {1006, 6}, {1007, 7}, {1008, 7}, {1009, 8}, {1010, 9}, {1011, 9}, {1012, 10},
      {1013, 12}, {1015, 14}, {3018, 1017}, {3019, 1018}, {3020, 1019},
  };
  test_mudlib m;
  m.write("t.c", source);
  compiled c = m.compile("t");
  ASSERT_NE(c.prog, nullptr) << (c.errors.empty() ? "" : c.errors[0]);
  // The whole program is listed at once, as the markers are spread over f, h and the initialisers.
  strings listing = split_lines(disassemble_program_text(c.prog));
  for (const auto& mark : kMarks) {
    SCOPED_TRACE(mark.number);
    // With the space in front, the number has to be a complete operand at the end of a listing
    // line and cannot match the tail of a longer one.
    std::string operand = " " + std::to_string(mark.number);
    int found = 0;
    for (const std::string& l : listing) {
      // "  <offset> <line>  <instruction> <operand>"
      if (l.size() < operand.size() || l.compare(l.size() - operand.size(), operand.size(), operand) != 0) continue;
      int offset = 0, line = 0;
      // The offset is printed in hexadecimal and the line in decimal. A line that does not scan
      // means that the listing format has changed, so the test stops there.
      ASSERT_EQ(sscanf(l.c_str(), " %x %d", &offset, &line), 2) << l;
      EXPECT_EQ(line, mark.line) << l;
      found++;
    }
    // Each marker occurs once in the source and must occur once in the code: zero would mean that
    // it was lost or encoded differently, and two that moved code was left behind at its old
    // place.
    EXPECT_EQ(found, 1);
  }
}

}  // namespace
