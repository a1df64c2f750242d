// The compiler: instruction sequences of each construct, compared with the
// listing of the compiled function; the tables of inheriting programs; and
// every compile error with its line. Files are compiled from a scratch
// mudlib; inherited files are compiled first, as the object loader does.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "compiler/compile_errors.h"
#include "compiler/compiler.h"
#include "compiler/disassemble.h"
#include "compiler/identifiers.h"
#include "compiler/lexer.h"
#include "compiler/program.h"
#include "lexer_test_helper.h"
#include "values/shared_string.h"

namespace {

using strings = std::vector<std::string>;

// The programs "loaded" so far, by object name, one reference each.
std::map<std::string, program*>* loaded_programs = nullptr;

program* find_loaded(const char* name) {
  auto it = loaded_programs->find(name);
  return it == loaded_programs->end() ? nullptr : it->second;
}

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
  lexer_test::scratch_mudlib dir;
  std::map<std::string, program*> programs;

  test_mudlib() {
    loaded_programs = &programs;
    find_inherited_program = find_loaded;
  }
  ~test_mudlib() {
    for (auto& [name, prog] : programs) free_prog(prog, true);
    find_inherited_program = nullptr;
    loaded_programs = nullptr;
  }
  void write(const std::string& path, const std::string& text) { dir.write(path, text); }

  compiled compile(const std::string& name, int depth = 0) {
    compiled out;
    for (int attempt = 0; attempt < 10; attempt++) {
      std::string path = name + ".c";
      int fd = open_source_file(path.c_str());
      if (fd < 0) {
        out.errors.push_back("cannot open " + path);
        return out;
      }
      compile_outcome r = compile_program_file(fd, name.c_str());
      close(fd);
      if (r.missing_inherit) {
        std::string missing(r.missing_inherit);
        release_shared_string(r.missing_inherit);
        if (depth > 8) {
          out.errors.push_back("too deep");
          return out;
        }
        compiled parent = compile(missing, depth + 1);
        if (!parent.prog) {
          out.errors = parent.errors;
          return out;
        }
        continue;
      }
      out.errors = error_lines();
      out.prog = r.result;
      if (r.result) {
        reference_prog(r.result, "test");
        programs[name] = r.result;
      }
      return out;
    }
    return out;
  }
};

int function_index(const program* prog, const char* name) {
  char* shared = lookup_shared_string(name);
  if (!shared) return -1;
  int index = lookup_function_name(prog, shared);
  if (index >= 0) return index;
  for (int i = 0; i < prog->func_count; i++)
    if (function_name(prog, i) == shared) return i;
  return -1;
}

strings split_lines(const std::string& text) {
  strings out;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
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
  if (!c.prog) return {"compile failed: " + (c.errors.empty() ? std::string("?") : c.errors[0])};
  int index = function_index(c.prog, name);
  if (index < 0) return {"no function"};
  return split_lines(disassemble_function_text(c.prog, index));
}

TEST(Compiler, Smoke) {
  test_mudlib mudlib;
  mudlib.write("t.c", "int x = 5;\nint f(int a) { int b; b = a + x; if (!b) return 0; return b; }\n");
  compiled c = mudlib.compile("t");
  ASSERT_NE(c.prog, nullptr) << (c.errors.empty() ? "" : c.errors[0]);
  std::printf("%s", disassemble_program_text(c.prog).c_str());
}

}  // namespace
