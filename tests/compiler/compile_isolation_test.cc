// Files compiled one after another do not see each other's declarations:
// a function or variable that one file declares under an efun's name is
// gone when the next file is compiled.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "compiler/compiler.h"
#include "compiler/disassemble.h"
#include "compiler/lexer.h"
#include "compiler/program.h"
#include "lexer_test_helper.h"
#include "values/shared_string.h"

namespace {

struct compile_result {
  program* prog = nullptr;
  int errors = 0;
};

compile_result compile_file(const char* name) {
  std::string path = std::string(name) + ".c";
  int fd = open_source_file(path.c_str());
  if (fd < 0) return {};
  compile_outcome r = compile_program_file(fd, name);
  close(fd);
  if (r.missing_inherit) release_shared_string(r.missing_inherit);
  if (r.result) reference_prog(r.result, "test");
  return {r.result, r.errors};
}

TEST(CompileIsolation, EfunNamesDeclaredByOneFileAreEfunsAgainInTheNext) {
  const char* first_files[] = {
      // A definition, a prototype and an unfinished definition of the name.
      "a() {}\nb() {}\nc() {}\nd() {}\nstrlen(x) { return 1; }\nint time;\n",
      "a() {}\nb() {}\nc() {}\nd() {}\nvoid strlen(x);\nint time;\n",
      "a() {}\nb() {}\nc() {}\nd() {}\nstrlen(x) { return 1; \n",
  };
  for (const char* first : first_files) {
    lexer_test::scratch_mudlib dir;
    dir.write("a.c", first);
    dir.write("b.c", "f() { return strlen(\"abc\") + time(); }\n");
    compile_result a = compile_file("a");
    if (a.prog) free_prog(a.prog, true);
    compile_result b = compile_file("b");
    ASSERT_NE(b.prog, nullptr) << first;
    EXPECT_EQ(b.errors, 0);
    // Only f: the calls are efun calls, not calls of the first file's functions.
    EXPECT_EQ(b.prog->func_count, 1) << first;
    std::string listing = disassemble_program_text(b.prog);
    EXPECT_NE(listing.find("strlen"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("call_function_by_address"), std::string::npos) << listing;
    free_prog(b.prog, true);
  }
}

}  // namespace
