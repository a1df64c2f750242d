// Counting, recording and writing out compile errors.
#include "compiler/compile_errors.h"

#include <cstdarg>
#include <cstdio>

#include "compiler/lexer.h"
#include "driver/debug_log.h"

int compile_error_count = 0;

namespace {

std::vector<compile_error_record, block_allocator<compile_error_record>> error_records;

}  // namespace

void compile_error(const char* message) {
  compile_error_count++;
  const char* file = current_file ? current_file : "";
  if (error_records.size() < COMPILE_ERRORS_RECORDED)
    error_records.push_back(compile_error_record{compile_text(file), current_line, compile_text(message)});
  if (compile_error_count <= COMPILE_ERRORS_SHOWN) {
    std::fprintf(stderr, "%s: %s line %d\n", file, message, current_line);
    std::fflush(stderr);
    write_debug_log("%s: %s line %d\n", file, message, current_line);
  }
}

void compile_error_format(const char* format, ...) {
  char message[2048];
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  compile_error(message);
}

void reset_compile_errors() {
  compile_error_count = 0;
  error_records.clear();
}

const std::vector<compile_error_record, block_allocator<compile_error_record>>& recorded_compile_errors() {
  return error_records;
}
