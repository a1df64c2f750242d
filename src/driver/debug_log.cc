// The debug log writer.
#include "driver/debug_log.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace {
FILE* debug_log_file = nullptr;
}

void write_debug_log(const char* format, ...) {
  if (!debug_log_file) {
    debug_log_file = std::fopen("debug.log", "w");
    if (!debug_log_file) {
      std::perror("debug.log");
      std::abort();
    }
  }
  if (!format) return;
  va_list args;
  va_start(args, format);
  std::vfprintf(debug_log_file, format, args);
  va_end(args);
  std::fflush(debug_log_file);
}
