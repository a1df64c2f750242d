// libFuzzer entry point for the compiler: each input is written as one
// source file of a scratch mudlib and compiled. Any input must end in a
// program or in compile errors, without crashing, hanging or leaking.
// Built only with -DDRIVER_FUZZ=ON (clang).
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "compiler/compiler.h"
#include "compiler/identifiers.h"
#include "compiler/lexer.h"
#include "compiler/preprocess.h"
#include "compiler/program.h"
#include "values/shared_string.h"

namespace {

std::string scratch_root;

void init_once() {
  static bool done = false;
  if (done) return;
  done = true;
  init_shared_string_table();
  init_identifier_table();
  init_predefined_macros();
  char pattern[] = "/tmp/compile_fuzz_XXXXXX";
  scratch_root = mkdtemp(pattern);
  source_root_fd = open(scratch_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  init_once();
  std::string path = scratch_root + "/fuzz.c";
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  int fd = open_source_file("fuzz.c");
  if (fd < 0) return 0;
  compile_outcome r = compile_program_file(fd, "fuzz");
  close(fd);
  if (r.missing_inherit) release_shared_string(r.missing_inherit);
  if (r.result) {
    reference_prog(r.result, "fuzz");
    free_prog(r.result, true);
  }
  return 0;
}
